#include "ui/remote_display.h"

#include "common/clock.h"
#include "services/remote_link.h"
#include "tests/ui/headless_ui.h"
#include "ui/fonts.h"
#include "ui/status.h"

#include <gtest/gtest.h>
#include <imgui.h>

TEST(RemoteDisplay, SidebarCodeLayout)
{
    // The sidebar's content is 230 - 2 × 18 = 194 px wide; a body line with spacing is 17 + 10.
    const struct {
        const char* name;
        size_t rows;
        float window_height, cursor_y;
        bool fits;
        float module, side, y, indent;
    } cases[] = {
        // floor(194 / 29) = 6, 29 × 6 = 174, y = 880 - 174 - (2 × 27 + 8) - 22 = 622.
        {"25 rows", 25, 880, 300, true, 6, 174, 622, 10},
        // floor(194 / 104) = 1, raised to 2: 208 px, wider than the sidebar.
        {"100 rows", 100, 880, 300, true, 2, 208, 880 - 208 - 62 - 22, -7},
        // y = 500 - 174 - 62 - 22 = 242 needs the cursor at 232 or above.
        {"just room", 25, 500, 232, true, 6, 174, 242, 10},
        {"too short", 25, 500, 233, false, 6, 174, 242, 10},
        {"no rows", 0, 880, 300, false, 48, 192, 880 - 192 - 62 - 22, 1},
    };
    for (const auto& c : cases) {
        SidebarQrLayout l = sidebar_qr_layout(194, c.rows, c.window_height, 27, c.cursor_y);
        EXPECT_EQ(l.fits, c.fits) << c.name;
        EXPECT_FLOAT_EQ(l.module, c.module) << c.name;
        EXPECT_FLOAT_EQ(l.side, c.side) << c.name;
        EXPECT_FLOAT_EQ(l.y, c.y) << c.name;
        EXPECT_FLOAT_EQ(l.indent, c.indent) << c.name;
    }
}

namespace {

// The black squares a draw list holds, as their top-left corners (4 vertices each).
std::vector<ImVec2> black_squares(const ImDrawList* dl)
{
    std::vector<ImVec2> corners;
    for (int i = 0; i + 3 < dl->VtxBuffer.Size; i += 1)
        if (dl->VtxBuffer[i].col == IM_COL32_BLACK) {
            corners.push_back(dl->VtxBuffer[i].pos);
            i += 3;
        }
    return corners;
}

struct Drawn {
    size_t vertices = 0;
    std::vector<ImVec2> black;
    ImVec2 cursor_before, cursor_after;
};

// Draws one part inside a sidebar-like window of the given height.
Drawn draw_in_window(float height, float cursor_y, void (*part)())
{
    HeadlessUi ui(1360, height);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(230, height));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 24));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(12, 10));
    ImGui::Begin("side", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::SetCursorPosY(cursor_y);
    Drawn d;
    d.cursor_before = ImGui::GetCursorPos();
    int before = ImGui::GetWindowDrawList()->VtxBuffer.Size;
    part();
    d.vertices = (size_t)(ImGui::GetWindowDrawList()->VtxBuffer.Size - before);
    d.black = black_squares(ImGui::GetWindowDrawList());
    d.cursor_after = ImGui::GetCursorPos();
    ImGui::End();
    ImGui::PopStyleVar(2);
    ImGui::Render();
    return d;
}

struct WithLink {
    explicit WithLink(std::vector<std::string> rows, bool enabled = true)
    {
        remote_link = RemoteLink{"https://relay.example", "k123456789abcdef", "t123456789abcdef0123456789abcdef",
                                 std::move(rows), enabled};
    }
    ~WithLink() { remote_link = RemoteLink(); }
};

const std::vector<std::string> rows3 = {"101", "0x1", "11"};  // "x" is light; the last row is short

}  // namespace

TEST(RemoteDisplay, DrawsTheDarkModulesOfTheRows)
{
    WithLink link(rows3);
    // Sidebar: 3 rows, floor(194 / 7) = 27 px modules, square 189 at indent floor(5 / 2) = 2
    // from the content's left edge (x 18), the code 2 modules inside the square.
    Drawn side = draw_in_window(880, 100, sidebar_remote_qr);
    ASSERT_EQ(side.black.size(), 5u);  // five "1" characters
    float x0 = 18 + 2 + 2 * 27;
    float line = 13 + 10;  // the built-in font is 13 px
    float y0 = 880 - 189 - (2 * line + 8) - 22 + 2 * 27;
    EXPECT_FLOAT_EQ(side.black[0].x, x0);
    EXPECT_FLOAT_EQ(side.black[0].y, y0);
    EXPECT_FLOAT_EQ(side.black[1].x, x0 + 2 * 27);  // row 0, column 2
    EXPECT_FLOAT_EQ(side.black[2].y, y0 + 27);      // row 1, column 2
    EXPECT_FLOAT_EQ(side.black[2].x, x0 + 2 * 27);
    EXPECT_FLOAT_EQ(side.black[4].x, x0 + 27);      // row 2, column 1
    EXPECT_FLOAT_EQ(side.black[4].y, y0 + 2 * 27);

    // Settings card: 4 px modules with no margin, right at the cursor under the section title.
    Drawn card = draw_in_window(880, 100, remote_card);
    ASSERT_EQ(card.black.size(), 5u);
    float cx = card.black[0].x, cy = card.black[0].y;
    EXPECT_FLOAT_EQ(card.black[1].x, cx + 8);  // row 0, column 2
    EXPECT_FLOAT_EQ(card.black[2].x, cx + 8);  // row 1, column 2
    EXPECT_FLOAT_EQ(card.black[2].y, cy + 4);
    EXPECT_FLOAT_EQ(card.black[3].x, cx);      // row 2, column 0
    EXPECT_FLOAT_EQ(card.black[3].y, cy + 8);
    EXPECT_FLOAT_EQ(card.black[4].x, cx + 4);  // row 2, column 1
    EXPECT_FLOAT_EQ(cx, 18);
}

TEST(RemoteDisplay, WhatShowsWithoutALinkAnEmptyCodeOrRoom)
{
    const struct {
        const char* name;
        std::vector<std::string> rows;
        bool enabled;
        float height;
        bool sidebar_draws, card_draws;
        size_t card_modules;
    } cases[] = {
        {"not usable", rows3, false, 880, false, false, 0},
        {"no rows", {}, true, 880, false, true, 0},
        // 300 - 189 - (2 × 23 + 8) - 22 = 35, above the cursor at 100.
        {"too short for the sidebar code", rows3, true, 300, false, true, 5},
        {"room for both", rows3, true, 880, true, true, 5},
    };
    for (const auto& c : cases) {
        WithLink link(c.rows, c.enabled);
        Drawn side = draw_in_window(c.height, 100, sidebar_remote_qr);
        EXPECT_EQ(side.vertices > 0, c.sidebar_draws) << c.name;
        EXPECT_EQ(side.cursor_after.y != side.cursor_before.y, c.sidebar_draws) << c.name;
        Drawn card = draw_in_window(c.height, 100, remote_card);
        EXPECT_EQ(card.vertices > 0, c.card_draws) << c.name;
        EXPECT_EQ(card.black.size(), c.card_modules) << c.name;
    }
}

TEST(RemoteDisplay, CopyLinkPutsThePhoneLinkOnTheClipboardAndSaysSo)
{
    WithLink link(rows3);
    HeadlessUi ui(800, 600);
    for (int press = 0; press < 2; press++) {
        status_message_time = SteadyTime{};
        SteadyTime before = steady_now();
        copy_phone_link();
        EXPECT_STREQ(ImGui::GetClipboardText(), "https://relay.example/r/t123456789abcdef0123456789abcdef");
        EXPECT_EQ(status_message, "Phone link copied. Keep it private - anyone with it can see and stop your bots.");
        EXPECT_GE(status_message_time, before) << "each press restarts the 12 s display";
    }
}
