// The window's layout at the sizes users run it, from 1024x700 up: the Bots page's cards fit
// their controls and texts, the wheel over a tile scrolls the grid, a status message moves
// nothing and shows without scrolling, RECENT WINS keeps its columns apart, and the sidebar's
// divider runs the window's full height.
#include "tests/app/window_session.h"

#include "tests/support/fake_http_server.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

const Rgb border{42, 45, 53};  // card outlines, the sidebar's divider
const Rgb accent_hovered{91, 141, 247};
const Rgb text_white{255, 255, 255};
const Rgb bg{10, 11, 13};  // the window's background

// Every outside address of the test build points at this loopback fake; it knows no path.
struct Nowhere {
    FakeHttpServer server;
    Nowhere() { server.start(); }
};

// Pixels of the divider's column that are not its colour.
int divider_gaps(const Image& img)
{
    int gaps = 0;
    for (int y = 0; y < img.height; y++)
        if (!(img.at(230, y) == border))
            gaps++;
    return gaps;
}

// What lies in a card's right and bottom padding, its rounded corners left out: a control or
// text cut at the card's edge, or a scroll bar. `inside` is the card's panel-coloured inside.
int ink_in_padding(const Image& img, const Box& inside, int padding)
{
    const int strip = padding - 3, corner = 16;
    int ink = 0;
    for (int y = inside.y0 + corner; y <= inside.y1 - corner; y++)
        for (int x = inside.x1 - strip; x <= inside.x1; x++)
            ink += !(img.at(x, y) == panel);
    for (int y = inside.y1 - strip; y <= inside.y1; y++)
        for (int x = inside.x0 + corner; x <= inside.x1 - corner; x++)
            ink += !(img.at(x, y) == panel);
    return ink;
}

// The Bots page's detail card, found from its lit mode button.
Box detail_card(const Image& img)
{
    Box lit = lit_mode_button(img);
    return lit.found() ? color_blob(img, panel, {lit.center().x, lit.y0 - 6}) : Box{};
}

// The ACTIVITY card beside it.
Box activity_card(const Image& img, const Box& detail)
{
    return detail.found() ? color_blob(img, panel, {detail.x1 + 20, detail.y0 + 4}) : Box{};
}

// The lowest row, above the cards, crossed by the selected tile's accent outline.
int selected_tile_bottom(const Image& img, int above)
{
    for (int y = above - 1; y > 190; y--)
        if (!runs_in_row(img, accent, y, 100, 240).empty())
            return y;
    return -1;
}

// A settled win as the state file keeps it.
json win(const std::string& bot, double pnl, bool live, double ts)
{
    return json{{"bot", bot}, {"ticker", "KX-TEST"}, {"side", "yes"}, {"result", "WIN"}, {"day", "2026-01-15"},
                {"count", 10}, {"price", 0.9}, {"fee", 0.07}, {"pnl", pnl}, {"ts", ts}, {"live", live}};
}

}  // namespace

TEST(WindowLayout, BotsPageFitsA1024x700Window)
{
    Nowhere fake;
    Installation inst;
    inst.settings({{"address", fake.server.url()}});
    inst.write_state(json{{"bots", {{"BTC-15m", {{"on", true}}}}}});
    Xvfb xvfb;
    XConnection x(xvfb.display);
    ProgramGuard program{inst.start(xvfb.display)};
    XWindow w = wait_for_first_frame_at(x, program.pid, 1024, 700);
    ASSERT_TRUE(w) << inst.log();

    // BTC-15m on paper, selected: its card shows "Paper" lit; ACTIVITY holds the start line.
    auto ready = [&](const Image& i) {
        Box a = activity_card(i, detail_card(i));
        return a.found() && has_color_near(i, text_white, 40, a.x0, a.y0 + 30, a.x1, a.y1);
    };
    Image img = wait_for_image(x, w, ready);
    img.save_png(screenshot_path("layout_bots_1024x700"));
    Box detail = detail_card(img);
    ASSERT_TRUE(detail.found()) << "no detail card";
    Box activity = activity_card(img, detail);
    ASSERT_TRUE(ready(img)) << "no ACTIVITY lines";

    EXPECT_EQ(ink_in_padding(img, detail, 16), 0) << "the detail card cuts off its controls or scrolls";
    EXPECT_EQ(ink_in_padding(img, activity, 16), 0) << "an ACTIVITY line runs past the card's edge";
    EXPECT_EQ(divider_gaps(img), 0) << "the sidebar's divider does not run the full height";

    // One row of tiles shows at a time: the wheel over a tile scrolls the grid (about 85 px a
    // notch), so the selected tile's outline rises with it; a tile scrolling its own few
    // pixels of overflow would leave the outline where it was.
    int bottom = selected_tile_bottom(img, detail.y0);
    ASSERT_GT(bottom, 0) << "no selected tile";
    Point o = x.origin(w);
    ASSERT_TRUE(scroll_at(xvfb.display, {o.x + 300, o.y + bottom - 90}, 1));
    img = wait_for_image(x, w, [&](const Image& i) { return selected_tile_bottom(i, detail.y0) < bottom - 40; });
    img.save_png(screenshot_path("layout_bots_1024x700_scrolled"));
    EXPECT_LT(selected_tile_bottom(img, detail.y0), bottom - 40) << "the wheel over a tile did not scroll the grid";

    // The stake's field and its "+" lie inside the card, and "+" raises the stake by 5.
    Box field = find_blob(img, card, 85, 95, 28, 38, detail.x0, detail.y0, detail.x1, detail.y1);
    ASSERT_TRUE(field.found()) << "no \"$ per bet\" field";
    Box plus = find_blob(img, card, 20, 50, 12, 24, field.x1 + 1, field.y0 - 4, detail.x1, field.y1 + 4);
    ASSERT_TRUE(plus.found()) << "no \"+\" beside the field";
    ASSERT_TRUE(click(x, xvfb.display, w, plus.center()));
    ASSERT_TRUE(poll_until(
        [&] {
            json s = inst.state();
            return s.is_object() && s["bots"]["BTC-15m"]["rules"].value("stake", 0.0) == 7.0;
        },
        step_ms))
        << "the stake did not go from $2 to $7";

    close_and_expect_clean_exit(x, w, program.pid, inst);
}

TEST(WindowLayout, BotsPageAndRecentWinsFitTheDefaultWindow)
{
    Nowhere fake;
    Installation inst;
    inst.settings({{"address", fake.server.url()}});
    // The widest rows: the currency pairs' long names, amounts of $100 and more.
    double now = (double)time(nullptr);
    json trades = json::array({win("BTC-15m", 0.61, false, now - 7000), win("EURUSD-15m", 1234.56, true, now - 4000),
                               win("GBPUSD-15m", 105.5, false, now - 600), win("GBPUSD-15m", 12.34, true, now - 30)});
    inst.write_state(json{{"bots", {{"BTC-15m", {{"on", true}}}}}, {"trades", trades}});
    Xvfb xvfb;
    XConnection x(xvfb.display);
    ProgramGuard program{inst.start(xvfb.display)};
    XWindow w = wait_for_first_frame(x, program.pid);
    ASSERT_TRUE(w) << inst.log();

    // The header card's outlines and the RECENT WINS divider cross its middle row.
    auto lines = [](const Image& i) { return runs_in_row(i, border, 100, 1, 240); };
    // The column's inside, clear of the card's rounded corners, which reach 16 px in.
    auto column = [](const std::vector<std::pair<int, int>>& l) { return std::make_pair(l[1].first + 2, l[2].first - 17); };
    // Text rows of the column: bands of rows holding anything but the card's colour.
    auto bands = [&](const Image& i) {
        std::vector<std::pair<int, int>> found;
        std::vector<std::pair<int, int>> l = lines(i);
        if (l.size() != 3)
            return found;
        for (int y = 40; y < 176; y++) {
            bool ink = !text_spans(i, panel, column(l).first, column(l).second, y, y + 1, 0).empty();
            if (ink && !found.empty() && found.back().second == y - 1)
                found.back().second = y;
            else if (ink)
                found.push_back({y, y});
        }
        return found;
    };
    // "RECENT WINS" and four wins.
    Image img = wait_for_image(x, w, [&](const Image& i) { return bands(i).size() == 5 && detail_card(i).found(); });
    img.save_png(screenshot_path("layout_bots_1360x880"));
    std::vector<std::pair<int, int>> rows = bands(img);
    ASSERT_EQ(rows.size(), 5u) << "RECENT WINS does not show four wins";
    std::vector<std::pair<int, int>> l = lines(img);
    int right = l[2].first - 20;  // the card's content edge; a text cut there would reach 10 px further
    for (size_t r = 1; r < rows.size(); r++) {
        // Amount, bot, money and age stand apart; a space inside a bot's name is narrower.
        std::vector<std::pair<int, int>> cells =
            text_spans(img, panel, column(l).first, column(l).second, rows[r].first, rows[r].second + 1, 9);
        EXPECT_EQ(cells.size(), 4u) << "RECENT WINS row " << r << ": columns run into each other";
        if (!cells.empty()) {
            EXPECT_LE(cells.back().second, right) << "RECENT WINS row " << r << " runs past the card";
        }
    }

    Box detail = detail_card(img);
    ASSERT_TRUE(detail.found());
    EXPECT_EQ(ink_in_padding(img, detail, 16), 0) << "the detail card cuts off its controls or scrolls";
    EXPECT_TRUE(find_blob(img, card, 100, 125, 34, 40, detail.x0, detail.y0, detail.x1, detail.y1).found())
        << "no whole \"Edit rules\" button";
    EXPECT_EQ(divider_gaps(img), 0) << "the sidebar's divider does not run the full height";
    close_and_expect_clean_exit(x, w, program.pid, inst);
}

TEST(WindowLayout, AMessageFromTheFootOfRulesShowsWithoutMovingThePage)
{
    Nowhere fake;
    Installation inst;
    inst.settings({{"address", fake.server.url()}});
    Xvfb xvfb;
    XConnection x(xvfb.display);
    ProgramGuard program{inst.start(xvfb.display)};
    XWindow w = wait_for_first_frame(x, program.pid);
    ASSERT_TRUE(w) << inst.log();
    Image img = x.capture(w);
    Box bots_row = click_sidebar_page(x, xvfb.display, w, img, row_rules);
    ASSERT_TRUE(bots_row.found());
    auto rules_selected = [&](const Image& i) { return selected_sidebar_row(i).y0 > bots_row.y1; };
    ASSERT_TRUE(rules_selected(wait_for_image(x, w, rules_selected))) << "Rules not selected";

    // The page is taller than the window: scrolled to its foot, where the save buttons are.
    auto save_button = [](const Image& i) {
        for (Rgb c : {accent, accent_hovered}) {
            Box b = find_blob(i, c, 170, 215, 34, 42, 240, 0, 1000, i.height);
            if (b.found())
                return b;
        }
        return Box{};
    };
    Point o = x.origin(w);
    ASSERT_TRUE(scroll_at(xvfb.display, {o.x + 1100, o.y + 500}, 30));
    Box before;
    img = wait_for_image(x, w, [&](const Image& i) {
        Box b = save_button(i);
        bool still = b.found() && b.y0 == before.y0;
        before = b;
        return still && b.y1 > i.height / 2;
    });
    Box save = save_button(img);
    ASSERT_TRUE(save.found()) << "no \"Save for this bot\" at the page's foot";

    // "Save for this bot": its message shows in the window, on a card's background over the
    // top of the scrolled page, and the button stays where it was.
    auto message = [](const Image& i) {
        Box b = find_blob(i, panel, 150, 1100, 20, 60, 240, 0, i.width, 80);
        return b.found() && has_color_near(i, amber, 6, b.x0, b.y0, b.x1 + 1, b.y1 + 1) ? b : Box{};
    };
    ASSERT_TRUE(click(x, xvfb.display, w, save.center()));
    img = wait_for_image(x, w, [&](const Image& i) { return message(i).found(); });
    img.save_png(screenshot_path("layout_rules_saved_message"));
    EXPECT_TRUE(message(img).found()) << "the saved message is not in view";
    Box after = save_button(img);
    ASSERT_TRUE(after.found());
    EXPECT_EQ(after.y0, save.y0) << "the page moved when the message came";
    close_and_expect_clean_exit(x, w, program.pid, inst);
}

namespace {

// The right edge of a page's content: where its section lines end.
int content_right(const Image& img)
{
    int right = -1;
    for (int y = 180; y < img.height; y++)
        for (auto [x0, len] : runs_in_row(img, border, y, 100, 240))
            right = std::max(right, x0 + len - 1);
    return right;
}

// Anything drawn in the strip just past that edge: a text or control that runs past it and is
// cut where the page's clipping starts.
bool ink_past_edge(const Image& img, int right)
{
    return !text_spans(img, bg, right + 3, right + 17, 0, img.height, 0).empty();
}

// Turns the wheel over the page to its foot: the button that locate finds has come into view or
// risen by more than 100 px, and come to rest. The last capture.
Image scroll_to_foot(XConnection& x, const Xvfb& xvfb, XWindow w, const std::function<Box(const Image&)>& locate,
                     const Image& img)
{
    const int top = locate(img).found() ? locate(img).y0 : INT_MAX / 2;
    Point o = x.origin(w);
    if (!scroll_at(xvfb.display, {o.x + 600, o.y + 400}, 30))
        return img;
    Box before;
    return wait_for_image(x, w, [&](const Image& i) {
        Box b = locate(i);
        bool still = b.found() && b.y0 == before.y0;
        before = b;
        return still && b.y0 < top - 100;
    });
}

}  // namespace

// The key hint and the key's status wrap at the page's edge instead of running past it.
TEST(WindowLayout, SettingsFitsA1024x700Window)
{
    Nowhere fake;
    Installation inst;
    inst.settings({{"address", fake.server.url()}});
    // A key file that is no key: its status line is one of the longest.
    inst.kalshi_key("key-id", "not a key\n");
    Xvfb xvfb;
    XConnection x(xvfb.display);
    ProgramGuard program{inst.start(xvfb.display)};
    XWindow w = wait_for_first_frame_at(x, program.pid, 1024, 700);
    ASSERT_TRUE(w) << inst.log();
    Image img = x.capture(w);
    Box bots_row = click_sidebar_page(x, xvfb.display, w, img, row_settings);
    ASSERT_TRUE(bots_row.found());

    auto save_button = [](const Image& i) { return find_blob(i, accent, 60, 100, 30, 42, 240, 0, i.width, i.height); };
    auto status_shown = [&](const Image& i) {
        Box save = save_button(i);
        return selected_sidebar_row(i, bots_row.y1 + 5).found() && save.found() && content_right(i) > 0 &&
               has_color_near(i, muted, 24, 240, save.y1 + 4, content_right(i), save.y1 + 40);
    };
    img = wait_for_image(x, w, status_shown);
    img.save_png(screenshot_path("layout_settings_1024x700"));
    ASSERT_TRUE(status_shown(img)) << "Settings shows no key status";
    int right = content_right(img);
    EXPECT_FALSE(ink_past_edge(img, right)) << "a line runs past the page's edge";

    Image foot = scroll_to_foot(x, xvfb, w, save_button, img);
    foot.save_png(screenshot_path("layout_settings_1024x700_foot"));
    ASSERT_LT(save_button(foot).y0, save_button(img).y0 - 100) << "the page did not scroll";
    EXPECT_FALSE(ink_past_edge(foot, right)) << "a line runs past the page's edge";
    close_and_expect_clean_exit(x, w, program.pid, inst);
}

// The Rules page's intro wraps and the sliders leave room for the longest label and its "(?)".
TEST(WindowLayout, RulesFitsA1024x700Window)
{
    Nowhere fake;
    Installation inst;
    inst.settings({{"address", fake.server.url()}});
    Xvfb xvfb;
    XConnection x(xvfb.display);
    ProgramGuard program{inst.start(xvfb.display)};
    XWindow w = wait_for_first_frame_at(x, program.pid, 1024, 700);
    ASSERT_TRUE(w) << inst.log();
    Image img = x.capture(w);
    Box bots_row = click_sidebar_page(x, xvfb.display, w, img, row_rules);
    ASSERT_TRUE(bots_row.found());

    // The sliders' handles, the first of them in the page's upper half.
    auto handle = [](const Image& i) { return find_blob(i, accent, 6, 14, 16, 30, 240, 0, i.width, i.height); };
    auto save_for_bot = [](const Image& i) {
        for (Rgb c : {accent, accent_hovered}) {
            Box b = find_blob(i, c, 170, 215, 34, 42, 240, 0, i.width, i.height);
            if (b.found())
                return b;
        }
        return Box{};
    };
    auto rules_shown = [&](const Image& i) {
        return selected_sidebar_row(i).y0 > bots_row.y1 && handle(i).found() && content_right(i) > 0;
    };
    img = wait_for_image(x, w, rules_shown);
    img.save_png(screenshot_path("layout_rules_1024x700"));
    ASSERT_TRUE(rules_shown(img)) << "Rules shows no sliders";
    int right = content_right(img);
    EXPECT_FALSE(ink_past_edge(img, right)) << "a line runs past the page's edge";

    Image foot = scroll_to_foot(x, xvfb, w, save_for_bot, img);
    foot.save_png(screenshot_path("layout_rules_1024x700_foot"));
    ASSERT_TRUE(save_for_bot(foot).found()) << "no \"Save for this bot\" at the page's foot";
    EXPECT_FALSE(ink_past_edge(foot, right)) << "a line runs past the page's edge";
    close_and_expect_clean_exit(x, w, program.pid, inst);
}
