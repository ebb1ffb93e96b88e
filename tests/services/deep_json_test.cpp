// Every reader of JSON from outside the program, given a document nested 100,000 deep (a few
// hundred kilobytes, well under every reply limit) and one nested exactly as deep as is read:
// the deep one fails as that reader's unreadable reply or file fails, without a crash, and
// the one at the limit reads as usual.
#include "common/build_settings.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/outside_json.h"
#include "engine/engine.h"
#include "engine/price_feeds.h"
#include "engine/state_file.h"
#include "engine/trading_tick.h"
#include "services/dev_rules_pack.h"
#include "services/remote_link.h"
#include "services/remote_loop.h"
#include "services/resume_live.h"
#include "services/update_check.h"
#include "services/update_install.h"
#include "tests/engine/end_to_end_fixture.h"
#include "tests/engine/real_money_fixture.h"
#include "tests/services/engine_reads.h"
#include "tests/services/pack_layer.h"
#include "tests/support/fake_maker_server.h"
#include "tests/support/fake_relay.h"
#include "tests/support/loopback_tls.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kalshi::live;
using nlohmann::json;

namespace {

const int too_deep = 100000;
const std::string too_deep_text = "JSON nested deeper than 128 levels";
const std::string relay_key = "relay-key-0123456789";
const std::string token = "0123456789abcdef0123456789abcdef-token";
const std::string ticker = "KXBTC15M-27JAN150815-15";
const std::string order_id = "5f1c2e7a-0000-4000-8000-000000000001";

std::string nested(int levels)
{
    return std::string(levels, '[') + std::string(levels, ']');
}

// The object's text with a member "pad" of arrays that bring the document to `depth` levels,
// the object being the level-th of them. Made as text: a value that deep cannot be dumped.
std::string with_pad(const json& object, int level, int depth)
{
    std::string rest = object.dump().substr(1);
    return "{\"pad\":" + nested(depth - level) + (rest == "}" ? "" : ",") + rest;
}

// Everything a reader may ask: Coinbase and Kraken, Kalshi's public and signed routes, the
// maker's server and the relay, with an engine in a fresh working folder.
struct Outside {
    TempDir dir;
    BtcFeeds feeds;
    FakeKalshi kalshi;  // before its server: the server stops first
    FakeHttpServer http;
    FakeMakerServer maker;
    FakeRelay relay{relay_key, token};
    Engine engine;
    std::shared_ptr<LiveClient> client;
    const std::string saved_server = server_url_setting;
    const bool saved_running = remote_running;

    Outside()
    {
        fs::create_directories("data");
        serve_kalshi(kalshi, http);
        client = client_for(rsa2048_key().pkcs8, "test-key-id", kalshi_host_url);
        server_url_setting = maker.url();
        app_engine = &engine;
        remote_link = RemoteLink{relay.url(), relay_key, token, {}, true};
        relay_ca_file = loopback_tls().ca_file;
        remote_running = true;
        std::lock_guard<std::mutex> lock(update_state.mutex);
        update_state.offered_build = 0;
        update_state.message = "earlier";
    }
    ~Outside()
    {
        server_url_setting = saved_server;
        app_engine = nullptr;
        remote_link = RemoteLink();
        relay_ca_file.clear();
        remote_running = saved_running;
    }

    Bot& bot(const std::string& name) { return *engine_bot(engine, name); }

    void canned(const std::string& route, int status, const std::string& body)
    {
        std::lock_guard<std::mutex> lock(kalshi.exchange.mutex);
        kalshi.exchange.canned[route] = {status, body};
    }
};

// The order as the exchange gives it: made, and both contracts filled.
const json filled_order = {{"order_id", order_id},
                           {"client_order_id", "vlt-1"},
                           {"status", "executed"},
                           {"fill_count_fp", "2.00"},
                           {"remaining_count_fp", "0.00"}};

// An exchange reader's error names the depth when, and only when, the reply was not read.
void expect_depth_named(const std::string& error, bool reads)
{
    EXPECT_EQ(error.find(too_deep_text) == std::string::npos, reads) << error;
}

}  // namespace

TEST(DeepJson, EveryOutsideReaderRefusesADocumentNestedTooDeepAndReadsOneAtTheLimit)
{
    const struct {
        const char* reader;
        // Serves or writes a document nested `depth` deep, runs the reader, and checks that it
        // read the document (reads) or failed as for any unreadable one.
        std::function<void(Outside& o, int depth, bool reads)> run;
    } cases[] = {
        {"market listing",
         [](Outside& o, int depth, bool reads) {
             o.bot("BTC-15m").on = true;
             json market = {{"ticker", ticker},
                            {"close_time", iso_utc_text((int64_t)now_seconds() + 300)},
                            {"floor_strike", 99000},
                            {"yes_ask_dollars", "0.9000"}};
             o.kalshi.markets.log.add_reply(FakeKalshiMarkets::list_path, 200,
                                            R"({"markets":[)" + with_pad(market, 3, depth) + "]}");
             trading_tick(o.engine);
             std::lock_guard<std::mutex> lock(o.engine.mutex);
             if (reads) {
                 EXPECT_EQ(o.bot("BTC-15m").status.status_text, "BUY 2 YES @ 90c (paper)");
                 ASSERT_EQ(o.engine.positions.size(), 1u);
                 EXPECT_EQ(o.engine.positions[0].ticker, ticker);
             } else {
                 EXPECT_EQ(o.bot("BTC-15m").status.status_text,
                           "Kalshi didn't answer - retrying (HTTP 200 reply is " + too_deep_text + ")");
                 EXPECT_TRUE(o.engine.positions.empty());
                 EXPECT_TRUE(o.engine.resting_bids.empty());
             }
         }},
        {"coin price",
         [](Outside& o, int depth, bool reads) {
             o.bot("BTC-15m").on = true;
             const Moment now = moment_now();
             o.engine.spot_price["BTC-USD"] = 100000;
             o.engine.volatility_time["BTC-USD"] = now.steady;  // no candles due
             o.feeds.coinbase.log.add_reply("/products/BTC-USD/ticker", 200, with_pad({{"price", "123.45"}}, 1, depth));
             refresh_feeds(o.engine, o.engine.bots, now);
             EXPECT_EQ(o.engine.spot_price["BTC-USD"], reads ? 123.45 : 100000);
         }},
        {"order placed",
         [](Outside& o, int depth, bool reads) {
             o.canned("POST " + orders_path, 201, R"({"order":)" + with_pad(filled_order, 2, depth) + "}");
             OrderResult r = o.client->place_order(buy_two_at_92("vlt-1"));
             EXPECT_EQ(r.ok, reads);
             EXPECT_EQ(r.outcome, reads ? OrderOutcome::done : OrderOutcome::unknown);
             EXPECT_EQ(r.order_id, reads ? order_id : "");
             EXPECT_EQ(r.filled, reads ? 2 : 0);
             expect_depth_named(r.error, reads);
         }},
        {"order refused",
         [](Outside& o, int depth, bool reads) {
             o.canned("POST " + orders_path, 400,
                      R"({"error":)" + with_pad({{"code", "insufficient_balance"}}, 2, depth) + "}");
             OrderResult r = o.client->place_order(buy_two_at_92("vlt-1"));
             // Unread, it is no more the exchange's own refusal than a proxy's page is.
             EXPECT_EQ(r.outcome, reads ? OrderOutcome::refused : OrderOutcome::unknown);
             EXPECT_FALSE(r.ok);
         }},
        {"order read",
         [](Outside& o, int depth, bool reads) {
             o.canned("GET /trade-api/v2/portfolio/orders/" + order_id, 200,
                      R"({"order":)" + with_pad(filled_order, 2, depth) + "}");
             OrderStatus s = o.client->get_order(order_id);
             EXPECT_EQ(s.ok, reads);
             EXPECT_FALSE(s.not_found);
             EXPECT_EQ(s.filled, reads ? 2 : 0);
             expect_depth_named(s.error, reads);
         }},
        {"order look-up",
         [](Outside& o, int depth, bool reads) {
             o.canned("GET " + order_list_path, 200,
                      R"({"orders":[)" + with_pad(filled_order, 3, depth) + R"(],"cursor":""})");
             OrderLookup look = o.client->find_order(ticker, now_seconds(), 0, "vlt-1");
             EXPECT_EQ(look.answered, reads);
             EXPECT_EQ(look.found, reads);
             EXPECT_EQ(look.order.order_id, reads ? order_id : "");
             expect_depth_named(look.error, reads);
         }},
        {"balance",
         [](Outside& o, int depth, bool reads) {
             o.canned("GET " + balance_path, 200, with_pad({{"balance", 5000}}, 1, depth));
             BalanceResult b = o.client->get_balance();
             EXPECT_EQ(b.ok, reads);
             EXPECT_EQ(b.total, reads ? 50 : 0);
             expect_depth_named(b.error, reads);
         }},
        {"Dev-rules pack",
         [](Outside& o, int depth, bool reads) {
             Bot& b = o.bot("BTC-15m");
             b.in_pack = true;
             b.preset_rules.lo = 0.61;
             o.maker.log.add_reply("/v1/presets", 200,
                                   R"({"bots":{"BTC-15m":)" + with_pad({{"lo", 0.5}}, 3, depth) + "}}");
             refresh_presets(o.engine, SteadyTime{1000});
             EXPECT_EQ(o.engine.next_presets_time, SteadyTime{reads ? 1000.0 + 1800 : 1000.0 + 300});  // as any failed download
             EXPECT_TRUE(b.in_pack);
             EXPECT_EQ(b.preset_rules.lo, reads ? 0.5 : 0.61);
         }},
        {"Dev-rules layer",
         [](Outside& o, int depth, bool reads) {
             std::string layer = encipher_layer(R"({"bots":{"BTC-15m":)" + with_pad({{"lo", 0.4}}, 3, depth) + "}}");
             o.maker.log.add_reply("/v1/presets", 200, json{{"bots", json::object()}, {"x", layer}}.dump());
             refresh_presets(o.engine, SteadyTime{1000});
             // A layer that cannot be read is skipped, as one that fails its check.
             EXPECT_EQ(o.engine.next_presets_time, SteadyTime{1000 + 1800});
             EXPECT_EQ(o.bot("BTC-15m").in_pack, reads);
             EXPECT_EQ(log_texts(o.engine), std::vector<std::string>{reads ? "Dev rules downloaded for 1 bots."
                                                                           : "Dev rules downloaded for 0 bots."});
         }},
        {"update manifest",
         [](Outside& o, int depth, bool reads) {
             o.maker.log.add_reply("/v1/version", 200, with_pad({{"build", 47}}, 1, depth));
             check_for_update(update_state, o.dir.path / "Veltrano");
             UpdateStatus s = update_status(update_state);
             EXPECT_EQ(s.offered_build, reads ? 47 : 0);
             EXPECT_EQ(s.message, "earlier");
             EXPECT_FALSE(s.busy);
             EXPECT_FALSE(s.ready);
         }},
        {"relay poll",
         [](Outside& o, int depth, bool reads) {
             o.bot("BTC-15m").on = o.bot("BTC-15m").live = true;
             o.relay.queue_poll(R"({"watch":true,"cmds":[)" + with_pad({{"op", "stop_all"}}, 3, depth) + "]}");
             SteadyTime last_push{500};
             EXPECT_EQ(remote_cycle(last_push, [] { return SteadyTime{1000}; }), reads);
             const std::set<std::string> live = bots_where(o.engine, &Bot::live);
             EXPECT_EQ(live, reads ? std::set<std::string>{} : std::set<std::string>{"BTC-15m"});
             if (!reads) {
                 EXPECT_EQ(last_push, SteadyTime{500});  // a failed poll pushes nothing
             }
         }},
        {"state file",
         [](Outside& o, int depth, bool reads) {
             const std::string text =
                 R"({"paper_cash":42,"bots":{"BTC-15m":)" + with_pad({{"on", true}}, 3, depth) + "}}";
             ASSERT_TRUE(write_file_atomic("data/bot_state.json", text));
             load_state(o.engine);
             EXPECT_EQ(o.engine.paper_cash, reads ? 42 : 100);
             EXPECT_EQ(o.bot("BTC-15m").on, reads);
             if (!reads) {
                 EXPECT_EQ(log_texts(o.engine), (std::vector<std::string>{
                                                    "The unreadable settings file was kept as data/bot_state.json.bad.",
                                                    "Saved settings couldn't be read - using starter rules.",
                                                }));
                 EXPECT_EQ(read_file("data/bot_state.json.bad"), text);
             }
         }},
        {"key file",
         [](Outside& o, int depth, bool reads) {
             ASSERT_TRUE(write_file_atomic("config/kalshi.json", with_pad({{"api_key_id", "key-1"}}, 1, depth)));
             load_state(o.engine);
             EXPECT_EQ(o.engine.api_key_id, reads ? "key-1" : "");
         }},
        {"phone link",
         [](Outside& o, int depth, bool reads) {
             remote_link = RemoteLink();
             const json link = {{"url", o.relay.url()}, {"key", relay_key}, {"token", token}};
             ASSERT_TRUE(write_file_atomic("data/remote.json", with_pad(link, 1, depth)));
             EXPECT_EQ(load_remote_link(), reads);
             EXPECT_EQ(remote_link.enabled, reads);
         }},
        {"real-money resume",
         [](Outside& o, int depth, bool reads) {
             ASSERT_TRUE(write_file_atomic("data/resume_live.json",
                                           with_pad({{"ts", now_seconds()}, {"on", {{"BTC-15m", true}}}}, 1, depth)));
             apply_resume_file(o.engine);
             const std::set<std::string> on = bots_where(o.engine, &Bot::on);
             EXPECT_EQ(on, reads ? std::set<std::string>{"BTC-15m"} : std::set<std::string>{});
         }},
        {"update notes",
         [](Outside&, int depth, bool reads) {
             ASSERT_TRUE(write_file_atomic("data/update_notes.json",
                                           with_pad({{"build", 49}, {"notes", "Faster start"}}, 1, depth)));
             EXPECT_EQ(take_update_notes(49), reads ? "Faster start" : "");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reader);
        for (int depth : {too_deep, outside_json_max_depth}) {
            SCOPED_TRACE(depth);
            Outside o;
            c.run(o, depth, depth <= outside_json_max_depth);
        }
    }
}
