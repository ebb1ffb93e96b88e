// The real engine worker, with one reply of the wrong shape for one phase of the pass, against
// loopback fakes of Coinbase, Kraken, Kalshi (public market routes and the signed exchange on
// one host) and the maker's server. Whatever the reply, the pass goes on past it: a due
// position still settles, a position under its stop-loss price is still sold (unless the bad
// reply is the one the sale needs), and the state is saved.
//
// Every pass meets every phase: the BTC and EUR/USD feeds; BTC-15m on real money, which buys
// its market (E = now + 300, 5 minutes left, 90c ask); a paper and a real resting bid past
// their rest end; a real position of 2 YES at 90c whose YES bid falls to 60c under the 70c
// stop; two paper positions whose markets closed and settle YES; the balance refresh.
#include "app/engine_worker.h"
#include "common/build_settings.h"
#include "common/clock.h"
#include "common/files.h"
#include "engine/engine.h"
#include "tests/engine/end_to_end_fixture.h"
#include "tests/engine/real_money_fixture.h"
#include "tests/exchange/exchange_fixture.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_kalshi.h"
#include "tests/support/fake_maker_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <ostream>

using nlohmann::json;

namespace {

const std::string buyable = "KXBTC15M-27JAN150815-15";
const std::string falling = "KXBTC15M-27JAN150830-30";
const std::string closed = "KXBTC15M-27JAN150800-00";
const std::string closed_earlier = "KXBTC15M-27JAN150745-45";
const std::string bid_market = "KXBTC15M-27JAN150845-45";
const std::string live_bid_order = "0c0ffee0-0000-4000-8000-000000000099";
const std::string trades_path = "/trade-api/v2/markets/trades";

// Where the wrong reply comes from.
enum class Host { coinbase, kraken, kalshi, exchange };

struct WrongShape {
    const char* name;
    Host host;
    std::string route;    // decoded path; for the exchange "METHOD /raw/path"
    std::string body;     // "{close}" stands for the ISO close time of the bot's market
    bool sells;           // the falling position is still sold
    std::string line;     // logged for it; empty: nothing to check
    size_t hits = 1;      // requests of the route to wait for before the markets move
};

void PrintTo(const WrongShape& w, std::ostream* os)
{
    *os << w.name;
}

const std::string bid_line = "Skipped BTC-15m's bid check on " + bid_market + ": Kalshi's reply for it was malformed.";

const WrongShape cases[] = {
    {"coinbase_ticker", Host::coinbase, "/products/BTC-USD/ticker", R"({"price":{"usd":"100000"},"time":7})", true, ""},
    {"coinbase_candles", Host::coinbase, "/products/BTC-USD/candles", R"({"candles":[[1,2,3,4,5,6]]})", true, ""},
    {"coinbase_candle_rows", Host::coinbase, "/products/BTC-USD/candles",
     R"([["now",1,2,3,4,5],[1800000000,null,null,null,null,null],{"a":1},"row",null,[]])", true, ""},
    {"kraken_ticker", Host::kraken, "/0/public/Ticker", R"({"error":[],"result":{"ZEURZUSD":{"c":[null,"1"]}}})", true,
     ""},
    {"kraken_candles", Host::kraken, "/0/public/OHLC",
     R"({"error":[],"result":{"ZEURZUSD":{"rows":[[1800000000,"1","1","1","1"]]},"last":"x"}})", true, ""},
    {"kraken_candle_rows", Host::kraken, "/0/public/OHLC",
     R"({"error":[],"result":{"ZEURZUSD":[[1800000000,7,"1","1",null],[1800000060]],"last":7}})", true, ""},
    {"market_list", Host::kalshi, FakeKalshiMarkets::list_path, R"({"markets":{"KXBTC15M-X":{}}})", true,
     "Skipped the KXBTC15M market list: Kalshi's reply for it was malformed."},
    {"market_fields", Host::kalshi, FakeKalshiMarkets::list_path,
     R"({"markets":[{"ticker":")" + buyable + R"(","close_time":"{close}","floor_strike":[99000],"cap_strike":{},)"
         R"("yes_ask_dollars":{"v":0.9},"no_ask_dollars":[0.1],"yes_bid_dollars":true,"last_price":"x"}]})",
     true, ""},
    {"trades_not_a_list", Host::kalshi, trades_path, R"({"trades":{"t1":{}}})", true, bid_line},
    {"trades_null_taker_side", Host::kalshi, trades_path,
     R"({"trades":[{"created_time":"2027-01-15T08:00:00Z","yes_price_dollars":"0.5000","taker_side":null}]})", true,
     bid_line},
    {"trades_time_a_number", Host::kalshi, trades_path,
     R"({"trades":[{"created_time":1800000000,"yes_price_dollars":"0.5000","taker_side":"no"}]})", true, bid_line},
    {"trades_not_an_object", Host::kalshi, trades_path, "[]", true, bid_line},
    {"order_read", Host::exchange, "GET /trade-api/v2/portfolio/orders/" + live_bid_order, R"({"order":5})", true, ""},
    // The buy and the stop-loss sale alike: neither fills.
    {"order_placed", Host::exchange, "POST " + orders_path, R"({"order":{"order_id":7,"fill_count":"two"}})", false,
     ""},
    {"stop_loss_quote", Host::kalshi, FakeKalshiMarkets::market_path(falling), R"({"market":[0.60,0.66]})", false, ""},
    {"settlement", Host::kalshi, FakeKalshiMarkets::market_path(closed_earlier), R"({"market":{"result":1}})", true,
     "Skipped " + closed_earlier + ": Kalshi's reply for it was malformed."},
    // The connection test reads it too, before or after the worker's first pass.
    {"balance", Host::exchange, "GET " + balance_path, R"({"balance":[5000]})", true, "", 2},
};

struct WrongShapeEndToEnd : ::testing::TestWithParam<WrongShape> {
    TempDir dir;
    BtcFeeds feeds;
    FakeKalshi kalshi;  // before its server: the server stops first
    FakeHttpServer http;
    MakerServerNotFound maker;
    Engine e;           // last: stopped before the fakes go away
    const double now = std::floor(now_seconds());

    void SetUp() override
    {
        serve_kalshi(kalshi, http);
        {
            std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
            kalshi.exchange.pots = {{0, 500000, true}};
            kalshi.exchange.positions[falling] = 2;
        }
        write_test_file("keys/k.pem", rsa2048_key().pkcs8);
        ASSERT_TRUE(write_file_atomic("config/kalshi.json",
                                      json{{"api_key_id", "test-key-id"}, {"private_key_path", "keys/k.pem"}}.dump()));

        kalshi.markets.set_market(fake_market(buyable, "KXBTC15M", now + 300, 99000, 0, 0));
        kalshi.set_book(buyable, {{88, 10}}, {{90, 10}});
        kalshi.markets.set_market(fake_market(falling, "KXBTC15M", now + 600, 99000, 0, 0));
        kalshi.set_book(falling, {{88, 10}}, {{90, 10}});
        for (const auto& [ticker, close] : {std::pair{closed, now - 60}, std::pair{closed_earlier, now - 120}}) {
            FakeMarket m = fake_market(ticker, "KXBTC15M", close, 99000, 0, 0);
            m.status = "closed";
            kalshi.markets.set_market(m);
        }

        auto position = [](const std::string& ticker, double close_ts, double opened, bool live) {
            return json{{"bot", "BTC-15m"}, {"ticker", ticker},     {"side", "yes"},   {"count", 2},
                        {"price", live ? 0.90 : 0.91}, {"fee", 0.02}, {"close_ts", close_ts}, {"opened", opened},
                        {"live", live}, {"order_id", live ? "earlier-buy" : ""}};
        };
        json state = {
            {"bots",
             {{"BTC-15m", {{"on", false}, {"rules", {{"t0", 0.0}, {"stop_loss_on", true}}}}},
              {"EURUSD-15m", {{"on", true}}}}},
            {"open",
             {position(closed_earlier, now - 120, now - 900, false), position(closed, now - 60, now - 900, false),
              position(falling, now + 600, now - 60, true)}}};
        ASSERT_TRUE(write_file_atomic("data/bot_state.json", state.dump()));
    }

    void TearDown() override { stop_engine(e); }

    void put_wrong_reply(const WrongShape& w)
    {
        std::string body = w.body;
        size_t at = body.find("{close}");
        if (at != std::string::npos)
            body.replace(at, 7, iso_utc_text((int64_t)now + 300));
        switch (w.host) {
        case Host::coinbase:
            feeds.coinbase.log.add_reply(w.route, 200, body);
            break;
        case Host::kraken:
            feeds.kraken.log.add_reply(w.route, 200, body);
            break;
        case Host::kalshi:
            kalshi.markets.log.add_reply(w.route, 200, body);
            break;
        case Host::exchange: {
            std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
            kalshi.exchange.canned[w.route] = FakeReply{200, body};
            break;
        }
        }
    }

    size_t requests_of(const WrongShape& w)
    {
        switch (w.host) {
        case Host::coinbase:
            return feeds.coinbase.log.count(w.route);
        case Host::kraken:
            return feeds.kraken.log.count(w.route);
        case Host::kalshi:
            return kalshi.markets.log.count(w.route);
        case Host::exchange:
            break;
        }
        size_t n = 0;
        for (const FakeKalshiRequest& r : kalshi_requests(kalshi.exchange))
            n += r.method + " " + r.path == w.route;
        return n;
    }

    // Polls until the fakes have answered the route n times; false after 30 s.
    bool wait_for_requests(const WrongShape& w)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (requests_of(w) < w.hits) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Two bids of BTC-15m resting since 100 s ago, whose rest ended 40 s ago: one on paper,
    // one on the exchange under an order id the exchange does not know.
    void add_resting_bids()
    {
        RestingBid b;
        b.bot = "BTC-15m";
        b.ticker = bid_market;
        b.side = "yes";
        b.price = 0.88;
        b.count = 2;
        b.close_ts = now + 700;
        b.placed_at = now - 100;
        b.cancel_at = now - 40;  // the steady waits' defaults say the same: due a look, rest over
        std::lock_guard<std::mutex> lock(e.mutex);
        e.resting_bids.push_back(b);
        b.placed_at = now - 99;
        b.live = true;
        b.order_id = live_bid_order;
        e.resting_bids.push_back(b);
    }

    static bool has_trade(const std::vector<Trade>& trades, const std::string& ticker, const std::string& result)
    {
        return std::any_of(trades.begin(), trades.end(),
                           [&](const Trade& t) { return t.ticker == ticker && t.result == result; });
    }
};

TEST_P(WrongShapeEndToEnd, ThePassStillSellsSettlesAndSaves)
{
    const WrongShape& w = GetParam();
    put_wrong_reply(w);
    start_engine(e);
    e.test_connection();
    ASSERT_EQ(e.set_real_money("BTC-15m", true), "");
    add_resting_bids();
    ASSERT_TRUE(wait_for_requests(w));

    // Now the markets move: both closed markets settle YES, and the falling market's YES bid
    // drops to 60c, under the 70c stop.
    kalshi.markets.set_result(closed, "yes");
    kalshi.markets.set_result(closed_earlier, "yes");
    kalshi.set_book(falling, {{60, 10}}, {{66, 10}});
    // The paper bid, past its rest end, has ended too, whatever its trades list said.
    auto paper_bid = [](const RestingBid& b) { return !b.live; };
    ASSERT_TRUE(wait_until(e,
                           [&] {
                               return has_trade(e.trades, closed, "WIN") &&
                                      (!w.sells || has_trade(e.trades, falling, "STOP")) &&
                                      std::none_of(e.resting_bids.begin(), e.resting_bids.end(), paper_bid) && !e.dirty;
                           },
                           60));
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        // 2 x 1.00 - 2 x 0.91 - 0.02.
        EXPECT_TRUE(logged(e, "BTC-15m: paper WIN " + closed + " +0.16"));
        if (w.sells) {
            // Sold into the 60c bid: fee 2 x 0.07 x 0.60 x 0.40 = 3.36 cents, rounded up to
            // 0.04; pnl 1.20 - 1.80 - 0.02 - 0.04 = -0.66.
            EXPECT_TRUE(logged(e, "BTC-15m: REAL STOP-LOSS sold 2 YES @ 60c (bid under 70c) pnl -0.66 on " + falling));
        }
        if (!w.line.empty()) {
            EXPECT_TRUE(logged(e, w.line)) << w.line;
        }
    }
    json saved = json::parse(read_file("data/bot_state.json"));
    std::vector<std::string> kept;
    for (const json& t : saved["trades"])
        kept.push_back(t["ticker"].get<std::string>() + " " + t["result"].get<std::string>());
    EXPECT_NE(std::find(kept.begin(), kept.end(), closed + " WIN"), kept.end());
    if (w.sells) {
        EXPECT_NE(std::find(kept.begin(), kept.end(), falling + " STOP"), kept.end());
    }
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, WrongShapeEndToEnd, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<WrongShape>& info) { return std::string(info.param.name); });

}  // namespace
