// [SECTION] Layout
// [SECTION] Sidebar code
// [SECTION] Settings card
#include "ui/remote_display.h"

#include "common/clock.h"
#include "services/remote_link.h"
#include "services/remote_loop.h"
#include "ui/status.h"
#include "ui/widgets.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

//-----------------------------------------------------------------------------
// [SECTION] Layout
//-----------------------------------------------------------------------------

SidebarQrLayout sidebar_qr_layout(float avail_width, size_t rows, float window_height, float line_height,
                                  float cursor_y)
{
    SidebarQrLayout l;
    // The code's rows plus a two-module margin on each side, e.g. 25 rows give 29 cells.
    float cells = (float)rows + 4;
    // Whole-pixel modules keep the squares aligned, never below 2 pixels even if the square then
    // overflows. E.g. 200 pixels over 29 cells gives floor(6.9) = 6.
    l.module = std::max(std::floor(avail_width / cells), 2.0f);
    // E.g. 29 cells of 6 pixels give a 174-pixel square.
    l.side = cells * l.module;
    // Room for the two text lines under the code and the sidebar's bottom padding.
    l.y = window_height - l.side - (2 * line_height + 8) - 22;
    // E.g. (200 - 174) / 2 gives an indent of 13 pixels.
    l.indent = std::floor((avail_width - l.side) * 0.5f);
    // At least 10 pixels must stay between the page buttons and the square's top; an empty code
    // never fits.
    l.fits = rows > 0 && l.y >= cursor_y + 10;
    return l;
}

// The dark modules of the rows, each module a square of side `module` from `origin`.
static void draw_modules(ImDrawList* dl, const std::vector<std::string>& rows, ImVec2 origin, float module)
{
    // Each row is a string; only '1' characters draw, and anything else stays white.
    for (size_t r = 0; r < rows.size(); r++)
        for (size_t c = 0; c < rows[r].size(); c++)
            if (rows[r][c] == '1') {
                // The column index runs along x and the row index along y.
                ImVec2 a(origin.x + c * module, origin.y + r * module);
                dl->AddRectFilled(a, ImVec2(a.x + module, a.y + module), IM_COL32_BLACK);
            }
}

//-----------------------------------------------------------------------------
// [SECTION] Sidebar code
//-----------------------------------------------------------------------------

void sidebar_remote_qr()
{
    const std::vector<std::string>& rows = remote_link.qr;
    if (!remote_link.enabled || rows.empty())
        return;
    float avail = ImGui::GetContentRegionAvail().x;
    SidebarQrLayout l = sidebar_qr_layout(avail, rows.size(), ImGui::GetWindowHeight(),
                                          ImGui::GetTextLineHeightWithSpacing(), ImGui::GetCursorPosY());
    if (!l.fits)
        return;

    // Moves the cursor down to the computed top so the square sits at the sidebar's foot.
    ImGui::SetCursorPosY(l.y);
    ImVec2 p = ImGui::GetCursorScreenPos();
    p.x += l.indent;
    // Render
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The white square with corner radius 6 covers the margin as well as the modules.
    dl->AddRectFilled(p, ImVec2(p.x + l.side, p.y + l.side), IM_COL32_WHITE, 6);
    // The modules start two modules in from the square's corner, inside the margin.
    draw_modules(dl, rows, ImVec2(p.x + 2 * l.module, p.y + 2 * l.module), l.module);
    // Reserves the square plus 6 pixels so the two text lines land below it.
    ImGui::Dummy(ImVec2(avail, l.side + 6));

    bool watching;
    {
        // remote_watching is shared under remote_mutex, so it is copied under the lock and the
        // lock is released before drawing.
        std::lock_guard<std::mutex> lock(remote_mutex);
        watching = remote_watching;
    }
    ImGui::TextUnformatted("Scan for phone remote");
    if (watching)
        colored_text(Palette::green, "Phone is watching");
    else
        colored_text(Palette::muted, "Keep this code private");
}

//-----------------------------------------------------------------------------
// [SECTION] Settings card
//-----------------------------------------------------------------------------

void copy_phone_link()
{
    ImGui::SetClipboardText(phone_link_text(remote_link).c_str());
    set_status_message("Phone link copied. Keep it private - anyone with it can see and stop your bots.");
}

void remote_card()
{
    if (!remote_link.enabled)
        return;
    separator_text("Phone remote");

    const std::vector<std::string>& rows = remote_link.qr;
    if (!rows.empty()) {
        // No margin here: the white square is exactly the modules' extent.
        float side = 4.0f * rows.size();
        ImVec2 p = ImGui::GetCursorScreenPos();
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->AddRectFilled(p, ImVec2(p.x + side, p.y + side), IM_COL32_WHITE);
        draw_modules(dl, rows, p, 4.0f);
        ImGui::Dummy(ImVec2(side, side));
        // The text group that follows sits to the right of the code, 20 pixels away.
        ImGui::SameLine(0, 20);
    }

    ImGui::BeginGroup();
    ImGui::PushFont(ui_font(font_bold));
    ImGui::TextUnformatted("Scan with your phone camera");
    ImGui::PopFont();
    muted_text("See your bots from anywhere. From the phone you can switch a bot to paper or off,");
    muted_text("or stop all real money. Turning real money ON and bet sizes stay on this computer.");
    ImGui::Dummy(ImVec2(0, 4));
    if (styled_button("Copy link", button_secondary))
        copy_phone_link();

    bool watching;
    std::string status, note;
    {
        // All three fields are copied under one lock so the status and the note belong to the same
        // moment, and no drawing happens while the lock is held.
        std::lock_guard<std::mutex> lock(remote_mutex);
        watching = remote_watching;
        status = remote_status_text;
        note = remote_last_note;
    }
    colored_text(watching ? Palette::green : Palette::muted, status.c_str());
    if (!note.empty())
        colored_text(Palette::muted, note.c_str());
    muted_text("Works while this app is open and this computer is online.");
    ImGui::EndGroup();
}
