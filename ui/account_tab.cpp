/*
 * Draws the Account page: a review button that opens the review address, copying it to the
 * clipboard with a status message when opening fails, then the computer identifier in small muted
 * text.
 */
#include "ui/account_tab.h"

#include "common/build_settings.h"
#include "services/computer_id.h"
#include "ui/platform_open.h"
#include "ui/status.h"
#include "ui/widgets.h"

std::string review_url()
{
    return website_base_url + "/?src=app#reviews";
}

// Without a browser the click would do nothing; hand the user the address instead.
static void show_failed_link(const std::string& url)
{
    ImGui::SetClipboardText(url.c_str());
    set_status_message(link_failed_message(url));
}

void account_tab()
{
    if (styled_button("Enjoying the app? Leave a review", button_secondary) && !open_url(review_url()))
        show_failed_link(review_url());
    std::string failed;
    // A failed link reported through take_failed_link gets the same clipboard fallback.
    if (take_failed_link(failed))
        show_failed_link(failed);
    ImGui::PushFont(ui_font(font_small));
    muted_text("Computer ID: %s", computer_id().c_str());
    ImGui::PopFont();
}
