// The README's pictures, taken from the test build as a user sees the program after a while:
// three bots on paper following their markets (one with a bet open), an API key loaded, a
// day of settled trades, the History page, and the Rules page reached through "Edit rules"
// with a 7-day test result. They are written to the build's artifacts, readme/ folder; the
// README says how to copy them into docs/.
#include "tests/app/window_session.h"

#include "common/clock.h"
#include "tests/support/fake_coinbase.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_kalshi.h"
#include "tests/support/test_keys.h"

#include <cmath>
#include <ctime>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

const Rgb gold{250, 204, 20};  // a tile with a bet open
const Rgb bg{10, 11, 13};

// A coin at `price` whose one-minute closes swing by 0.1 %: a volatility of about 0.001.
void coin(FakeCoinbase& coinbase, const std::string& product, double price)
{
    coinbase.set_price(product, price);
    std::vector<CoinbaseCandle> candles;
    int64_t minute = (int64_t)now_seconds() / 60 * 60;
    for (int i = 0; i < 70; i++) {
        double close = i % 2 ? price * 1.001 : price;
        candles.push_back({minute - 60 * i, close, close});
    }
    coinbase.set_candles(product, candles);
}

// A market's ticker as the exchange names them: a 15-minute series' by its close, an hourly
// one's by the hour and its strike.
std::string ticker(const std::string& series, double close_ts, bool hourly, double strike)
{
    time_t t = (time_t)close_ts;
    tm local{};
    localtime_r(&t, &local);
    char name[64], tail[32];
    strftime(name, sizeof name, hourly ? "%y%b%d%H" : "%y%b%d%H%M", &local);
    if (hourly)
        snprintf(tail, sizeof tail, "-T%.2f", strike - 0.01);
    else
        snprintf(tail, sizeof tail, "-%02d", local.tm_min);
    std::string text = series + "-" + name + tail;
    for (char& c : text)
        c = (char)toupper((unsigned char)c);
    return text;
}

// A market of a 15-minute series closing at close_ts.
FakeMarket market(const std::string& series, double close_ts, double strike, double bid, double ask)
{
    return fake_market(ticker(series, close_ts, false, strike), series, close_ts, strike, bid, ask);
}

std::string local_date(double ts)
{
    time_t t = (time_t)ts;
    tm local{};
    localtime_r(&t, &local);
    char text[16];
    strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// The last day's settled bets, oldest first: on paper but for three of the later ones.
json day_of_trades(double now)
{
    static const struct {
        const char* bot;
        const char* series;
        bool hourly;
        double strike;
    } bots[] = {{"BTC-15m", "KXBTC15M", false, 97000}, {"ETH-15m", "KXETH15M", false, 3300},
                {"SOL-15m", "KXSOL15M", false, 148}, {"BTC-1h", "KXBTCD", true, 97250},
                {"XRP-15m", "KXXRP15M", false, 2.1}, {"ETH-1h", "KXETHD", true, 3325}};
    json trades = json::array();
    for (int i = 0; i < 24; i++) {
        const auto& b = bots[i % 6];
        // Settled 40 s after a close on the quarter hour or the hour.
        double period = b.hourly ? 3600 : 900;
        double close = std::floor((now - 86400 + 3500 * i + 600) / period) * period;
        double ts = close + 40;
        int count = 2 + i % 4;
        double price = 0.86 + 0.01 * (i * 5 % 9);
        double fee = std::ceil(0.07 * count * price * (1 - price) * 100 - 1e-9) / 100;
        bool won = i % 7 != 3;
        bool stop = !won && i % 2 == 0;
        double pnl = won ? count * (1 - price) - fee : stop ? -count * 0.2 - fee : -count * price - fee;
        trades.push_back(json{{"bot", b.bot}, {"ticker", ticker(b.series, close, b.hourly, b.strike)},
                              {"side", i % 3 ? "yes" : "no"}, {"result", won ? "WIN" : stop ? "STOP" : "LOSS"},
                              {"day", local_date(ts)}, {"count", count}, {"price", price}, {"fee", fee},
                              {"pnl", std::round(pnl * 100) / 100}, {"ts", ts}, {"live", i == 13 || i == 18 || i == 21}});
    }
    return trades;
}

// Seven days of BTC-15m market history for the 7-day test: a window every hour at 5 minutes
// left, 86c to 92c, about one in twenty lost.
std::string seven_days()
{
    std::string text = "VLTT1 " + std::to_string((long long)now_seconds()) + "\nM BTC-15m\n";
    double start = std::floor(now_seconds() / 86400) * 86400 - 7 * 86400;
    for (int day = 0; day < 7; day++)
        for (int hour = 0; hour < 24; hour++) {
            int n = day * 24 + hour;
            double window = start + day * 86400 + hour * 3600;
            double price = 0.86 + 0.01 * (n * 5 % 7);
            bool won = n * 37 % 100 >= 3 + day;
            char row[160];
            snprintf(row, sizeof row, "%.0f,%.0f,5,1,%.2f,%.2f,%.1f,1,%d,1\n", window, window + 600, price,
                     price + 0.01, 2.0 + (hour % 5) * 0.4, won ? 1 : 0);
            text += row;
        }
    return text;
}

// The pointer off every control, so that none shows its hovered colour.
void park(XConnection& x, const std::string& display, XWindow w, int height)
{
    Point o = x.origin(w);
    move_pointer(display, {o.x + 115, o.y + height - 60});
}

// The Bots page's tiles, in the order they are listed.
std::vector<Box> tiles(const Image& img)
{
    return find_blobs(img, panel, 150, 260, 170, 195, 240, 190, img.width, img.height);
}

}  // namespace

TEST(Window, ReadmePictures)
{
    FakeCoinbase coinbase;
    coin(coinbase, "BTC-USD", 97250);
    coin(coinbase, "ETH-USD", 3310);
    coin(coinbase, "SOL-USD", 148.6);

    // Kalshi (markets and account) and the maker's server on one loopback host.
    FakeKalshi kalshi;
    FakeHttpServer http;
    set_public_key(kalshi.exchange, rsa2048_key().public_pem);
    kalshi.exchange.balance_cents = 25137;
    kalshi.add_routes(http.server);
    std::string week = seven_days();
    http.server.Get("/v1/btdata", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(week, "text/plain");
    });
    http.start();

    // Six minutes to the close: BTC far above its line at 90c buys, ETH costs more than the
    // rules pay, SOL stands too close to its line.
    double close = std::floor(now_seconds() / 60) * 60 + 6 * 60;
    kalshi.markets.set_market(market("KXBTC15M", close, 96250, 0.89, 0.90));
    kalshi.markets.set_market(market("KXETH15M", close, 3290, 0.96, 0.97));
    kalshi.markets.set_market(market("KXSOL15M", close, 148.5, 0.61, 0.62));

    Installation inst;
    inst.settings({{"address", http.url()}, {"coinbase_address", coinbase.url()}});
    inst.kalshi_key(kalshi.exchange.key_id, rsa2048_key().pkcs8);
    double now = now_seconds();
    json bots = {{"BTC-15m", {{"on", true}}}, {"ETH-15m", {{"on", true}}}, {"SOL-15m", {{"on", true}}}};
    inst.write_state(json{{"bots", bots}, {"paper_cash", 104.37}, {"trades", day_of_trades(now)}});

    const int width = 1360, height = 880, tall = 1420;
    Xvfb xvfb(width, tall + 50);
    XConnection x(xvfb.display);
    ProgramGuard program{inst.start(xvfb.display)};
    XWindow w = wait_for_first_frame(x, program.pid);
    ASSERT_TRUE(w) << inst.log();

    // Bots: the Kalshi balance read, then each bot's market: the tiles' safety bars filled,
    // in gold for the bet BTC-15m opened, in amber for the two that wait.
    ASSERT_TRUE(poll_until([&] { return !kalshi_requests_to(kalshi.exchange, "/trade-api/v2/portfolio/balance").empty(); },
                           step_ms))
        << inst.log();
    auto bar_filled = [](const Image& i, const Box& t, Rgb c) {
        return has_color_near(i, c, 4, t.x0, t.y0 + 120, t.x1, t.y0 + 160);
    };
    auto following = [&](const Image& i) {
        std::vector<Box> t = tiles(i);
        return t.size() >= 3 && bar_filled(i, t[0], gold) && bar_filled(i, t[1], amber) && bar_filled(i, t[2], amber);
    };
    park(x, xvfb.display, w, height);
    Image img = wait_for_image(x, w, following, 3 * step_ms);
    ASSERT_TRUE(following(img)) << "the bots do not follow their markets: " << inst.log();
    ASSERT_TRUE(img.save_png(screenshot_path("readme/bots")));

    // History. The pointer leaves a control only once its click has shown: the window reads the
    // pointer once a frame, and a move right after the click could carry the click along.
    Box bots_row = selected_sidebar_row(img);
    ASSERT_TRUE(bots_row.found());
    auto table = [](const Image& i) { return find_blob(i, panel, 800, 1100, 25, 50, 240, 200, i.width, 400).found(); };
    auto history = [&](const Image& i) { return table(i) && selected_sidebar_row(i).y0 > bots_row.y1; };
    ASSERT_TRUE(click_until(x, xvfb.display, w, sidebar_row(bots_row, row_history), history)) << "no History table";
    park(x, xvfb.display, w, height);
    img = wait_for_image(x, w, [&](const Image& i) { return history(i) && selected_sidebar_row(i).found(); });
    ASSERT_TRUE(img.save_png(screenshot_path("readme/history")));

    // Rules through the Bots page's "Edit rules" for the selected BTC-15m, in a window tall
    // enough for the whole page, then its 7-day test.
    auto bots_page = [&](const Image& i) { return selected_sidebar_row(i).y0 == bots_row.y0; };
    ASSERT_TRUE(click_until(x, xvfb.display, w, bots_row.center(), bots_page));
    img = x.capture(w);
    Box edit = find_blob(img, card, 100, 125, 34, 40, 240, 600, img.width, img.height);
    ASSERT_TRUE(edit.found()) << "no Edit rules button";
    auto rules_page = [&](const Image& i) { return selected_sidebar_row(i).y0 > bots_row.y1; };
    ASSERT_TRUE(click_until(x, xvfb.display, w, edit.center(), rules_page)) << "Edit rules did not open the Rules page";
    park(x, xvfb.display, w, height);
    x.resize(w, width, tall);
    auto test_button = [](const Image& i) { return find_blob(i, accent, 226, 320, 34, 42, 240, 190, 1000, i.height); };
    img = wait_for_image(x, w, [&](const Image& i) { return i.height == tall && i.at(115, tall - 20) == bg && test_button(i).found(); });
    ASSERT_TRUE(test_button(img).found()) << "no 7-day test button";
    auto result_card = [](const Image& i) {
        return find_blob(i, panel, 600, i.width, 190, 212, 240, 600, i.width, i.height).found();
    };
    // Started ("Testing..." is not a primary button) or already done.
    auto started = [&](const Image& i) { return !test_button(i).found() || result_card(i); };
    ASSERT_TRUE(click_until(x, xvfb.display, w, test_button(img).center(), started)) << "the 7-day test did not start";
    park(x, xvfb.display, w, tall);
    img = wait_for_image(x, w, [&](const Image& i) { return result_card(i) && test_button(i).found(); });
    ASSERT_TRUE(result_card(img)) << "no 7-day result";
    ASSERT_TRUE(img.save_png(screenshot_path("readme/rules")));

    close_and_expect_clean_exit(x, w, program.pid, inst);
}
