// The built program, driven as a user would: started under a private X server from its own
// installation folder, clicked with real pointer events, closed through the window manager's
// close request. Screenshots of every page reached go to the build's artifacts folder.
#include "tests/app/window_session.h"

#include "app/single_instance.h"
#include "common/files.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace fs = std::filesystem;
using nlohmann::json;

static const Rgb accent{55, 115, 245};   // logo, primary buttons, switch on
static const Rgb accent_hovered{91, 141, 247};
static const Rgb card{30, 32, 37};       // fields, secondary buttons, selected sidebar row
static const Rgb switch_off{58, 62, 71};
static const Rgb white{255, 255, 255};
static const Rgb amber{244, 183, 64};
static const Rgb border{42, 45, 53};     // card outlines and dividers

// Generous: the sanitizer builds start and draw several times slower.
static const int start_ms = 90000;
static const int step_ms = 30000;

static fs::path screenshot_path(const std::string& name)
{
    return fs::path(VELTRANO_SCREENSHOT_DIR) / (name + ".png");
}

// A fresh installation folder holding a copy of the program.
struct Installation {
    fs::path dir = make_temp_folder();
    fs::path exe = dir / "Veltrano";
    fs::path output = dir / "output.txt";

    explicit Installation(const fs::path& program = VELTRANO_TEST_APP)
    {
        fs::copy_file(program, exe);
    }
    ~Installation()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void settings(const json& s) const { ASSERT_TRUE(write_file_atomic(dir / "test_settings.json", s.dump())); }
    json state() const
    {
        std::string text = read_file(dir / "data" / "bot_state.json");
        return text.empty() ? json() : json::parse(text, nullptr, false);
    }
    std::string log() const { return read_file(output); }
};

// Every outside address of the test build points at this loopback fake; it knows no path.
struct Nowhere {
    FakeHttpServer server;
    Nowhere() { server.start(); }
};

// The program's window once it has drawn its first frame (the sidebar logo is up).
static XWindow wait_for_first_frame(XConnection& x, pid_t pid)
{
    XWindow w = x.wait_for_window(pid, start_ms);
    if (!w)
        return 0;
    bool drawn = poll_until([&] { return x.pixel(w, 22, 28) == accent; }, start_ms);
    return drawn ? w : 0;
}

static Image wait_for_image(XConnection& x, XWindow w, const std::function<bool(const Image&)>& cond)
{
    Image img;
    poll_until(
        [&] {
            img = x.capture(w);
            return cond(img);
        },
        step_ms);
    return img;
}

static bool click(XConnection& x, const std::string& display, XWindow w, Point p)
{
    Point o = x.origin(w);
    return p.found() && click_at(display, {o.x + p.x, o.y + p.y});
}

static void close_and_expect_clean_exit(XConnection& x, XWindow w, pid_t pid, const Installation& inst)
{
    x.request_close(w);
    int code = -1;
    ASSERT_TRUE(wait_for_exit(pid, step_ms, code)) << "the program did not end after its window was closed";
    EXPECT_EQ(code, 0) << inst.log();
    EXPECT_EQ(inst.log().find("Sanitizer"), std::string::npos) << inst.log();
}

TEST(Window, SwitchesABotToPaperAndSetsTradingHours)
{
    Nowhere fake;
    Installation inst;
    inst.settings({{"address", fake.server.url()}});
    Xvfb xvfb;
    XConnection x(xvfb.display);
    ProgramGuard program{start_program(inst.exe, {}, xvfb.display, inst.output)};
    XWindow w = wait_for_first_frame(x, program.pid);
    ASSERT_TRUE(w) << inst.log();
    EXPECT_EQ(window_title(x.dpy, w), "Veltrano");

    Image img = x.capture(w);
    ASSERT_TRUE(img.save_png(screenshot_path("bots")));

    // Bots page, BTC-15m selected: its mode buttons Off (lit), Paper and Live, 84 px wide, 12 apart.
    Box off = find_blob(img, accent, 70, 90, 28, 40, 230, img.height / 2, img.width, img.height);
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

    // Live asks first; without a key the answer shows under the header and nothing changes.
    ASSERT_TRUE(click(x, xvfb.display, w, live));
    auto yes_button = [](const Image& i) { return find_blob(i, accent, 170, 195, 28, 40, 0, 0, i.width, i.height); };
    img = wait_for_image(x, w, [&](const Image& i) { return yes_button(i).found(); });
    Box yes = yes_button(img);
    ASSERT_TRUE(yes.found()) << "no \"Real money?\" confirmation";
    img.save_png(screenshot_path("bots_real_money_confirm"));
    ASSERT_TRUE(click(x, xvfb.display, w, yes.center()));
    auto message_shown = [](const Image& i) { return has_color_near(i, amber, 6, 230, 180, i.width, 240); };
    img = wait_for_image(x, w, message_shown);
    EXPECT_TRUE(message_shown(img)) << "no status message";
    img.save_png(screenshot_path("bots_no_key_message"));
    json s = inst.state();
    EXPECT_TRUE(s["bots"]["BTC-15m"].value("on", false));
    EXPECT_FALSE(s["bots"]["BTC-15m"].value("was_live", true));

    // Settings: two rows under the selected "Bots" row of the sidebar (Rules lies between).
    auto selected_row = [](const Image& i, int from_y) { return find_blob(i, card, 150, 200, 38, 46, 0, from_y, 230, 400); };
    Box bots_row = selected_row(img, 0);
    ASSERT_TRUE(bots_row.found());
    ASSERT_TRUE(click(x, xvfb.display, w, {bots_row.center().x, bots_row.y1 + 11 + 22 + 54}));
    img = wait_for_image(x, w, [&](const Image& i) { return selected_row(i, bots_row.y1 + 5).found(); });
    ASSERT_TRUE(selected_row(img, bots_row.y1 + 5).found()) << "Settings not selected";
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
    fs::create_directories(inst.dir / "data");
    ASSERT_TRUE(write_file_atomic(inst.dir / "data" / "bot_state.json", json{{"hours", hours}}.dump()));

    Xvfb xvfb;
    XConnection x(xvfb.display);
    ProgramGuard program{start_program(inst.exe, {}, xvfb.display, inst.output)};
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
    ProgramGuard first{start_program(a.exe, {}, xvfb.display, a.output)};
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
    ProgramGuard other{start_program(b.exe, {}, xvfb.display, b.output)};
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
    ProgramGuard program{start_program(inst.exe, {}, xvfb.display, inst.output)};
    XWindow w = wait_for_first_frame(x, program.pid);
    ASSERT_TRUE(w) << inst.log();
    Image img = x.capture(w);
    img.save_png(screenshot_path("bots_builtin_font"));
    // The mode buttons still draw, with their labels.
    EXPECT_TRUE(find_blob(img, accent, 70, 90, 28, 40, 230, img.height / 2, img.width, img.height).found());
    close_and_expect_clean_exit(x, w, program.pid, inst);
}

// An RSA key in PEM form, as Kalshi hands one out.
static std::string make_rsa_key_pem()
{
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, (size_t)n);
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

TEST(Window, ClosingDuringAConnectionTestWaitsForItBeforeTheEngineGoes)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> armed{false}, asked{false}, answered{false};
    FakeHttpServer fake;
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
        // Only the request the click starts is slow; any other balance read is answered at once.
        bool slow = armed.exchange(false);
        if (slow) {
            asked = true;
            released.wait_for(std::chrono::seconds(10));
        }
        res.set_content(R"({"balance":12345})", "application/json");
        if (slow)
            answered = true;
    });
    fake.start();

    Installation inst;
    inst.settings({{"address", fake.url()}});
    fs::create_directories(inst.dir / "config");
    ASSERT_TRUE(write_file_atomic(inst.dir / "config" / "key.pem", make_rsa_key_pem()));
    ASSERT_TRUE(write_file_atomic(inst.dir / "config" / "kalshi.json",
                                  json{{"api_key_id", "key-1"}, {"private_key_path", (inst.dir / "config" / "key.pem").string()}}.dump()));

    Xvfb xvfb;
    XConnection x(xvfb.display);
    ProgramGuard program{start_program(inst.exe, {}, xvfb.display, inst.output)};
    XWindow w = wait_for_first_frame(x, program.pid);
    ASSERT_TRUE(w) << inst.log();

    // With a key loaded the header offers "Refresh" beside "Kalshi cash".
    auto refresh_button = [](const Image& i) { return find_blob(i, card, 40, 120, 14, 30, 230, 60, i.width, 180); };
    Image img = wait_for_image(x, w, [&](const Image& i) { return refresh_button(i).found(); });
    Box refresh = refresh_button(img);
    ASSERT_TRUE(refresh.found()) << "no Refresh button: " << inst.log();
    img.save_png(screenshot_path("header_with_key"));
    armed = true;
    ASSERT_TRUE(click(x, xvfb.display, w, refresh.center()));
    ASSERT_TRUE(poll_until([&] { return asked.load(); }, step_ms)) << "the balance was never asked for";

    // The user closes the window while the exchange has not answered yet.
    x.request_close(w);
    ASSERT_TRUE(poll_until([&] { return !x.window_exists(w); }, step_ms));
    ASSERT_TRUE(poll_until([&] { return fs::exists(inst.dir / "data" / "bot_state.json"); }, step_ms))
        << "the state was not saved after the window closed";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(still_running(program.pid)) << "the program ended under a running connection test";
    EXPECT_FALSE(answered.load());

    release.set_value();
    int code = -1;
    ASSERT_TRUE(wait_for_exit(program.pid, step_ms, code));
    EXPECT_TRUE(answered.load());
    EXPECT_EQ(code, 0) << inst.log();
    EXPECT_EQ(inst.log().find("Sanitizer"), std::string::npos) << inst.log();
}
