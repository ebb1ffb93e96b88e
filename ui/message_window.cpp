/*
 * Runs a 440 by 150 window whose frame draws the wrapped message inside 22 and 20 pixel margins,
 * with a 100-pixel OK button at the bottom right that asks the window to close.
 */
#include "ui/message_window.h"

#include "ui/widgets.h"
#include "ui/window.h"

#include <cstdio>

void show_message_window(const char* title, const char* text)
{
    int rc = run_window(title, 440, 150, [text] {
        const float pad_x = 22, pad_y = 20;
        ImVec2 size = ImGui::GetWindowSize();
        ImGui::SetCursorPos(ImVec2(pad_x, pad_y));
        ImGui::PushTextWrapPos(size.x - pad_x);
        ImGui::TextUnformatted(text);
        ImGui::PopTextWrapPos();
        ImGui::SetCursorPos(ImVec2(size.x - pad_x - 100, size.y - pad_y - ImGui::GetFrameHeight() - 4));
        if (styled_button("OK", button_primary, ImVec2(100, 0)))
            request_window_close();
    });
    // A nonzero return from run_window sends the message to stderr.
    if (rc != 0)
        fprintf(stderr, "%s\n", text);
}
