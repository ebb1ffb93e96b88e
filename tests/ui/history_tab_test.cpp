/*
 * Tests the History page's table layout in two ways. First, history_column_widths is tested on its
 * own with worked numbers. Then the whole history_tab is drawn into a windowless ImGui context, to
 * check that every column holds its widest text and that a narrow page scrolls sideways instead of
 * cutting cells. history_in_page reads each column's bounds through imgui_internal and measures
 * the same texts the page builds, using its formatting helpers, from one wide trade placed in the
 * global ui_snapshot.
 */
#include "ui/history_tab.h"

#include "tests/ui/headless_ui.h"
#include "ui/widgets.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

TEST(HistoryColumns, EachHoldsItsWidestTextAndTheRoomLeftIsShared)
{
    // Each widest text is rounded up to a whole pixel, so 10.2 becomes 11, and whatever room is
    // left is split evenly among the columns. When the room is short or negative, each column
    // keeps its own width and none is shrunk.
    const struct {
        const char* name;
        std::vector<float> widest;
        float room;
        std::vector<float> widths;
    } cases[] = {
        // 100 - (11 + 20 + 30) = 39 left, 13 each.
        {"room to spare", {10.2f, 20, 30}, 100, {24, 33, 43}},
        {"just room", {10, 20, 30}, 60, {10, 20, 30}},
        {"too narrow: no share, nothing cut", {10.2f, 20, 30}, 40, {11, 20, 30}},
        {"negative room", {10, 20}, -5, {10, 20}},
        {"no columns", {}, 100, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(history_column_widths(c.widest, c.room), c.widths) << c.name;
}

namespace {

// A five-digit count, a loss in the thousands and a long ticker make this row wider than a 400 px
// page.
Trade wide_trade()
{
    Trade t;
    t.bot = "EURUSD-15m";
    t.ticker = "KXEURUSD15M-26DEC142315-15";
    t.side = "yes";
    t.result = "LOSS";
    t.count = 12345;
    t.price = 0.99;
    t.pnl = -12345.67;
    t.ts = 1765750000;
    t.live = true;
    return t;
}

struct TableLayout {
    std::vector<float> text_room;  // each column's room for its texts
    std::vector<float> widest;     // each column's widest text
    float scroll_max_x = -1;       // how far the table scrolls sideways
};

// The History page drawn a few frames into a page of that width, its table as laid out.
TableLayout history_in_page(float width)
{
    // A fresh context on each call, so no table state from an earlier width carries over.
    HeadlessUi ui(1600, 900);
    TableLayout out;
    // Several frames are drawn so the readings come from after the table's first sizing passes.
    // Each frame overwrites the values in out, so the last frame's values are returned.
    for (int frame = 0; frame < 4; frame++) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(width, 600));
        ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration);
        history_tab();
        ImGuiTable* table = ImGui::TableFindByID(ImGui::GetID("hist"));
        // The table is null on a frame where history_tab did not create it; the previous readings
        // then stay.
        if (table) {
            out = TableLayout{};
            for (int c = 0; c < table->ColumnsCount; c++)
                out.text_room.push_back(table->Columns[c].WorkMaxX - table->Columns[c].WorkMinX);
            out.scroll_max_x = table->InnerWindow->ScrollMax.x;
        }
        Trade t = wide_trade();
        const std::string texts[7] = {trade_when_text(t.ts), t.bot,    "paper", t.ticker, trade_bought_text(t),
                                      t.result,              money_text(t.pnl, true)};
        out.widest.clear();
        // Measured inside the frame, since CalcTextSize uses the font that is current there.
        for (const std::string& text : texts)
            out.widest.push_back(ImGui::CalcTextSize(text.c_str()).x);
        ImGui::End();
        ImGui::EndFrame();
    }
    return out;
}

}  // namespace

// A page narrower than the widest row scrolls the table sideways; no cell is cut either way.
TEST(HistoryTable, NoCellIsCutAndANarrowPageScrollsSideways)
{
    // The table draws from the global snapshot, so the trades are set before drawing and cleared
    // at the end. The second trade is a paper one.
    ui_snapshot.trades = {wide_trade(), wide_trade()};
    ui_snapshot.trades[1].live = false;
    const struct {
        float page_width;
        bool scrolls;
    } cases[] = {{400, true}, {1600, false}};
    for (const auto& c : cases) {
        TableLayout l = history_in_page(c.page_width);
        // Indexing text_room and widest by column below relies on exactly seven columns.
        ASSERT_EQ(l.text_room.size(), 7u) << c.page_width;
        // Half a pixel of slack absorbs rounding between the column's work area and the measured
        // text width.
        for (size_t col = 0; col < 7; col++)
            EXPECT_GE(l.text_room[col] + 0.5f, l.widest[col]) << "column " << col << " cut at " << c.page_width;
        // A horizontal ScrollMax above zero means the table's inner window scrolls sideways.
        EXPECT_EQ(l.scroll_max_x > 0, c.scrolls) << c.page_width;
    }
    ui_snapshot.trades.clear();
}
