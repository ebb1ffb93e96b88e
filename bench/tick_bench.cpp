// One trading pass with the network replaced by replies held in memory: the same phases as
// trading_tick, each fed the JSON text its request would have returned, parsed in the loop.
// 17 bots on, 120 one-minute candles per feed, 50 open positions (40 watched by the
// stop-loss, 10 waiting for their result) and 2000 settled trades; in the Dev-rules case every
// bot follows a preset with resting bids and 20 paper bids wait for sellers, each looked at
// against a public trades list of 10 trades (about 30 s of a busy market). The price-feed
// refresh is left out: it is all requests, and its candles come in at most once a minute per
// feed. Each benchmark runs in a scratch folder and checks after its loop whether the pass
// saved, as its name says.
#include "common/clock.h"
#include "engine/bets.h"
#include "engine/buys.h"
#include "engine/dev_rules_entry.h"
#include "engine/market_discovery.h"
#include "engine/resting_bids.h"
#include "engine/settlement.h"
#include "engine/stop_loss.h"
#include "engine/trading_tick.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const double now = 1800000000.0;
const Moment pass_time{now, SteadyTime{now}};  // the steady clock reads the same number
const std::string today = "2027-01-15";

std::string iso(double t)
{
    return iso_utc_text((int64_t)t);
}

std::string dollars(double v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.4f", v);
    return buf;
}

// A market as the exchange lists it.
json market(const std::string& ticker, double close_ts, double strike, double yes_bid, double yes_ask,
            const std::string& result = "")
{
    return {{"ticker", ticker},
            {"event_ticker", ticker.substr(0, ticker.rfind('-'))},
            {"status", result.empty() ? "open" : "settled"},
            {"close_time", iso(close_ts)},
            {"floor_strike", strike},
            {"yes_bid", std::lround(yes_bid * 100)},
            {"yes_ask", std::lround(yes_ask * 100)},
            {"yes_bid_dollars", dollars(yes_bid)},
            {"yes_ask_dollars", dollars(yes_ask)},
            {"no_bid_dollars", dollars(1 - yes_ask)},
            {"no_ask_dollars", dollars(1 - yes_bid)},
            {"last_price_dollars", dollars(yes_bid)},
            {"volume", 12345},
            {"open_interest", 2345},
            {"result", result}};
}

struct Scene {
    Engine e;
    std::string discovery_reply;                     // open markets of the due bot's series
    std::string due_bot = "BTC-1h";
    std::map<std::string, std::string> quote_replies;   // stop-loss quotes by ticker
    std::map<std::string, std::string> result_replies;  // settlement by ticker
    std::map<std::string, std::string> trades_replies;  // resting-bid checks by ticker

    explicit Scene(int strikes, bool dev_rules = false)
    {
        for (Bot& b : e.bots) {
            b.on = true;
            b.rules.mom = true;
            b.next_check = pass_time.steady + 1000;  // only the due bot is evaluated in full
            b.status.name = b.name;
            b.status.status_text = "waiting: buys with 2-8 min left (9.3 now)";
            e.spot_price[b.price_source] = 100000;
            e.volatility[b.price_source] = 0.001;
            auto& candles = e.candles[b.price_source];
            int64_t minute = (int64_t)now / 60 * 60;
            for (int i = 0; i < 120; i++)
                candles[minute - 60 * i] = Candle{99000.0 + i, 99000.0 + i};
        }
        for (int i = 0; i < 2000; i++) {
            Trade t;
            t.bot = e.bots[i % 17].name;
            t.ticker = e.bots[i % 17].series_ticker + "-27JAN14" + std::to_string(1000 + i);
            t.side = i % 2 ? "yes" : "no";
            t.result = i % 5 ? "WIN" : "LOSS";
            t.day = i < 1950 ? "2027-01-14" : today;
            t.count = 2;
            t.price = 0.91;
            t.fee = 0.02;
            t.pnl = i % 5 ? 0.16 : -1.84;
            t.ts = now - 86400 + i * 40;
            t.live = i % 3 == 0;
            e.trades.push_back(t);
        }
        // 40 positions on the 15-minute bots, watched by the stop-loss, each on its own market;
        // 10 whose markets closed a minute ago and have no result yet.
        for (int i = 0; i < 50; i++) {
            const Bot& b = e.bots[i % 11];
            Position p;
            p.bot = b.name;
            p.ticker = b.series_ticker + "-27JAN15" + std::to_string(800 + i) + "-00";
            p.side = i % 2 ? "yes" : "no";
            p.count = 2;
            p.price = 0.91;
            p.fee = 0.02;
            stamp_opened(p, Moment{now - 120, pass_time.steady - 120});
            p.close_ts = i < 40 ? now + 300 : now - 60;
            e.positions.push_back(p);
            // Each watched side still bids 90c, well above its 70c stop line (the market's
            // quotes are the YES book's: a NO position's bid is 1 - the YES ask).
            double yes_bid = p.side == "yes" ? 0.90 : 0.08;
            if (i < 40)
                quote_replies[p.ticker] =
                    json{{"market", market(p.ticker, p.close_ts, 99000, yes_bid, yes_bid + 0.02)}}.dump();
            else
                result_replies[p.ticker] = json{{"market", market(p.ticker, p.close_ts, 99000, 0.99, 1.0)}}.dump();
        }
        // The hourly bot's series: one hour of strikes 250 apart around the price.
        json markets = json::array();
        double close = now + 600;
        for (int i = 0; i < strikes; i++) {
            double strike = 100000 + 250 * (i - strikes / 2);
            double p = 1 / (1 + std::exp((strike - 100000) / 500));
            markets.push_back(market("KXBTCD-27JAN1509-T" + std::to_string((int)strike - 0.01), close, strike - 0.01,
                                     std::max(p - 0.02, 0.01), std::min(p + 0.02, 0.99)));
        }
        discovery_reply = json{{"markets", markets}, {"cursor", ""}}.dump();
        if (dev_rules)
            follow_dev_rules();
    }

    // Every bot on a preset with resting bids in minute-mark mode, and 20 paper bids (one of
    // them the due bot's) due a look, none of which a trade fills.
    void follow_dev_rules()
    {
        for (Bot& b : e.bots) {
            b.use_preset = true;
            b.in_pack = true;
            Rules& p = b.preset_rules;
            p.r = true;
            p.lo = 0.80, p.hi = 0.99, p.t0 = 0, p.t1 = 20, p.vp = 1.5, p.sb = 1, p.bl = true, p.zsize = true;
            e.history_ratio[b.price_source] = 1.1;
        }
        for (int i = 0; i < 20; i++) {
            const Bot& b = i == 0 ? *engine_bot(e, due_bot) : e.bots[i % 17];
            RestingBid r;
            r.bot = b.name;
            r.ticker = b.series_ticker + "-27JAN15" + std::to_string(900 + i) + "-00";
            r.side = "yes";
            r.price = 0.90;
            r.count = 2;
            r.close_ts = now + 400;
            stamp_bid_placed(r, Moment{now - 20 - i, pass_time.steady - 20 - i}, 60);
            r.checked_at = pass_time.steady - 10;
            r.hourly = b.hourly;
            e.resting_bids.push_back(r);
            json trades = json::array();
            for (int k = 0; k < 10; k++)
                trades.push_back({{"trade_id", "t" + std::to_string(k)},
                                  {"ticker", r.ticker},
                                  {"created_time", iso(r.placed_at + k)},
                                  {"yes_price", 91},
                                  {"no_price", 9},
                                  {"yes_price_dollars", "0.9100"},
                                  {"no_price_dollars", "0.0900"},
                                  {"count", 3},
                                  {"taker_side", k % 2 ? "yes" : "no"}});
            trades_replies[r.ticker] = json{{"trades", trades}, {"cursor", ""}}.dump();
        }
    }
};

// The pass, as trading_tick runs it, with each request's reply taken from memory.
void pass(Scene& s)
{
    TickPass p;
    p.now = pass_time;
    p.today = today;
    snapshot_bots(s.e, p);
    evaluate_bots(s.e, p);
    const Bot& due = *std::find_if(p.bots.begin(), p.bots.end(), [&](const Bot& b) { return b.name == s.due_bot; });
    BotStatus t = due.status;
    t.spot = s.e.spot_price[due.price_source];
    evaluate_markets(s.e, p, due, rules_view(due), t, json::parse(s.discovery_reply));
    execute_buys(s.e, p.now, p.client, p.buys);
    place_bids(s.e, p.now, p.client, p.bids);

    // check_resting_bids with the paper bids' trades lists from memory.
    std::vector<BidOutcome> ended;
    for (const RestingBid& b : bids_to_look_at(s.e, p.now.steady)) {
        BidOutcome o;
        o.bid = b;
        if (paper_bid_filled(b, json::parse(s.trades_replies.at(b.ticker))) == PaperBidLook::filled)
            o.filled = b.count;
        if (o.filled > 0 || p.now.steady >= b.rest_end)
            ended.push_back(o);
    }
    book_bid_outcomes(s.e, p.now, ended);

    std::vector<StopCandidate> candidates = collect_stop_candidates(s.e, p.now);
    std::map<std::string, StopQuote> quotes;
    for (const StopCandidate& c : candidates)
        if (!quotes.count(c.ticker))
            quotes[c.ticker] = read_stop_quote(json::parse(s.quote_replies.at(c.ticker)));
    act_on_stop_losses(s.e, p.now, p.today, p.client.get(), candidates, quotes);

    std::map<std::string, std::string> results;
    for (const Position& d : due_positions(s.e, p.now.wall)) {
        std::string r = market_result(json::parse(s.result_replies.at(d.ticker))).value_or("");
        if (r == "yes" || r == "no")
            results[d.ticker] = r;
    }
    book_settlements(s.e, p.now.wall, p.today, results);
    refresh_balance(s.e, p.now.steady, p.client);
    publish_statuses(s.e, p.statuses, p.today);
}

// The benchmarks' working folder, removed when the program ends: every pass runs there, so a
// save lands in (or fails on) a folder of their own, wherever the program was started.
struct ScratchFolder {
    fs::path dir;
    ScratchFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "veltrano-tick-bench-XXXXXX").string();
        dir = mkdtemp(pattern.data());
        fs::create_directories(dir / "data");
        fs::create_directories(dir / "no-data");
    }
    ~ScratchFolder()
    {
        std::error_code ec;
        fs::current_path(fs::temp_directory_path(), ec);
        fs::remove_all(dir, ec);
    }
};

const fs::path state_file = fs::path("data") / "bot_state.json";

// with_data false: a folder without data/, where every save fails.
void enter_scratch_folder(bool with_data = true)
{
    static ScratchFolder folder;
    fs::current_path(with_data ? folder.dir : folder.dir / "no-data");
    std::error_code ec;
    fs::remove(state_file, ec);  // what an earlier benchmark saved
}

// The usual pass: the due bot's rules stop it ("already bought this window"), every watched
// position stands above its stop line and none is settled, so nothing is saved.
void BM_tick_pass(benchmark::State& state)
{
    enter_scratch_folder();
    Scene s((int)state.range(0));
    engine_bot(s.e, s.due_bot)->entries["KXBTCD-27JAN1509"] = 1;
    for (auto _ : state)
        pass(s);
    if (s.e.positions.size() != 50 || s.e.trades.size() != 2000)
        state.SkipWithError("the pass changed the scene");
    else if (s.e.dirty || fs::exists(state_file))
        state.SkipWithError("the pass saved the state");
}
BENCHMARK(BM_tick_pass)->Arg(60)->Arg(200)->Unit(benchmark::kMicrosecond);

// The usual pass while the state cannot be saved (no data/ folder: a full disk, a folder
// gone): a failed save leaves the state marked, so every pass writes the whole state with its
// 2000 trades again and fails again.
void BM_tick_pass_with_failed_save(benchmark::State& state)
{
    enter_scratch_folder(false);
    Scene s(60);
    engine_bot(s.e, s.due_bot)->entries["KXBTCD-27JAN1509"] = 1;
    s.e.dirty = true;  // a change the tick has not saved yet
    for (auto _ : state)
        pass(s);
    if (s.e.positions.size() != 50 || s.e.trades.size() != 2000)
        state.SkipWithError("the pass changed the scene");
    else if (!s.e.dirty || !s.e.save_failing || fs::exists(state_file))
        state.SkipWithError("the save did not fail");
}
BENCHMARK(BM_tick_pass_with_failed_save)->Unit(benchmark::kMicrosecond);

// A pass whose due bot buys on paper, so the pass ends by saving the state file.
void BM_tick_pass_with_paper_buy_and_save(benchmark::State& state)
{
    enter_scratch_folder();
    Scene s(60);
    for (auto _ : state) {
        pass(s);
        state.PauseTiming();
        if (s.e.positions.size() != 51 || s.e.dirty) {
            state.SkipWithError("the pass did not buy and save");
            break;
        }
        s.e.positions.pop_back();
        engine_bot(s.e, s.due_bot)->entries.clear();
        s.e.last_buy_time.clear();
        s.e.first_side.clear();
        s.e.paper_cash = 100;
        s.e.log.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_tick_pass_with_paper_buy_and_save)->Unit(benchmark::kMicrosecond);

// Every bot on Dev rules with resting bids; the due bot's bid rests, so it places none, and
// all 20 bids are looked at and left waiting: nothing is saved.
void BM_tick_pass_dev_rules_with_resting_bids(benchmark::State& state)
{
    enter_scratch_folder();
    Scene s(60, true);
    for (auto _ : state) {
        pass(s);
        state.PauseTiming();
        if (s.e.resting_bids.size() != 20 || s.e.positions.size() != 50 ||
            engine_bot(s.e, s.due_bot)->status.status_text != "Dev rules: bid waiting for a seller") {
            state.SkipWithError("the pass changed the scene");
            break;
        }
        for (RestingBid& b : s.e.resting_bids)
            b.checked_at = pass_time.steady - 10;
        state.ResumeTiming();
    }
    if (!state.error_occurred() && (s.e.dirty || fs::exists(state_file)))
        state.SkipWithError("the pass saved the state");
}
BENCHMARK(BM_tick_pass_dev_rules_with_resting_bids)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
