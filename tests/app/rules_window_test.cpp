// The Rules page in the built program, driven with real pointer input under a private X server:
// a bot picked from the list and through the Bots page's "Edit rules", rules edited with sliders,
// check boxes and steppers, saved to one bot and to every bot of its kind, starter rules, the
// Dev-rules switch, and the 7-day test against a loopback maker's server.
#include "tests/app/window_session.h"

#include "common/clock.h"
#include "tests/support/fake_http_server.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Tall enough for the whole page with its result card.
const int window_w = 1360, window_h = 1420;

// The maker's server, answering "/v1/btdata" only once the test lets it; every other address
// of the test build points here too and finds nothing.
struct HeldMaker {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    int asked = 0;
    std::string body;
    FakeHttpServer http;  // last: stops first

    HeldMaker()
    {
        http.server.Get("/v1/btdata", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock<std::mutex> l(lock);
            asked++;
            changed.notify_all();
            changed.wait_for(l, std::chrono::seconds(60), [this] { return released; });
            res.set_content(body, "text/plain");
        });
        http.start();
    }
    ~HeldMaker() { release(); }
    void release()
    {
        std::lock_guard<std::mutex> l(lock);
        released = true;
        changed.notify_all();
    }
    int times_asked()
    {
        std::lock_guard<std::mutex> l(lock);
        return asked;
    }
};

// Seven days of ETH-15m windows, four a day, one row each that the edited rules take:
// 5 minutes left, 80c, 81c a minute later, safety 3, the coin moving our way. One in ten loses.
// One window has an earlier minute without a later price: a missed bet.
std::string test_data()
{
    std::string text = "VLTT1 " + std::to_string((long long)now_seconds()) + "\nM BTC-15m\nC other bots' rows\n";
    text += "1765720800,1765720860,5,1,0.80,0.81,3,1,1,1\nM ETH-15m\n";
    double start = std::floor(now_seconds() / 86400) * 86400 - 7 * 86400;
    int n = 0;
    for (int day = 0; day < 7; day++)
        for (int w = 0; w < 4; w++) {
            double window = start + day * 86400 + 9 * 3600 + w * 3 * 3600;
            char row[160];
            if (day == 3 && w == 0) {
                snprintf(row, sizeof row, "%.0f,%.0f,6,1,0.80,0,3,1,1,1\n", window, window + 540);
                text += row;
            }
            snprintf(row, sizeof row, "%.0f,%.0f,5,1,0.80,0.81,3,1,%d,1\n", window, window + 600, n++ % 10 != 4);
            text += row;
        }
    return text;
}

struct Session {
    Xvfb& xvfb;
    XConnection& x;
    XWindow w;

    Image capture() { return x.capture(w); }
    bool click(Point p) { return ::click(x, xvfb.display, w, p); }
    // Off every control, so nothing shows its hovered colour.
    void park()
    {
        Point o = x.origin(w);
        move_pointer(xvfb.display, {o.x + 115, o.y + window_h - 60});
    }
    Image wait_for(const std::function<bool(const Image&)>& cond) { return wait_for_image(x, w, cond); }
    // Clicks, waits for the click's effect, then moves the pointer away and waits for the
    // control to lose its hovered look. The pointer stays until the effect shows: the window
    // reads the pointer's position once a frame, so a move right after the click could carry
    // the click along.
    bool act(Point p, const std::function<bool(const Image&)>& effect)
    {
        if (!click(p))
            return false;
        if (!effect(wait_for(effect)))
            return false;
        park();
        return poll_until([&] { return !hovered_look(capture(), p); }, step_ms);
    }
    static bool hovered_look(const Image& img, Point p)
    {
        const Rgb hovered[] = {{38, 41, 48}, {44, 48, 56}, {91, 141, 247}, {42, 45, 53}, {26, 28, 33}};
        for (const Rgb& c : hovered)
            if (has_color_near(img, c, 0, p.x - 5, p.y - 5, p.x + 6, p.y + 6))
                return true;
        return false;
    }
};

int width(const Box& b)
{
    return b.x1 - b.x0 + 1;
}
int height(const Box& b)
{
    return b.y1 - b.y0 + 1;
}

// The status message under the header card (above the page).
bool message_shown(const Image& img)
{
    return has_color_near(img, amber, 6, 262, 180, img.width, 215);
}

// The Rules page's controls, top to bottom.
struct RulesPage {
    std::vector<Box> sliders;        // 420 px
    std::vector<Box> boxes;          // check boxes
    std::vector<Box> fields;         // the steppers' dollar fields, left to right
    std::vector<Box> small_buttons;  // the steppers' "-" and "+", left to right
    Box combo, save_one, save_all, starter, test;
};

RulesPage scan(const Image& img)
{
    RulesPage p;
    // The controls all lie in the left part of the page.
    const int right = 1000;
    for (const Box& b : find_blobs(img, card, 16, 440, 14, 44, 240, 190, right, img.height)) {
        int w = width(b), h = height(b);
        if (w >= 410 && w <= 430 && h >= 28)
            p.sliders.push_back(b);
        else if (w >= 28 && w <= 40 && h >= 28)
            p.boxes.push_back(b);
        else if (w >= 210 && w <= 225 && h >= 28 && h <= 38)
            p.combo = b;
        else if (w >= 85 && w <= 95 && h >= 28)
            p.fields.push_back(b);
        else if (w >= 226 && w <= 400 && h >= 34)
            p.save_all = b;
        else if (w >= 120 && w <= 200 && h >= 34)
            p.starter = b;
        else if (w >= 16 && w <= 45 && h <= 24)
            p.small_buttons.push_back(b);
    }
    for (const Box& b : find_blobs(img, accent, 170, 320, 34, 42, 240, 190, right, img.height)) {
        if (width(b) <= 215)
            p.save_one = b;
        else
            p.test = b;
    }
    auto by_x = [](const Box& a, const Box& b) { return a.x0 < b.x0; };
    std::sort(p.fields.begin(), p.fields.end(), by_x);
    std::sort(p.small_buttons.begin(), p.small_buttons.end(), by_x);
    return p;
}

// Where a click sets a float slider of the theme (grab 14 px, 2 px inside the frame) to v.
Point slider_point(const Box& s, double v, double min, double max)
{
    double usable = width(s) - 4 - 14;
    return {(int)std::lround(s.x0 + 2 + 7 + (v - min) / (max - min) * usable), s.center().y};
}

// An integer slider's grab covers one step of the range.
Point int_slider_point(const Box& s, int v, int min, int max)
{
    double track = width(s) - 4;
    double grab = std::max(track / (max - min + 1), 14.0);
    return {(int)std::lround(s.x0 + 2 + grab / 2 + (double)(v - min) / (max - min) * (track - grab)), s.center().y};
}

// The slider's grab stands at p: the middle of its pixels within 3 px. A step of the price
// sliders is about 8 px, narrower than the grab, so the grab merely overlapping p would hold
// before a click one cent away had landed.
bool grab_near(const Image& img, const Box& s, Point p)
{
    long sum = 0, n = 0;
    for (int y = s.y0; y <= s.y1; y++)
        for (int x = s.x0; x <= s.x1; x++)
            if (img.at(x, y) == accent || img.at(x, y) == Rgb{91, 141, 247}) {
                sum += x;
                n++;
            }
    return n > 0 && std::abs((double)sum / n - p.x) <= 3;
}

bool ticked(const Image& img, const Box& b)
{
    return has_color_near(img, accent, 0, b.x0, b.y0, b.x1 + 1, b.y1 + 1);
}

bool region_changed(const Image& a, const Image& b, const Box& r)
{
    for (int y = r.y0; y <= r.y1; y++)
        for (int x = r.x0; x <= r.x1; x++)
            if (!(a.at(x, y) == b.at(x, y)))
                return true;
    return false;
}

// The program's window, grown to the tall size and drawn at it; 0 when it does not come.
XWindow start_tall(XConnection& x, pid_t pid)
{
    return wait_for_first_frame_at(x, pid, window_w, window_h);
}

// Clicks the sidebar's Rules, the row under the selected Bots row; returns the Bots row, not
// found when the Rules row did not become selected.
Box open_rules_page(Session& s)
{
    Box bots_row = selected_sidebar_row(s.capture());
    if (!bots_row.found())
        return {};
    auto rules_selected = [&](const Image& i) { return selected_sidebar_row(i).y0 > bots_row.y1; };
    if (!s.act(sidebar_row(bots_row, row_rules), rules_selected))
        return {};
    return bots_row;
}

json starter(bool hourly)
{
    return json{{"lo", 0.85}, {"hi", 0.95}, {"t0", hourly ? 5.0 : 2.0}, {"t1", hourly ? 20.0 : 8.0},
                {"zmin", 1.5}, {"stake", 2.0}, {"stake_pct", false}, {"pct", 5.0},
                {"max_per_window", 1}, {"daily_loss", 10.0}, {"stop_loss_on", !hourly}, {"stop_loss_px", 0.7},
                {"pay_hi", 0.0}, {"near3", false}, {"mom", false}, {"zsize", false}};
}

}  // namespace

TEST(Window, RulesPageEditsSavesAndTestsRules)
{
    HeldMaker maker;
    maker.body = test_data();
    Installation inst;
    inst.settings({{"address", maker.http.url()}});

    Xvfb xvfb(window_w, window_h + 50);
    XConnection x(xvfb.display);
    ProgramGuard program{inst.start(xvfb.display)};
    XWindow w = start_tall(x, program.pid);
    ASSERT_TRUE(w) << inst.log();
    Session s{xvfb, x, w};
    Box bots_row = open_rules_page(s);
    ASSERT_TRUE(bots_row.found()) << "Rules not selected";
    Image img;

    // BTC-15m, the first bot: eight sliders (the early sell's included), four check boxes.
    img = s.wait_for([](const Image& i) { return scan(i).sliders.size() == 8; });
    RulesPage page = scan(img);
    ASSERT_EQ(page.sliders.size(), 8u);
    ASSERT_EQ(page.boxes.size(), 4u);
    ASSERT_TRUE(page.combo.found());

    // Pick ETH-15m, the second line of the list; the first, BTC-15m, is marked.
    auto marked_line = [&](const Image& i) {
        return find_blob(i, card, 150, 400, 20, 34, page.combo.x0, page.combo.y1 + 1, page.combo.x0 + 420,
                         page.combo.y1 + 120);
    };
    ASSERT_TRUE(s.act(page.combo.center(), [&](const Image& i) { return marked_line(i).found(); })) << "no list";
    Box first = marked_line(s.capture());
    ASSERT_TRUE(s.act({first.x0 + 60, first.center().y + height(first)},
                      [&](const Image& i) { return !marked_line(i).found(); }))
        << "the list stayed open";

    // Dev rules off for this bot.
    img = s.capture();
    page = scan(img);
    ASSERT_EQ(page.boxes.size(), 4u);
    ASSERT_TRUE(ticked(img, page.boxes[0])) << "Dev rules start on";
    Box dev = page.boxes[0];
    ASSERT_TRUE(s.act(dev.center(), [&](const Image& i) { return !ticked(i, dev); }));

    // When to buy: 80c to 97c, 12 to 3 minutes left, safety 2.5, two bets a window.
    struct Slide {
        int index;
        double value, min, max;
    } slides[] = {{0, 80, 50, 99}, {1, 97, 50, 99}, {2, 12, 1, 14}, {3, 3, 0, 14}, {4, 2.5, 0, 5}, {6, 98, 50, 99}};
    for (const Slide& sl : slides) {
        Box b = page.sliders[sl.index];
        Point p = slider_point(b, sl.value, sl.min, sl.max);
        ASSERT_TRUE(s.act(p, [&](const Image& i) { return grab_near(i, b, p); })) << "slider " << sl.index;
    }
    Box bets = page.sliders[5];
    Point two = int_slider_point(bets, 2, 1, 5);
    ASSERT_TRUE(s.act(two, [&](const Image& i) { return grab_near(i, bets, two); }));
    Box mom = page.boxes[1];
    ASSERT_TRUE(s.act(mom.center(), [&](const Image& i) { return ticked(i, mom); }));

    // How much: $2 + 3 = $5 a bet, daily stop $10 + 10 = $20.
    ASSERT_EQ(page.fields.size(), 2u);
    ASSERT_EQ(page.small_buttons.size(), 4u);
    for (int k = 0; k < 3; k++) {
        Image before = s.capture();
        ASSERT_TRUE(s.act(page.small_buttons[1].center(),
                          [&](const Image& i) { return region_changed(before, i, page.fields[0]); }));
    }
    Image before = s.capture();
    ASSERT_TRUE(s.act(page.small_buttons[3].center(),
                      [&](const Image& i) { return region_changed(before, i, page.fields[1]); }));

    // Early sell off: its slider goes.
    ASSERT_TRUE(s.act(page.boxes[3].center(), [](const Image& i) { return scan(i).sliders.size() == 7; }));

    // The 7-day test of the unsaved draft: its progress while the server holds the data...
    page = scan(s.capture());
    ASSERT_TRUE(page.test.found());
    Box test_button = page.test;
    auto progress = [&](const Image& i) {
        return !scan(i).test.found() &&
               has_color_near(i, amber, 6, test_button.x0, test_button.y1 + 1, i.width, test_button.y1 + 60);
    };
    ASSERT_TRUE(s.act(test_button.center(), progress)) << "no progress shown";
    s.capture().save_png(screenshot_path("rules_testing"));
    ASSERT_TRUE(poll_until([&] { return maker.times_asked() == 1; }, step_ms));

    // ...then its result card: a 210 px card with the profit in green.
    maker.release();
    auto result_card = [&](const Image& i) {
        return find_blob(i, panel, 600, i.width, 190, 212, 262, test_button.y1, i.width, i.height);
    };
    img = s.wait_for([&](const Image& i) { return result_card(i).found() && scan(i).test.found(); });
    Box result = result_card(img);
    ASSERT_TRUE(result.found()) << "no result card";
    EXPECT_TRUE(has_color_near(img, green, 6, result.x0, result.y0, result.x1, result.y1)) << "no profit figure";
    EXPECT_FALSE(has_color_near(img, amber, 6, test_button.x0, test_button.y1 + 1, img.width, result.y0))
        << "a test with bets shows no status line";
    img.save_png(screenshot_path("rules"));
    EXPECT_TRUE(fs::exists(inst.dir / "data" / "btdata.txt"));

    // Save for this bot.
    page = scan(img);
    ASSERT_TRUE(page.save_one.found());
    ASSERT_TRUE(s.act(page.save_one.center(), message_shown)) << "no saved message";
    json eth = starter(false);
    eth["lo"] = 0.8, eth["hi"] = 0.97, eth["t1"] = 12.0, eth["t0"] = 3.0, eth["zmin"] = 2.5;
    eth["max_per_window"] = 2, eth["mom"] = true, eth["pay_hi"] = 0.98, eth["stake"] = 5.0;
    eth["daily_loss"] = 20.0, eth["stop_loss_on"] = false;

    // BTC-1h through the Bots page: its tile (the twelfth, all bots being off), then Edit rules.
    ASSERT_TRUE(s.act({bots_row.center().x, bots_row.center().y}, [&](const Image& i) {
        return selected_sidebar_row(i).y0 == bots_row.y0;
    }));
    img = s.capture();
    std::vector<Box> tiles = find_blobs(img, panel, 150, 260, 170, 195, 262, 190, img.width, img.height);
    ASSERT_EQ(tiles.size(), 17u);
    Box hourly_tile = tiles[11];
    ASSERT_TRUE(s.act(hourly_tile.center(), [&](const Image& i) {
        return has_color_near(i, accent, 0, hourly_tile.x0 - 2, hourly_tile.y0 - 2, hourly_tile.x1 + 3, hourly_tile.y1 + 3);
    })) << "the tile was not selected";
    img = s.capture();
    Box edit = find_blob(img, card, 100, 125, 34, 40, 262, hourly_tile.y1, img.width, img.height);
    ASSERT_TRUE(edit.found()) << "no Edit rules button";
    ASSERT_TRUE(s.act(edit.center(), [&](const Image& i) { return selected_sidebar_row(i).y0 > bots_row.y1; }));

    // An hourly bot: no early-sell slider (off by default), and the nearest-three box.
    img = s.wait_for([](const Image& i) { return scan(i).sliders.size() == 7 && scan(i).boxes.size() == 5; });
    page = scan(img);
    ASSERT_EQ(page.boxes.size(), 5u) << "not an hourly bot's page";
    for (const Slide& sl : {Slide{0, 88, 50, 99}, Slide{1, 92, 50, 99}}) {
        Box b = page.sliders[sl.index];
        Point p = slider_point(b, sl.value, sl.min, sl.max);
        ASSERT_TRUE(s.act(p, [&](const Image& i) { return grab_near(i, b, p); }));
    }
    Box near3 = page.boxes[2];
    ASSERT_TRUE(s.act(near3.center(), [&](const Image& i) { return ticked(i, near3); }));

    // Save for every hourly bot, then starter rules, which save nothing.
    page = scan(s.capture());
    ASSERT_TRUE(page.save_all.found());
    ASSERT_TRUE(s.act(page.save_all.center(), message_shown));
    json hourly = starter(true);
    hourly["lo"] = 0.88, hourly["hi"] = 0.92, hourly["near3"] = true;
    page = scan(s.capture());
    ASSERT_TRUE(page.starter.found());
    Box lo = page.sliders[0];
    Point at85 = slider_point(lo, 85, 50, 99);
    ASSERT_TRUE(s.act(page.starter.center(), [&](const Image& i) { return grab_near(i, lo, at85); }));

    // Closed: the file holds exactly the saved rules.
    x.request_close(w);
    ASSERT_NO_FATAL_FAILURE(expect_clean_exit(program.pid, inst));
    json st = inst.state();
    ASSERT_TRUE(st.is_object());
    for (auto& [name, bot] : st["bots"].items()) {
        bool is_hourly = name.size() > 3 && name.compare(name.size() - 3, 3, "-1h") == 0;
        json want = name == "ETH-15m" ? eth : is_hourly ? hourly : starter(false);
        EXPECT_EQ(bot["rules"], want) << name;
        EXPECT_EQ(bot["use_preset"], name != "ETH-15m") << name;
    }
    EXPECT_EQ(st["bots"].size(), 17u);
    EXPECT_EQ(maker.times_asked(), 1);
}

TEST(Window, ClosingDuringA7DayTestDownloadEndsAtOnce)
{
    HeldMaker maker;  // holds the data for a minute
    maker.body = test_data();
    Installation inst;
    inst.settings({{"address", maker.http.url()}});
    Xvfb xvfb(window_w, window_h + 50);
    XConnection x(xvfb.display);
    ProgramGuard program{inst.start(xvfb.display)};
    XWindow w = start_tall(x, program.pid);
    ASSERT_TRUE(w) << inst.log();
    Session s{xvfb, x, w};
    ASSERT_TRUE(open_rules_page(s).found()) << "Rules not selected";
    Image img = s.wait_for([](const Image& i) { return scan(i).test.found(); });
    Box test_button = scan(img).test;
    ASSERT_TRUE(test_button.found());
    ASSERT_TRUE(s.act(test_button.center(), [](const Image& i) { return !scan(i).test.found(); }));
    ASSERT_TRUE(poll_until([&] { return maker.times_asked() == 1; }, step_ms));

    // The download is still held: the program ends without waiting for it.
    double closed_at = now_seconds();
    x.request_close(w);
    ASSERT_NO_FATAL_FAILURE(expect_clean_exit(program.pid, inst));
    EXPECT_LT(now_seconds() - closed_at, 10) << "the shutdown waited for the download";
    EXPECT_FALSE(fs::exists(inst.dir / "data" / "btdata.txt"));
}
