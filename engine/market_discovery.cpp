// [SECTION] Evaluation loop
// [SECTION] Market request
// [SECTION] Markets of a reply
// [SECTION] Next check
// [SECTION] Strike and side
#include "engine/market_discovery.h"

#include "common/build_settings.h"
#include "common/fnv1a.h"
#include "common/http_get.h"
#include "common/json_number.h"
#include "common/clock.h"
#include "engine/bets.h"
#include "engine/dev_rules_entry.h"
#include "engine/entry_test.h"
#include "engine/kalshi_backoff.h"
#include "engine/malformed_reply.h"
#include "engine/pending_orders.h"
#include "engine/price_feeds.h"

#include <algorithm>
#include <cmath>

using nlohmann::json;

// Runs the evaluation phase of a pass: evaluate_bots walks the bots from a rotating start,
// evaluate_bot decides whether a bot is due, discover_market makes the pass's single market
// request, and evaluate_markets reads the reply, schedules the bot's next check and hands the
// chosen market to the dev or user entry test. Each bot's next_check, the engine's
// last_discovery_time, backoff_seconds and round_robin_index are the state shared between passes,
// and next_check is only written under Engine::mutex through put_off_check. Exactly one status per
// bot is appended to the pass, whichever way its evaluation ends.
static const char* const slow_down_text = "Kalshi asked us to slow down - resuming in a few seconds";

// A bot that found no open market asks again after this long rather than on every pass, where
// it would take the pass's one market request from the bots that have one. A new window opens
// at most every 15 minutes, so 30 s finds it soon enough.
static const double no_market_recheck_seconds = 30;

// An unknown source reads as 0, which evaluate_bot treats as having no price yet.
static double feed_value(const std::map<std::string, double>& feed, const std::string& source)
{
    auto it = feed.find(source);
    return it == feed.end() ? 0.0 : it->second;
}

static void discover_market(Engine& engine, TickPass& pass, const Bot& bot, const Rules& view, BotStatus t);

// Puts the engine bot's next market check `seconds` after `from`. Caller holds Engine::mutex.
static void put_off_check(Engine& engine, const std::string& name, SteadyTime from, double seconds)
{
    // The bot is looked up by name in the engine; when none has that name, nothing changes.
    if (Bot* b = engine_bot(engine, name))
        b->next_check = from + seconds;
}

// =====================================================================================
// [SECTION] Evaluation loop
// =====================================================================================

// The status an evaluation starts from: the last one, without its market.
static BotStatus fresh_status(const Bot& bot)
{
    // minutes_left of -1 marks that no market is known for this status.
    BotStatus t = status_from_bot(bot);
    t.market_ticker.clear();
    t.side.clear();
    t.ask = 0;
    t.z = 0;
    t.strike = 0;
    t.minutes_left = -1.0;
    return t;
}

static void evaluate_bot(Engine& engine, TickPass& pass, const Bot& bot)
{
    BotStatus t = fresh_status(bot);

    const Rules view = rules_view(bot);

    if (!bot.on) {
        t.status_text = "off";
        pass.statuses.push_back(std::move(t));
        return;
    }
    // Tested before the due check, so during a backoff every bot that is on shows the slow-down
    // text, not its old status.
    if (backoff_in_force(engine, pass.now.steady)) {
        t.status_text = slow_down_text;
        pass.statuses.push_back(std::move(t));
        return;
    }
    // Not due: the bot keeps its last status word for word.
    if (pass.now.steady < bot.next_check || pass.discoveries >= 1 ||
        pass.now.steady - engine.last_discovery_time < 0.45) {
        // A bot is not due when its next_check lies ahead, when this pass has already made its
        // request, or when any request was made less than 0.45 s ago.
        pass.statuses.push_back(bot.status);
        return;
    }
    double spot = feed_value(engine.spot_price, bot.price_source);
    double vol = feed_value(engine.volatility, bot.price_source);
    t.spot = spot;
    // A missing feed entry lands here too, because feed_value gives 0 for it.
    if (spot <= 0 || vol <= 0) {
        t.status_text = "waiting for prices";
        pass.statuses.push_back(std::move(t));
        return;
    }
    discover_market(engine, pass, bot, view, std::move(t));
}

// A bot whose evaluation ended in an exception counts as one whose market request failed:
// it queues nothing, shows the retry text and asks again in 3 s; the other bots go on.
static void evaluation_failed(Engine& engine, TickPass& pass, const Bot& bot, size_t statuses, size_t buys,
                              size_t bids, const std::exception& error)
{
    // Called with no lock held; log_failed_once takes Engine::mutex itself.
    log_failed_once(engine, bot.name + "'s market check", error);
    // Trims everything the failed evaluation appended after the sizes taken before it, so no
    // half-made status, buy or bid remains and exactly one status follows.
    pass.statuses.resize(statuses);
    pass.buys.resize(buys);
    pass.bids.resize(bids);
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        put_off_check(engine, bot.name, pass.now.steady, 3);
    }
    BotStatus t = fresh_status(bot);
    t.status_text = "Kalshi didn't answer - retrying (malformed reply)";
    pass.statuses.push_back(std::move(t));
}

void evaluate_bots(Engine& engine, TickPass& pass)
{
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        // Copied once under the lock so the rest of the pass reads them from the pass.
        pass.paper_cash = engine.paper_cash;
        pass.real_cash = engine.real_cash;
        pass.hours = engine.hours;
    }
    pass.in_hours = in_trading_hours(pass.hours, pass.now.wall);
    pass.discoveries = 0;

    size_t n = pass.bots.size();
    // The first bot in line moves one place each pass: with n = 3 and round_robin_index 2, start
    // is 0, and the next pass starts at 1. Together with one request per pass this gives each due
    // bot a turn. With no bots, start is 0 and the loop does not run.
    size_t start = n ? (engine.round_robin_index + 1) % n : 0;
    engine.round_robin_index = start;
    for (size_t k = 0; k < n; k++) {
        const Bot& bot = pass.bots[(start + k) % n];
        // Sizes before this bot's evaluation, used by evaluation_failed to undo its partial work.
        size_t statuses = pass.statuses.size(), buys = pass.buys.size(), bids = pass.bids.size();
        try {
            evaluate_bot(engine, pass, bot);
        } catch (const std::exception& error) {
            evaluation_failed(engine, pass, bot, statuses, buys, bids, error);
        }
    }
}

// =====================================================================================
// [SECTION] Market request
// =====================================================================================

static void discover_market(Engine& engine, TickPass& pass, const Bot& bot, const Rules& view, BotStatus t)
{
    // Counted before the request, so even a failed request uses up the pass's slot and spaces the
    // next one by 0.45 s.
    pass.discoveries += 1;
    engine.last_discovery_time = pass.now.steady;

    // Limits the listing to markets closing within 3700 s (hourly) or 1000 s from now, e.g. now
    // 1,000,000 gives 1,003,700 for an hourly bot.
    long long max_close_ts = (long long)(pass.now.wall + (bot.hourly ? 3700 : 1000));
    std::string url = kalshi_base_url + "/markets?series_ticker=" + bot.series_ticker +
                      "&status=open&limit=200&max_close_ts=" + std::to_string(max_close_ts);
    json reply;
    if (!http_get_json(url, reply)) {
        std::lock_guard<std::mutex> lock(engine.mutex);
        // A 429 starts the backoff, and the bot waits until 0.5 s past rate_limited_until as read
        // after start_backoff; any other failure retries in 3 s.
        if (last_http_status == 429) {
            start_backoff(engine, pass.now.steady, true);
            put_off_check(engine, bot.name, engine.rate_limited_until, 0.5);
            t.status_text = slow_down_text;
        } else {
            put_off_check(engine, bot.name, pass.now.steady, 3);
            t.status_text = "Kalshi didn't answer - retrying (" + last_http_error + ")";
        }
        pass.statuses.push_back(std::move(t));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        // Any reply that came back resets backoff_seconds to 5.0.
        engine.backoff_seconds = 5.0;
    }
    evaluate_markets(engine, pass, bot, view, std::move(t), reply);
}

// =====================================================================================
// [SECTION] Markets of a reply
// =====================================================================================

// A member that must be a text; empty when absent or of another type.
static std::string text_member(const json& object, const char* key)
{
    // Guards find, which is only meaningful on an object.
    if (!object.is_object())
        return std::string();
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<double> market_close_times(const json& markets)
{
    std::vector<double> closes;
    closes.reserve(markets.size());
    // An absent or non-text close_time is parsed as an empty string. closes stays index-aligned
    // with markets, which near_three_strikes and choose_market rely on.
    for (const json& m : markets)
        closes.push_back(parse_iso_utc(text_member(m, "close_time")));
    return closes;
}

bool well_formed_market(const json& market)
{
    if (!market.is_object())
        return false;
    auto ticker = market.find("ticker");
    // An empty text ticker is refused as well as a missing or non-text one.
    if (ticker == market.end() || !ticker->is_string() || ticker->get_ref<const std::string&>().empty())
        return false;
    auto close = market.find("close_time");
    // A market without close_time is kept; a close_time of another type is not.
    return close == market.end() || close->is_string();
}

// The well-formed markets of a listing; the others are logged once each and left out.
static json usable_markets(Engine& engine, const Bot& bot, const json& markets)
{
    json usable = json::array();
    for (const json& m : markets) {
        if (well_formed_market(m)) {
            usable.push_back(m);
            continue;
        }
        std::string ticker = text_member(m, "ticker");
        // Deduplicated by ticker, or by the series text when the ticker is unreadable, so each
        // such market is logged once.
        log_malformed_once(engine, ticker.empty() ? "a " + bot.series_ticker + " market without a ticker" : ticker);
    }
    return usable;
}

double earliest_close(const std::vector<double>& closes, double now)
{
    // 1e18 is the "none" value that evaluate_markets tests against 1e17. Only closes strictly
    // after now count, so a 0 close never does: closes {0, 1900, 1300} with now 1000 give 1300.
    double e = 1e18;
    for (double c : closes)
        if (c > now && c < e)
            e = c;
    return e;
}

void evaluate_markets(Engine& engine, TickPass& pass, const Bot& bot, const Rules& view, BotStatus t,
                      const json& reply)
{
    // A reply that is not an object, or has no "markets" member, leaves this list empty and ends
    // in "no open market right now".
    json usable = json::array();
    const json* markets = &usable;
    if (reply.is_object()) {
        auto it = reply.find("markets");
        if (it != reply.end() && !it->is_array()) {
            // Asked again soon, like a request that failed.
            log_malformed_once(engine, "the " + bot.series_ticker + " market list");
            {
                std::lock_guard<std::mutex> lock(engine.mutex);
                put_off_check(engine, bot.name, pass.now.steady, 3);
            }
            t.status_text = "Kalshi didn't answer - retrying (malformed market list)";
            pass.statuses.push_back(std::move(t));
            return;
        }
        if (it != reply.end())
            usable = usable_markets(engine, bot, *it);
    }
    std::vector<double> closes = market_close_times(*markets);
    double close_ts = earliest_close(closes, pass.now.wall);
    if (close_ts > 1e17) {
        {
            std::lock_guard<std::mutex> lock(engine.mutex);
            put_off_check(engine, bot.name, pass.now.steady, no_market_recheck_seconds);
        }
        t.status_text = "no open market right now";
        pass.statuses.push_back(std::move(t));
        return;
    }
    // Minutes left, e.g. a close 450 s away gives 7.5.
    double m = (close_ts - pass.now.wall) / 60;
    t.minutes_left = m;
    // Scheduled before pricing, so every later early return below still leaves the bot a next
    // check.
    double delay = next_check_delay(bot.name, bot.hourly, view, m, close_ts - pass.now.wall);
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        put_off_check(engine, bot.name, pass.now.steady, delay);
    }

    double spot = t.spot;
    // spot comes from t as read in evaluate_bot; vol is read from the feed again.
    double vol = feed_value(engine.volatility, bot.price_source);

    std::vector<double> near3;
    if (bot.hourly && view.near3) {
        double open = 0;
        auto it = engine.candles.find(bot.price_source);
        if (it != engine.candles.end())
            open = candle_price_at(it->second, (int64_t)(close_ts - 3600), true);
        if (open <= 0) {
            t.status_text = "waiting: no coin price for the hour's open yet";
            pass.statuses.push_back(std::move(t));
            return;
        }
        // When no plain strike closes at close_ts, near3 is empty and choose_market applies no
        // strike limit.
        near3 = near_three_strikes(*markets, closes, close_ts, open);
    }

    MarketChoice c = choose_market(*markets, closes, close_ts, spot, vol, m, view, bot.hourly, near3);
    if (!c.found) {
        t.status_text = "no prices yet";
        pass.statuses.push_back(std::move(t));
        return;
    }
    t.market_ticker = c.ticker;
    t.z = c.z;
    t.ask = c.ask;
    t.strike = c.strike;
    t.side = c.side;
    // Nothing more in a window where an order of the bot awaits the exchange's word: it may
    // have filled.
    if (const PendingOrder* o = pending_order_in_window(pass.pending, bot.name, window_key(c.ticker, bot.hourly),
                                                        bot.hourly)) {
        // The bot's status shows the pending order, and no new entry is tried in that window.
        t.status_text = pending_order_status(*o);
        pass.statuses.push_back(std::move(t));
        return;
    }
    // view.r selects the dev rules entry test; otherwise the user rules one. t is appended only
    // after the test has run.
    if (view.r)
        dev_rules_entry(engine, pass, bot, view, t, c, close_ts, m);
    else
        user_rules_entry(engine, pass, bot, view, t, c, close_ts, m);
    pass.statuses.push_back(std::move(t));
}

// =====================================================================================
// [SECTION] Next check
// =====================================================================================

double check_jitter(const std::string& name)
{
    // fnv1a_64(name) % 100 lies in 0..99, giving 0.85 up to 0.85 + 0.297: a remainder of 50 gives
    // exactly 1.0. The jitter is fixed per name, so the same bot always keeps the same spacing.
    return 0.85 + (double)(fnv1a_64(name) % 100) * 0.3 / 100;
}

double next_check_delay(const std::string& name, bool hourly, const Rules& view, double minutes_left,
                        double seconds_left)
{
    // The rules' window t0..t1 in minutes, widened by 1.5 minutes on each side.
    bool in_window = view.t0 - 1.5 <= minutes_left && minutes_left <= view.t1 + 1.5;
    bool near_close = minutes_left <= 1.2;
    // Checks come every 10 s (hourly) or 8 s near the window or the close, and every 40 s or 22 s
    // otherwise, all before jitter.
    double base = (in_window || near_close) ? (hourly ? 10 : 8) : (hourly ? 40 : 22);
    double delay = base * check_jitter(name);
    if (view.vp > 0 && in_window) {
        // Look again 2 s before the time left reaches its next whole minute.
        double s = seconds_left;
        // For s = 200, floor(197.5 / 60) = 3, so the target is 182 s left and a = 18. For s = 183,
        // a = 1. For s = 182, the 2.5 moves the target to 122 s, giving a = 60 rather than 0.
        double a = s - (std::floor((s - 2.5) / 60) * 60 + 2);
        a = std::max(a, 0.5);
        delay = std::min(a, delay);
    }
    return delay;
}

// =====================================================================================
// [SECTION] Strike and side
// =====================================================================================

static bool has_cap_strike(const json& market)
{
    auto it = market.find("cap_strike");
    // A null cap_strike counts as absent.
    return it != market.end() && !it->is_null();
}

std::vector<double> near_three_strikes(const json& markets, const std::vector<double>& closes, double close_ts,
                                       double open)
{
    std::vector<double> strikes;
    for (size_t i = 0; i < markets.size(); i++) {
        const json& m = markets[i];
        // Only markets closing within 1 s of close_ts and without a cap strike are considered.
        if (std::fabs(closes[i] - close_ts) > 1 || has_cap_strike(m))
            continue;
        double strike = json_double(m, "floor_strike");
        if (strike > 0)
            strikes.push_back(strike);
    }
    // std::sort is not stable, so strikes equally far from the open may come out in either order.
    std::sort(strikes.begin(), strikes.end(),
              [open](double a, double b) { return std::fabs(a - open) < std::fabs(b - open); });
    if (strikes.size() > 3)
        strikes.resize(3);
    return strikes;
}

MarketChoice choose_market(const json& markets, const std::vector<double>& closes, double close_ts, double spot,
                           double vol, double minutes_left, const Rules& view, bool hourly,
                           const std::vector<double>& near3)
{
    MarketChoice best;
    const json* best_market = nullptr;
    bool best_in_range = false;
    // Minutes under 1 are treated as 1, so the scale never falls below vol.
    double scale = std::sqrt(std::max(1.0, minutes_left)) * vol;
    for (size_t i = 0; i < markets.size(); i++) {
        const json& m = markets[i];
        if (std::fabs(closes[i] - close_ts) > 1)
            continue;
        double strike = json_double(m, "floor_strike");
        if (strike <= 0)
            continue;
        if (hourly && has_cap_strike(m))
            continue;
        if (!near3.empty() &&
            std::none_of(near3.begin(), near3.end(), [strike](double s) { return std::fabs(s - strike) < 1e-9; }))
            continue;
        // z above 0 (spot over strike) picks yes; z of exactly 0 picks no.
        double z = std::log(spot / strike) / scale;
        bool yes = z > 0;
        double ask = json_double(m, yes ? "yes_ask_dollars" : "no_ask_dollars");
        if (!(ask > 0 && ask <= 1))  // no ask, or none a contract paying one dollar can have
            continue;
        // The 1e-9 slack keeps an ask equal to lo or hi, such as 0.30 read from text, in range.
        bool in_range = view.lo - 1e-9 <= ask && ask <= view.hi + 1e-9;
        // The first priced market is taken, an in-range one then replaces an out-of-range one, and
        // within the same class a strictly larger |z| wins, so on equal |z| the earlier market
        // stays.
        bool better = !best_market || (in_range && !best_in_range) ||
                      (in_range == best_in_range && std::fabs(z) > std::fabs(best.z));
        if (!better)
            continue;
        best_market = &m;
        best_in_range = in_range;
        best.strike = strike;
        best.side = yes ? "yes" : "no";
        best.z = z;
        best.ask = ask;
    }
    if (!best_market)
        return best;
    const json& m = *best_market;
    bool yes = best.side == "yes";
    best.found = true;
    // Non-empty, since only well-formed markets reach here.
    best.ticker = text_member(m, "ticker");
    best.bid = json_double(m, yes ? "yes_bid_dollars" : "no_bid_dollars");
    best.last = json_double(m, "last_price_dollars");
    // Falls back to last_price when last_price_dollars is missing or not positive; a value above
    // 1.5 is read as cents, e.g. 57 gives 0.57.
    if (best.last <= 0) {
        best.last = json_double(m, "last_price");
        if (best.last > 1.5)
            best.last /= 100;  // a price in cents
    }
    // Prices lie within a dollar; anything else reads as no price.
    if (!finite_in(best.bid, 0, 1))
        best.bid = -1.0;
    if (!finite_in(best.last, 0, 1))
        best.last = -1.0;
    return best;
}
