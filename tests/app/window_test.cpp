// The built program, driven as a user would: started under a private X server from its own
// installation folder, clicked with real pointer events, closed through the window manager's
// close request. Screenshots of every page reached go to the build's artifacts folder.
#include "tests/app/window_session.h"

#include "app/single_instance.h"
#include "common/files.h"
#include "tests/app/x_clipboard.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_relay.h"
#include "tests/support/loopback_tls.h"
#include "tests/support/test_keys.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

static const Rgb accent_hovered{91, 141, 247};
static const Rgb switch_off{58, 62, 71};
static const Rgb white{255, 255, 255};
static const Rgb border{42, 45, 53};     // card outlines and dividers
static const Rgb red{240, 97, 109};

// Every outside address of the test build points at this loopback fake; it knows no path.
struct Nowhere {
    FakeHttpServer server;
    Nowhere() { server.start(); }
};

// With a key loaded the header offers "Refresh" beside "Kalshi cash".
static Box refresh_button(const Image& i)
{
    return find_blob(i, card, 40, 120, 14, 30, 230, 60, i.width, 180);
}

TEST(Window, SwitchesABotToPaperAndSetsTradingHours)
{
    Nowhere fake;
    Installation inst;
    inst.settings({{"address", fake.server.url()}});
    Xvfb xvfb;
    XConnection x(xvfb.display);
    ProgramGuard program{inst.start(xvfb.display)};
    XWindow w = wait_for_first_frame(x, program.pid);
    ASSERT_TRUE(w) << inst.log();
    EXPECT_EQ(window_title(x.dpy, w), "Veltrano");

    Image img = x.capture(w);
    ASSERT_TRUE(img.save_png(screenshot_path("bots")));

    // Bots page, BTC-15m selected: its mode buttons Off (lit), Paper and Live, 84 px wide, 12 apart.
    Box off = lit_mode_button(img);
    ASSERT_TRUE(off.found());
    Point paper{off.center().x + 96, off.center().y};
    Point live{off.center().x + 192, off.center().y};
    ASSERT_TRUE(click(x, xvfb.display, w, paper));
    ASSERT_TRUE(poll_until(
        [&] {
            json s = inst.state();
            return s.is_object() && s["bots"]["BTC-15m"].value("on", false);
        },
        step_ms))
        << "BTC-15m was not switched on (paper)";
    auto paper_lit = [&](const Image& i) {
        // lit, or lit and hovered
        return find_blob(i, accent, 70, 90, 28, 40, off.x1 + 1, off.y0 - 2, img.width, off.y1 + 2).found() ||
               find_blob(i, accent_hovered, 70, 90, 28, 40, off.x1 + 1, off.y0 - 2, img.width, off.y1 + 2).found();
    };
    img = wait_for_image(x, w, paper_lit);
    EXPECT_TRUE(paper_lit(img)) << "the Paper button did not light up";
    img.save_png(screenshot_path("bots_paper"));

    // The selected tile's outline, whose place shows whether the page moved.
    auto tile_top = [](const Image& i) { return find_run(i, accent, 100, 400, 240, 190, i.width, i.height / 2); };
    Point tile_before = tile_top(img);
    ASSERT_TRUE(tile_before.found());

    // Live asks first; without a key the answer shows under the header and nothing changes.
    ASSERT_TRUE(click(x, xvfb.display, w, live));
    auto yes_button = [](const Image& i) { return find_blob(i, accent, 170, 195, 28, 40, 0, 0, i.width, i.height); };
    img = wait_for_image(x, w, [&](const Image& i) { return yes_button(i).found(); });
    Box yes = yes_button(img);
    ASSERT_TRUE(yes.found()) << "no \"Real money?\" confirmation";
    img.save_png(screenshot_path("bots_real_money_confirm"));
    ASSERT_TRUE(click(x, xvfb.display, w, yes.center()));
    img = wait_for_image(x, w, status_message_shown);
    EXPECT_TRUE(status_message_shown(img)) << "no status message";
    img.save_png(screenshot_path("bots_no_key_message"));
    EXPECT_EQ(tile_top(img).y, tile_before.y) << "the page moved for the message";
    json s = inst.state();
    EXPECT_TRUE(s["bots"]["BTC-15m"].value("on", false));
    EXPECT_FALSE(s["bots"]["BTC-15m"].value("was_live", true));

    // Settings, in the sidebar below the selected "Bots" row.
    Box bots_row = click_sidebar_page(x, xvfb.display, w, img, row_settings);
    ASSERT_TRUE(bots_row.found());
    img = wait_for_image(x, w, [&](const Image& i) { return selected_sidebar_row(i, bots_row.y1 + 5).found(); });
    ASSERT_TRUE(selected_sidebar_row(img, bots_row.y1 + 5).found()) << "Settings not selected";
    img.save_png(screenshot_path("settings"));

    // The trading-hours switch is the first switch on the page.
    Box hours = find_blob(img, switch_off, 30, 46, 18, 26, 230, 0, img.width, img.height);
    ASSERT_TRUE(hours.found());
    Point knob_on{hours.x0 + 33, hours.center().y};
    ASSERT_TRUE(click(x, xvfb.display, w, hours.center()));
    img = wait_for_image(x, w, [&](const Image& i) { return i.at(knob_on.x, knob_on.y) == white; });
    ASSERT_EQ(img.at(knob_on.x, knob_on.y), white) << "the hours switch did not turn on";

    // Under it: the From and To lists, then the weekdays box on the same row.
    Box from = find_blob(img, card, 100, 135, 26, 36, 230, hours.y1 + 1, img.width, hours.y1 + 120);
    ASSERT_TRUE(from.found()) << "no From list";
    Box to = find_blob(img, card, 100, 135, 26, 36, from.x1 + 1, from.y0 - 2, img.width, from.y1 + 2);
    ASSERT_TRUE(to.found()) << "no To list";
    Box weekdays = find_blob(img, card, 24, 36, 24, 36, to.x1 + 1, from.y0 - 2, img.width, from.y1 + 2);
    ASSERT_TRUE(weekdays.found()) << "no weekdays box";
    ASSERT_TRUE(click(x, xvfb.display, w, weekdays.center()));
    auto ticked = [&](const Image& i) {
        return has_color_near(i, accent, 6, weekdays.x0, weekdays.y0, weekdays.x1 + 1, weekdays.y1 + 1);
    };
    img = wait_for_image(x, w, ticked);
    EXPECT_TRUE(ticked(img)) << "the weekdays box was not ticked";
    img.save_png(screenshot_path("settings_hours"));

    close_and_expect_clean_exit(x, w, program.pid, inst);
    s = inst.state();
    ASSERT_TRUE(s.is_object());
    EXPECT_TRUE(s["bots"]["BTC-15m"].value("on", false));
    EXPECT_TRUE(s["hours"].value("on", false));
    EXPECT_TRUE(s["hours"].value("weekdays_only", false));
    EXPECT_EQ(s["hours"].value("start", -1), 540);
    EXPECT_EQ(s["hours"].value("end", -1), 1020);
}

TEST(Window, OutsideTradingHoursTheHeaderLineStaysClearOfRecentWins)
{
    Nowhere fake;
    Installation inst;
    inst.settings({{"address", fake.server.url()}});
    // Hours that open two hours from now: whatever the time of day, the program starts outside them.
    time_t t = time(nullptr);
    tm local{};
    localtime_r(&t, &local);
    int now_minute = local.tm_hour * 60 + local.tm_min;
    json hours{{"on", true}, {"start", (now_minute + 120) % 1440}, {"end", (now_minute + 180) % 1440}, {"weekdays_only", false}};
    inst.write_state(json{{"hours", hours}});

    Xvfb xvfb;
    XConnection x(xvfb.display);
    ProgramGuard program{inst.start(xvfb.display)};
    XWindow w = wait_for_first_frame(x, program.pid);
    ASSERT_TRUE(w) << inst.log();

    // The header card's outline and the RECENT WINS divider cross its middle row as 1 px lines.
    const int card_y0 = 20, card_y1 = 185, middle = 100;
    auto lines = [&](const Image& i) { return runs_in_row(i, border, middle, 1, 240); };
    auto amber_left = [&](const Image& i, int divider) { return has_color_near(i, amber, 8, 240, card_y0, divider, card_y1); };
    Image img = wait_for_image(x, w, [&](const Image& i) {
        std::vector<std::pair<int, int>> l = lines(i);
        return l.size() == 3 && amber_left(i, l[1].first);
    });
    img.save_png(screenshot_path("header_outside_hours"));
    std::vector<std::pair<int, int>> l = lines(img);
    ASSERT_EQ(l.size(), 3u) << "no RECENT WINS divider in the header";
    int divider = l[1].first;
    EXPECT_TRUE(amber_left(img, divider)) << "no trading-hours line in the header";
    EXPECT_FALSE(has_color_near(img, amber, 8, divider, card_y0, l[2].first, card_y1))
        << "the trading-hours line runs into RECENT WINS";
    close_and_expect_clean_exit(x, w, program.pid, inst);
}

// A settled trade as the state file keeps it; i picks its bot, market, side, size and price.
static json trade_json(int i, const std::string& result, bool live, double ts)
{
    static const struct {
        const char* bot;
        const char* ticker;
    } markets[] = {
        {"BTC-15m", "KXBTC15M-26JAN150815-15"}, {"ETH-1h", "KXETHD-26JAN1509-T3324.99"},
        {"SOL-15m", "KXSOL15M-26JAN150830-30"}, {"XRP-1h", "KXXRPD-26JAN1510-T2.0999"},
        {"BTC-1h", "KXBTCD-26JAN1517-T97499.99"},  // the longest kind, on the newest row
    };
    int count = 1 + i % 4;
    double price = 0.86 + 0.01 * (i % 9);
    double fee = std::ceil(0.07 * count * price * (1 - price) * 100 - 1e-9) / 100;
    double pnl = result == "WIN" ? count * (1 - price) - fee : result == "STOP" ? -count * 0.25 - fee : -count * price - fee;
    return json{{"bot", markets[i % 5].bot}, {"ticker", markets[i % 5].ticker}, {"side", i % 3 == 0 ? "no" : "yes"},
                {"result", result}, {"day", "2026-01-15"}, {"count", count}, {"price", price}, {"fee", fee},
                {"pnl", pnl}, {"ts", ts}, {"live", live}};
}

TEST(Window, HeaderStatRowStaysClearOfRecentWins)
{
    Nowhere fake;
    Installation inst;
    inst.settings({{"address", fake.server.url()}});
    // The widest row: a key loaded ("Refresh" shows) whose balance was never read ("not
    // connected"), and two wins in the column beside it.
    double now = (double)time(nullptr);
    json trades = json::array({trade_json(0, "WIN", true, now - 600), trade_json(1, "WIN", false, now - 60)});
    inst.kalshi_key("key-1", rsa2048_key().pkcs8);
    inst.write_state(json{{"trades", trades}});

    Xvfb xvfb;
    XConnection x(xvfb.display);
    ProgramGuard program{inst.start(xvfb.display)};
    XWindow w = wait_for_first_frame(x, program.pid);
    ASSERT_TRUE(w) << inst.log();

    // The header card's outline and the RECENT WINS divider cross its middle row as 1 px lines.
    const int middle = 100;
    auto lines = [&](const Image& i) { return runs_in_row(i, border, middle, 1, 240); };
    // Both wins listed: two green amounts in the column.
    auto wins_shown = [&](const Image& i, int divider) {
        return has_color_near(i, green, 8, divider + 1, 62, divider + 90, 84) &&
               has_color_near(i, green, 8, divider + 1, 86, divider + 90, 108);
    };
    Image img = wait_for_image(x, w, [&](const Image& i) {
        std::vector<std::pair<int, int>> l = lines(i);
        return l.size() == 3 && refresh_button(i).found() && wins_shown(i, l[1].first);
    });
    img.save_png(screenshot_path("header_stat_row"));
    std::vector<std::pair<int, int>> l = lines(img);
    ASSERT_EQ(l.size(), 3u) << "no RECENT WINS divider in the header";
    int divider = l[1].first;
    ASSERT_TRUE(refresh_button(img).found()) << inst.log();
    ASSERT_TRUE(wins_shown(img, divider)) << "the two wins are not listed";
    // The stat row is there, "Paper money" last...
    EXPECT_TRUE(has_color_near(img, muted, 8, 240, 50, divider, 130));
    // ...and nothing of it reaches the 18 px between its end and the divider, nor the
    // 18 px on the divider's other side before the column's texts start.
    const int top = 30, bottom = 175;  // inside the card's outline
    int stray = 0;
    for (int yy = top; yy < bottom; yy++)
        for (int xx = divider - 17; xx <= divider + 17; xx++)
            if (xx != divider && !(img.at(xx, yy) == panel))
                stray++;
    EXPECT_EQ(stray, 0) << "the stat row runs into RECENT WINS";
    close_and_expect_clean_exit(x, w, program.pid, inst);
}

TEST(Window, HistoryListsTheNewestThreeHundredTradesNewestFirst)
{
    Nowhere fake;
    Installation inst;
    inst.settings({{"address", fake.server.url()}});
    // 320 trades, oldest first as the file keeps them. The newest is a real loss; the oldest of
    // the newest 300 (index 20) a real stop; the 20 older ones real wins, which must not show;
    // everything between is a paper win.
    double t0 = (double)time(nullptr) - 320 * 900;
    json trades = json::array();
    for (int i = 0; i < 320; i++) {
        double ts = t0 + 900 * i;
        if (i == 319)
            trades.push_back(trade_json(i, "LOSS", true, ts));
        else if (i == 20)
            trades.push_back(trade_json(i, "STOP", true, ts));
        else
            trades.push_back(trade_json(i, "WIN", i < 20, ts));
    }
    inst.write_state(json{{"trades", trades}});

    Xvfb xvfb;
    XConnection x(xvfb.display);
    ProgramGuard program{inst.start(xvfb.display)};
    XWindow w = wait_for_first_frame(x, program.pid);
    ASSERT_TRUE(w) << inst.log();
    Image img = x.capture(w);
    Box bots_row = click_sidebar_page(x, xvfb.display, w, img, row_history);
    ASSERT_TRUE(bots_row.found());

    // The table's header row: a band of the panel colour across the main area, under the header card.
    auto header_row = [](const Image& i) { return find_blob(i, panel, 800, 1100, 25, 50, 240, 200, i.width, 400); };
    auto column_labels = [&](const Image& i) {
        Box h = header_row(i);
        return h.found() ? text_spans(i, panel, h.x0, h.x1 - 10, h.y0 + 3, h.y1 - 3, 20) : std::vector<std::pair<int, int>>{};
    };
    // The market column fits its tickers from the table's second frame on.
    img = wait_for_image(x, w, [&](const Image& i) { return column_labels(i).size() == 7; });
    Box head = header_row(img);
    ASSERT_TRUE(head.found()) << "no History table";
    img.save_png(screenshot_path("history"));
    // Four wins fill the header's RECENT WINS column without giving the card a scrollbar: its
    // middle row crosses the card's two outlines and the column's divider, nothing else.
    EXPECT_EQ(runs_in_row(img, border, 100, 1, 240).size(), 3u) << "the header card shows a scrollbar";
    int row_h = head.y1 - head.y0 + 1;
    auto row_has = [&](const Image& i, int y0, Rgb c) { return has_color_near(i, c, 8, head.x0, y0, head.x1, y0 + row_h); };
    // Newest first: the real loss (REAL in amber, result and P&L in red), then a paper win.
    int first = head.y1 + 1;
    EXPECT_TRUE(row_has(img, first, amber));
    EXPECT_TRUE(row_has(img, first, red));
    EXPECT_FALSE(row_has(img, first, green));
    EXPECT_FALSE(row_has(img, first + row_h, amber));
    EXPECT_TRUE(row_has(img, first + row_h, green));
    // The market's ticker shows whole: a cell's padding on each side of the column's edge lies
    // between it and the "Bought" column, where a cut one would run up to the edge.
    std::vector<std::pair<int, int>> labels = column_labels(img);
    ASSERT_EQ(labels.size(), 7u) << "expected the seven column labels";
    int market = labels[3].first, bought = labels[4].first;
    std::vector<std::pair<int, int>> cells = text_spans(img, Rgb{10, 11, 13}, market, bought - 4, first + 3, first + row_h - 3, 10);
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_GT(bought - cells[0].second, 20) << "the ticker is cut off";

    // Scroll to the end: about 300 rows of ~37 px at ~85 px a notch.
    Point o = x.origin(w);
    ASSERT_TRUE(scroll_at(xvfb.display, {o.x + head.center().x, o.y + head.y1 + 200}, 200));
    // The lowest row with a result is the oldest listed: the real stop, not an older real win.
    auto last_row_top = [&](const Image& i) {
        for (int yy = i.height - 1; yy > head.y1; yy--)
            if (has_color_near(i, green, 8, head.x0, yy, head.x1, yy + 1) || has_color_near(i, red, 8, head.x0, yy, head.x1, yy + 1))
                return yy - 20;
        return -1;
    };
    auto at_end = [&](const Image& i) {
        int y = last_row_top(i);
        return y > 0 && row_has(i, y, amber) && !row_has(i, head.y1 + 1, red);
    };
    img = wait_for_image(x, w, at_end);
    img.save_png(screenshot_path("history_scrolled_to_end"));
    ASSERT_TRUE(at_end(img)) << "the table did not scroll to its oldest row";
    int last = last_row_top(img);
    EXPECT_TRUE(row_has(img, last, red)) << "the oldest listed row is not the 300th newest trade";
    EXPECT_FALSE(row_has(img, last, green)) << "a trade older than the newest 300 is listed";
    // The header row stayed where it was.
    Box head_after = header_row(img);
    ASSERT_TRUE(head_after.found()) << "the header row scrolled away";
    EXPECT_EQ(head_after.y0, head.y0);
    close_and_expect_clean_exit(x, w, program.pid, inst);
}

TEST(Window, AccountOpensTheReviewPageAndShowsTheComputerId)
{
    Nowhere fake;
    Installation inst;
    inst.settings({{"address", fake.server.url()}});
    // A stand-in for the desktop's link opener, first on the program's search path: it
    // writes down what it was asked to open.
    fs::path bin = inst.dir / "bin";
    fs::path opened = inst.dir / "opened.txt";
    fs::create_directories(bin);
    ASSERT_TRUE(write_file_atomic(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened.string() + "'\n"));
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    Xvfb xvfb;
    XConnection x(xvfb.display);
    ProgramGuard program{inst.start(xvfb.display)};
    setenv("PATH", old_path.c_str(), 1);
    XWindow w = wait_for_first_frame(x, program.pid);
    ASSERT_TRUE(w) << inst.log();
    Image img = x.capture(w);
    Box bots_row = click_sidebar_page(x, xvfb.display, w, img, row_account);
    ASSERT_TRUE(bots_row.found());

    // The review button: a secondary (card-coloured) button, the first thing under the header.
    auto review_button = [](const Image& i) { return find_blob(i, card, 250, 420, 34, 46, 240, 190, i.width, 300); };
    img = wait_for_image(x, w, [&](const Image& i) { return review_button(i).found(); });
    Box review = review_button(img);
    ASSERT_TRUE(review.found()) << "no review button";
    // Under it the footer "Computer ID: ..." in small muted text.
    EXPECT_TRUE(has_color_near(img, muted, 8, review.x0, review.y1 + 2, review.x0 + 400, review.y1 + 40))
        << "no Computer ID footer";
    img.save_png(screenshot_path("account"));

    ASSERT_TRUE(click(x, xvfb.display, w, review.center()));
    ASSERT_TRUE(poll_until([&] { return !read_file(opened).empty(); }, step_ms)) << "the link opener was not started";
    EXPECT_EQ(read_file(opened), fake.server.url() + "/?src=app#reviews\n");
    close_and_expect_clean_exit(x, w, program.pid, inst);
}

// What a listing of data/ shows: names, sizes and contents.
static std::map<std::string, std::string> folder_contents(const fs::path& dir)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        out[e.path().lexically_relative(dir).string()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
    return out;
}

TEST(Window, OneCopyPerInstallationFolder)
{
    Nowhere fake;
    Installation a, b;
    a.settings({{"address", fake.server.url()}});
    b.settings({{"address", fake.server.url()}});
    Xvfb xvfb;
    XConnection x(xvfb.display);
    ProgramGuard first{a.start(xvfb.display)};
    XWindow wa = wait_for_first_frame(x, first.pid);
    ASSERT_TRUE(wa) << a.log();
    ASSERT_TRUE(poll_until([&] { return fs::exists(a.dir / "data"); }, step_ms));
    std::map<std::string, std::string> before = folder_contents(a.dir / "data");

    // A second start in the same folder shows its message in a small window and ends with 0.
    fs::path second_output = a.dir / "second.txt";
    ProgramGuard second{start_program(a.exe, {}, xvfb.display, second_output)};
    XWindow message = x.wait_for_window(second.pid, start_ms);
    ASSERT_TRUE(message) << read_file(second_output);
    EXPECT_EQ(window_title(x.dpy, message), "Veltrano");
    auto ok_button = [](const Image& i) { return find_blob(i, accent, 80, 100, 28, 40, 0, 0, i.width, i.height); };
    Image img = wait_for_image(x, message, [&](const Image& i) { return ok_button(i).found(); });
    EXPECT_TRUE(ok_button(img).found());
    EXPECT_LT(img.width, 600);
    img.save_png(screenshot_path("already_open"));
    EXPECT_TRUE(still_running(second.pid)) << "the message must wait for the user";
    x.request_close(message);
    int code = -1;
    ASSERT_TRUE(wait_for_exit(second.pid, step_ms, code));
    EXPECT_EQ(code, 0);

    // Without a display the message goes to stderr.
    fs::path third_output = a.dir / "third.txt";
    ProgramGuard third{start_program(a.exe, {}, "", third_output)};
    ASSERT_TRUE(wait_for_exit(third.pid, step_ms, code));
    EXPECT_EQ(code, 0);
    EXPECT_NE(read_file(third_output).find("Veltrano is already open. Check the taskbar."), std::string::npos);

    EXPECT_EQ(folder_contents(a.dir / "data"), before) << "the turned-away starts touched data/";
    EXPECT_TRUE(still_running(first.pid));

    // Another folder runs beside the first.
    ProgramGuard other{b.start(xvfb.display)};
    XWindow wb = wait_for_first_frame(x, other.pid);
    ASSERT_TRUE(wb) << b.log();
    close_and_expect_clean_exit(x, wb, other.pid, b);
    close_and_expect_clean_exit(x, wa, first.pid, a);
}

TEST(Window, WithoutFontFilesEverySlotUsesTheBuiltInFont)
{
    Nowhere fake;
    Installation inst;
    inst.settings({{"address", fake.server.url()}, {"font_folder", (inst.dir / "no-fonts").string()}});
    Xvfb xvfb;
    XConnection x(xvfb.display);
    ProgramGuard program{inst.start(xvfb.display)};
    XWindow w = wait_for_first_frame(x, program.pid);
    ASSERT_TRUE(w) << inst.log();
    Image img = x.capture(w);
    img.save_png(screenshot_path("bots_builtin_font"));
    // The mode buttons still draw, with their labels.
    EXPECT_TRUE(lit_mode_button(img).found());
    close_and_expect_clean_exit(x, w, program.pid, inst);
}

// The close box; the program saves and ends without waiting out the held request's 12 s
// time-out (well within 2 s on a quiet machine; 6 s leaves room for a sanitizer build on a loaded
// one), and a new start finds its folder free.
static void close_and_expect_an_end_without_the_wait(XConnection& x, XWindow w, pid_t pid, const Installation& inst)
{
    auto closed_at = std::chrono::steady_clock::now();
    x.request_close(w);
    int code = -1;
    ASSERT_TRUE(wait_for_exit(pid, step_ms, code)) << "the program did not end";
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed_at).count();
    EXPECT_LT(took, 6.0) << "the program ran on without its window";
    EXPECT_EQ(code, 0) << inst.log();
    EXPECT_EQ(inst.log().find("Sanitizer"), std::string::npos) << inst.log();
    EXPECT_TRUE(inst.state().is_object()) << "the state was not saved";

    int lock = -1;
    std::string lock_path = instance_lock_folder() + "/" + instance_name(fs::canonical(inst.dir).string()) + ".lock";
    EXPECT_EQ(take_instance_lock(lock_path, 0, lock), InstanceCheck::first);
    if (lock >= 0)
        close(lock);
}

// A loopback peer whose handlers hold requests unanswered until the test ends; it lets them go
// before its server stops, which waits for them.
struct HoldingPeer {
    FakeHttpServer fake;
    std::atomic<int> held{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    // Counts the request and holds it until the end.
    void hold()
    {
        held++;
        released.wait_for(std::chrono::seconds(60));
    }
    ~HoldingPeer()
    {
        release.set_value();
        fake.stop();
    }
};

TEST(Window, ClosingDuringAConnectionTestEndsWithoutWaitingForIt)
{
    // An exchange that takes every balance request and never answers it (until the test ends).
    HoldingPeer peer;
    FakeHttpServer& fake = peer.fake;
    fake.server.Get("/trade-api/v2/exchange/status", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Date", "Mon, 14 Dec 2026 06:00:00 GMT");
        res.set_content(R"({"exchange_active":true,"trading_active":true})", "application/json");
    });
    fake.server.Get("/trade-api/v2/portfolio/balance", [&](const httplib::Request& req, httplib::Response& res) {
        // What the exchange checks before it answers.
        if (req.get_header_value("KALSHI-ACCESS-KEY") != "key-1" || req.get_header_value("KALSHI-ACCESS-SIGNATURE").empty() ||
            req.get_header_value("KALSHI-ACCESS-TIMESTAMP").empty()) {
            res.status = 401;
            return;
        }
        peer.hold();
        res.set_content(R"({"balance":12345})", "application/json");
    });
    fake.start();

    Installation inst;
    inst.settings({{"address", fake.url()}});
    inst.kalshi_key("key-1", rsa2048_key().pkcs8);

    Xvfb xvfb;
    XConnection x(xvfb.display);
    ProgramGuard program{inst.start(xvfb.display)};
    XWindow w = wait_for_first_frame(x, program.pid);
    ASSERT_TRUE(w) << inst.log();
    // The worker's first pass reads the balance of the key it loaded, and waits for it.
    ASSERT_TRUE(poll_until([&] { return peer.held.load() >= 1; }, step_ms)) << "the worker never asked";

    Image img = wait_for_image(x, w, [&](const Image& i) { return refresh_button(i).found(); });
    Box refresh = refresh_button(img);
    ASSERT_TRUE(refresh.found()) << "no Refresh button: " << inst.log();
    img.save_png(screenshot_path("header_with_key"));
    ASSERT_TRUE(click(x, xvfb.display, w, refresh.center()));
    ASSERT_TRUE(poll_until([&] { return peer.held.load() >= 2; }, step_ms)) << "the connection test never asked";

    // The user closes the window while neither read has an answer.
    close_and_expect_an_end_without_the_wait(x, w, program.pid, inst);
}

// Closing while the worker waits on a public read, or on the maker's server, that never comes
// ends the program at once as well.
TEST(Window, ClosingWhileTheWorkerWaitsOnAPeerEndsWithoutWaitingForIt)
{
    const struct {
        const char* name;
        bool hold_pack;  // the Dev-rules pack request; otherwise the price read after it
    } cases[] = {{"price read", false}, {"Dev-rules pack", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HoldingPeer peer;
        FakeHttpServer& fake = peer.fake;
        auto hold = [&](const httplib::Request&, httplib::Response& res) {
            peer.hold();
            res.status = 404;
        };
        fake.server.Get("/products/BTC-USD/ticker", hold);
        if (c.hold_pack)
            fake.server.Post("/v1/presets", hold);
        fake.start();

        Installation inst;
        inst.settings({{"address", fake.url()}});
        inst.write_state(json{{"bots", {{"BTC-15m", {{"on", true}}}}}});
        Xvfb xvfb;
        XConnection x(xvfb.display);
        ProgramGuard program{inst.start(xvfb.display)};
        XWindow w = wait_for_first_frame(x, program.pid);
        ASSERT_TRUE(w) << inst.log();
        ASSERT_TRUE(poll_until([&] { return peer.held.load() >= 1; }, step_ms)) << "the worker never asked";
        close_and_expect_an_end_without_the_wait(x, w, program.pid, inst);
    }
}

// A 25 × 25 code shaped like a phone link's: the three finder squares with their light
// separators, the timing lines, and pseudo-random modules elsewhere ("0", "1" and now and then
// "2", which is light as well).
static std::vector<std::string> phone_code_rows()
{
    const int n = 25;
    std::vector<std::string> rows(n, std::string(n, '0'));
    uint32_t seed = 12345;
    for (int r = 0; r < n; r++)
        for (int c = 0; c < n; c++) {
            seed = seed * 1103515245u + 12345u;
            uint32_t v = (seed >> 16) % 7;
            rows[r][c] = v < 3 ? '1' : v == 6 ? '2' : '0';
        }
    for (int c = 8; c < n - 8; c++)
        rows[6][c] = rows[c][6] = c % 2 == 0 ? '1' : '0';
    auto finder = [&](int top, int left) {
        for (int r = -1; r <= 7; r++)
            for (int c = -1; c <= 7; c++) {
                int y = top + r, x = left + c;
                if (y < 0 || x < 0 || y >= n || x >= n)
                    continue;
                bool ring = r == 0 || r == 6 || c == 0 || c == 6;
                bool core = r >= 2 && r <= 4 && c >= 2 && c <= 4;
                bool inside = r >= 0 && r <= 6 && c >= 0 && c <= 6;
                rows[y][x] = inside && (ring || core) ? '1' : '0';
            }
    };
    finder(0, 0);
    finder(0, n - 7);
    finder(n - 7, 0);
    return rows;
}

// Modules whose centre pixel is not what the rows say, for a code at (x0, y0) with this module size.
static std::vector<std::string> wrong_modules(const Image& img, const std::vector<std::string>& rows, int x0, int y0,
                                              int module)
{
    static const Rgb black{0, 0, 0};
    std::vector<std::string> wrong;
    for (size_t r = 0; r < rows.size(); r++)
        for (size_t c = 0; c < rows[r].size(); c++) {
            Rgb p = img.at(x0 + (int)c * module + module / 2, y0 + (int)r * module + module / 2);
            if (!(p == (rows[r][c] == '1' ? black : white)))
                wrong.push_back(std::to_string(r) + "," + std::to_string(c));
        }
    return wrong;
}

struct PhoneRemoteFiles {
    std::string key = "relay-key-0123456789";
    std::string token = "4f1c2a9e7b3d4c5f8a6e1b2c3d4e5f60";
    std::vector<std::string> rows = phone_code_rows();

    void write(const Installation& inst, const std::string& url, const std::string& with_key) const
    {
        write_test_file(inst.file("data/remote.json"),
                        json{{"url", url}, {"key", with_key}, {"token", token}, {"qr", rows}}.dump());
    }
};

TEST(Window, PhoneRemoteCodeWatchingLineAndCopyLink)
{
    static const Rgb black{0, 0, 0};
    Nowhere fake;
    PhoneRemoteFiles files;
    FakeRelay relay(files.key, files.token);
    relay.set_watch(true);  // a phone looks on from the start
    Installation inst;
    inst.settings({{"address", fake.server.url()}, {"relay_ca_file", loopback_tls().ca_file}});
    files.write(inst, relay.url(), files.key);

    Xvfb xvfb;
    XConnection x(xvfb.display);
    ProgramGuard program{inst.start(xvfb.display)};
    XWindow w = wait_for_first_frame(x, program.pid);
    ASSERT_TRUE(w) << inst.log();

    // Sidebar: content 230 - 2 × 18 = 194 px wide, so floor(194 / 29) = 6 px modules in a
    // 174 px white square, centred (indent 10) and standing 22 + 2 × 27 + 8 px above the foot.
    auto sidebar_code = [](const Image& i) { return find_blob(i, white, 150, 200, 150, 200, 0, 0, 230, i.height); };
    // Under the square: its 6 px gap and the 10 px item spacing, "Scan for phone remote", then
    // the watching line one 27 px line lower.
    auto watch_line = [](const Box& code) { return Box{18, code.y1 + 1 + 16 + 27, 212, code.y1 + 1 + 16 + 54}; };
    auto line_has = [](const Image& i, const Box& b, Rgb c) { return has_color_near(i, c, 8, b.x0, b.y0, b.x1, b.y1); };
    Image img = wait_for_image(x, w, [&](const Image& i) {
        Box code = sidebar_code(i);
        return code.found() && line_has(i, watch_line(code), green);
    });
    img.save_png(screenshot_path("phone_remote_sidebar_watching"));
    Box code = sidebar_code(img);
    ASSERT_TRUE(code.found()) << "no code in the sidebar";
    EXPECT_EQ(code.x1 - code.x0 + 1, 174);
    EXPECT_EQ(code.x0, 18 + 10);
    EXPECT_EQ(code.y1 + 1, 880 - 22 - (2 * 27 + 8));
    EXPECT_EQ(wrong_modules(img, files.rows, code.x0 + 12, code.y0 + 12, 6), std::vector<std::string>{});
    EXPECT_TRUE(line_has(img, watch_line(code), green)) << "no \"Phone is watching\"";

    // Settings: the card's code has 4 px modules and no margin, so its top-left finder square is
    // a black ring of 7 × 4 = 28 px at the code's corner.
    Box bots_row = click_sidebar_page(x, xvfb.display, w, img, row_settings);
    ASSERT_TRUE(bots_row.found());
    auto card_finder = [](const Image& i) { return find_blob(i, black, 28, 28, 28, 28, 240, 0, i.width, i.height); };
    img = wait_for_image(x, w, [&](const Image& i) { return card_finder(i).found(); });
    img.save_png(screenshot_path("phone_remote_settings_watching"));
    Box finder = card_finder(img);
    ASSERT_TRUE(finder.found()) << "no code in the Settings card";
    const int side = 4 * 25;
    EXPECT_EQ(wrong_modules(img, files.rows, finder.x0, finder.y0, 4), std::vector<std::string>{});
    EXPECT_FALSE(img.at(finder.x0 - 1, finder.y0 + 8 * 4 + 2) == white) << "a light margin left of the card's code";
    EXPECT_FALSE(img.at(finder.x0 + 8 * 4 + 2, finder.y0 - 1) == white) << "a light margin above the card's code";
    EXPECT_FALSE(img.at(finder.x0 + side, finder.y0 + 7 * 4 + 2) == white) << "the white square is wider than the code";
    EXPECT_TRUE(img.at(finder.x0 + side - 1, finder.y0 + 7 * 4 + 2) == white) << "the separator row ends at the code's edge";
    Box text_area{finder.x0 + side + 20, finder.y0, finder.x0 + side + 720, finder.y0 + 260};
    EXPECT_TRUE(line_has(img, text_area, green)) << "no \"A phone is watching now.\"";

    // "Copy link": the phone link on the X clipboard and the status line under the header.
    Box copy = find_blob(img, card, 80, 170, 30, 45, text_area.x0, text_area.y0, text_area.x1, text_area.y1);
    ASSERT_TRUE(copy.found()) << "no Copy link button";
    ASSERT_TRUE(click(x, xvfb.display, w, copy.center()));
    img = wait_for_image(x, w, status_message_shown);
    img.save_png(screenshot_path("phone_remote_link_copied"));
    EXPECT_TRUE(status_message_shown(img)) << "no status line after Copy link";
    std::string pasted;
    ASSERT_TRUE(read_x_clipboard(x.dpy, pasted)) << "nothing on the clipboard";
    EXPECT_EQ(pasted, relay.url() + "/r/" + files.token);

    // The phone goes away: after one 2.5 s sleep both lines are muted again.
    relay.set_watch(false);
    auto not_watched = [&](const Image& i) {
        return !line_has(i, text_area, green) && !line_has(i, watch_line(code), green) &&
               line_has(i, watch_line(code), muted) && line_has(i, text_area, muted);
    };
    img = wait_for_image(x, w, not_watched);
    img.save_png(screenshot_path("phone_remote_not_watched"));
    EXPECT_TRUE(not_watched(img)) << "the watching lines stayed green";

    close_and_expect_clean_exit(x, w, program.pid, inst);
    EXPECT_FALSE(relay.pushes().empty());
}

TEST(Window, NoPhoneRemoteWithoutAUsableLink)
{
    Nowhere fake;
    PhoneRemoteFiles files;
    FakeRelay relay(files.key, files.token);
    Installation inst;
    inst.settings({{"address", fake.server.url()}, {"relay_ca_file", loopback_tls().ca_file}});
    files.write(inst, relay.url(), files.key.substr(0, 15));  // a key one byte short

    Xvfb xvfb;
    XConnection x(xvfb.display);
    ProgramGuard program{inst.start(xvfb.display)};
    XWindow w = wait_for_first_frame(x, program.pid);
    ASSERT_TRUE(w) << inst.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a running loop polls at once
    Image img = x.capture(w);
    EXPECT_FALSE(find_blob(img, white, 150, 200, 150, 200, 0, 0, 230, img.height).found()) << "a code in the sidebar";
    close_and_expect_clean_exit(x, w, program.pid, inst);
    EXPECT_TRUE(relay.log.requests().empty()) << "the relay was asked without a usable link";
}
