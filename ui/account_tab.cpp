#include "ui/account_tab.h"

#include "common/build_settings.h"
#include "services/computer_id.h"
#include "ui/platform_open.h"
#include "ui/widgets.h"

std::string review_url()
{
    return website_base_url + "/?src=app#reviews";
}

void account_tab()
{
    // A failed browser start is not reported: the link is a courtesy.
    if (styled_button("Enjoying the app? Leave a review", button_secondary))
        open_url(review_url());
    ImGui::PushFont(ui_font(font_small));
    muted_text("Computer ID: %s", computer_id().c_str());
    ImGui::PopFont();
}
