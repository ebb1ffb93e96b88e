// [SECTION] Typed reading
// [SECTION] Rules JSON
// [SECTION] Saving
// [SECTION] Loading
#include "engine/state_file.h"

#include "common/clock.h"
#include "common/files.h"
#include "common/json_number.h"
#include "common/outside_json.h"
#include "engine/engine.h"
#include "exchange/live_client.h"

#include <cfloat>
#include <cmath>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <limits>
#include <optional>

using nlohmann::json;

static const char* const state_path = "data/bot_state.json";

//-----------------------------------------------------------------------------
// [SECTION] Typed reading
//-----------------------------------------------------------------------------
// An absent key takes the default; a present key of another type is a read failure.

[[noreturn]] static void wrong_type(const json& value, const char* key, const char* want)
{
    throw json::type_error::create(302, std::string("\"") + key + "\" must be " + want + ", not " + value.type_name(), &value);
}

static const json& require_object(const json& value, const char* key)
{
    if (!value.is_object())
        wrong_type(value, key, "an object");
    return value;
}

static double read_number(const json& obj, const char* key, double def)
{
    auto it = obj.find(key);
    if (it == obj.end())
        return def;
    if (!it->is_number())
        wrong_type(*it, key, "a number");
    return it->get<double>();
}

// Whole numbers: a decimal is truncated, true/false count as 1/0.
static double read_whole(const json& value, const char* key)
{
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (!value.is_number())
        wrong_type(value, key, "a number");
    return std::trunc(value.get<double>());
}

static int32_t read_int(const json& obj, const char* key, int32_t def)
{
    auto it = obj.find(key);
    if (it == obj.end())
        return def;
    double v = read_whole(*it, key);
    if (std::isnan(v))
        return 0;
    if (v < (double)std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    if (v > (double)std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    return (int32_t)v;
}

static bool read_bool(const json& obj, const char* key, bool def)
{
    auto it = obj.find(key);
    if (it == obj.end())
        return def;
    if (!it->is_boolean())
        wrong_type(*it, key, "true or false");
    return it->get<bool>();
}

static std::string read_string(const json& obj, const char* key, const std::string& def)
{
    auto it = obj.find(key);
    if (it == obj.end())
        return def;
    if (!it->is_string())
        wrong_type(*it, key, "a string");
    return it->get<std::string>();
}

static const json& read_object_or_empty(const json& obj, const char* key)
{
    static const json empty = json::object();
    auto it = obj.find(key);
    return it == obj.end() ? empty : *it;
}

//-----------------------------------------------------------------------------
// [SECTION] Rules JSON
//-----------------------------------------------------------------------------

// The JSON library writes NaN and the infinities as null, which the loader refuses: one such
// number would cost every trade and position at the next start. Infinities are written as
// the largest double of their sign and NaN as 0, so the file always reads back.
static double file_number(double v)
{
    if (std::isnan(v))
        return 0;
    if (std::isinf(v))
        return v > 0 ? DBL_MAX : -DBL_MAX;
    return v;
}

json rules_to_json(const Rules& r)
{
    json j = json::object();
    j["lo"] = file_number(r.lo);
    j["hi"] = file_number(r.hi);
    j["t0"] = file_number(r.t0);
    j["t1"] = file_number(r.t1);
    j["zmin"] = file_number(r.zmin);
    j["stake"] = file_number(r.stake);
    j["stake_pct"] = r.stake_pct;
    j["pct"] = file_number(r.pct);
    j["max_per_window"] = r.max_per_window;
    j["daily_loss"] = file_number(r.daily_loss);
    j["stop_loss_on"] = r.stop_loss_on;
    j["stop_loss_px"] = file_number(r.stop_loss_px);
    j["pay_hi"] = file_number(r.pay_hi);
    j["near3"] = r.near3;
    j["mom"] = r.mom;
    j["zsize"] = r.zsize;
    return j;
}

Rules rules_from_json(const json& object, Rules r)
{
    const json& o = require_object(object, "rules");
    r.lo = read_number(o, "lo", r.lo);
    r.hi = read_number(o, "hi", r.hi);
    r.t0 = read_number(o, "t0", r.t0);
    r.t1 = read_number(o, "t1", r.t1);
    r.zmin = read_number(o, "zmin", r.zmin);
    r.stake = read_number(o, "stake", r.stake);
    r.stake_pct = read_bool(o, "stake_pct", r.stake_pct);
    r.pct = read_number(o, "pct", r.pct);
    r.max_per_window = read_int(o, "max_per_window", r.max_per_window);
    r.daily_loss = read_number(o, "daily_loss", r.daily_loss);
    r.stop_loss_on = read_bool(o, "stop_loss_on", r.stop_loss_on);
    r.stop_loss_px = read_number(o, "stop_loss_px", r.stop_loss_px);
    r.pay_hi = read_number(o, "pay_hi", r.pay_hi);
    r.near3 = read_bool(o, "near3", r.near3);
    r.mom = read_bool(o, "mom", r.mom);
    r.zsize = read_bool(o, "zsize", r.zsize);
    if (r.stop_loss_px < 0.01)
        r.stop_loss_px = 0.7;
    else if (r.stop_loss_px > 0.99)
        r.stop_loss_px = 0.99;
    return r;
}

//-----------------------------------------------------------------------------
// [SECTION] Saving
//-----------------------------------------------------------------------------

static json position_to_json(const Position& p)
{
    return json{{"bot", p.bot},
                {"close_ts", file_number(p.close_ts)},
                {"count", p.count},
                {"fee", file_number(p.fee)},
                {"live", p.live},
                {"opened", file_number(p.opened)},
                {"order_id", p.order_id},
                {"price", file_number(p.price)},
                {"side", p.side},
                {"stop_next", file_number(p.stop_next)},
                {"stop_seen", file_number(p.stop_seen)},
                {"stop_tries", p.stop_tries},
                {"ticker", p.ticker}};
}

static json trade_to_json(const Trade& t)
{
    return json{{"bot", t.bot},
                {"count", t.count},
                {"day", t.day},
                {"fee", file_number(t.fee)},
                {"live", t.live},
                {"pnl", file_number(t.pnl)},
                {"price", file_number(t.price)},
                {"result", t.result},
                {"side", t.side},
                {"ticker", t.ticker},
                {"ts", file_number(t.ts)}};
}

static json bid_to_json(const RestingBid& b)
{
    return json{{"bot", b.bot},
                {"cancel_at", file_number(b.cancel_at)},
                {"close_ts", file_number(b.close_ts)},
                {"count", b.count},
                {"hourly", b.hourly},
                {"live", b.live},
                {"order_id", b.order_id},
                {"placed_at", file_number(b.placed_at)},
                {"price", file_number(b.price)},
                {"side", b.side},
                {"ticker", b.ticker},
                {"withdrawn", b.withdrawn}};
}

static json order_to_json(const PendingOrder& o)
{
    return json{{"ask", file_number(o.ask)},
                {"bot", o.bot},
                {"client_order_id", o.client_order_id},
                {"close_ts", file_number(o.close_ts)},
                {"count", o.count},
                {"hourly", o.hourly},
                {"kind", o.kind},
                {"opened", file_number(o.opened)},
                {"price", file_number(o.price)},
                {"px", file_number(o.px)},
                {"rest_s", file_number(o.rest_s)},
                {"sent_at", file_number(o.sent_at)},
                {"sent_at_exchange", file_number(o.sent_at_exchange)},
                {"side", o.side},
                {"stop_tries", o.stop_tries},
                {"ticker", o.ticker}};
}

static std::string state_text(const Engine& engine)
{
    json root = json::object();
    root["paper_cash"] = file_number(engine.paper_cash);
    root["share_results"] = engine.share_results;
    root["share_rules"] = engine.share_rules;
    // Only while a deletion waits for its pass, so a close before that pass does not lose it;
    // files without the key load as before.
    if (engine.share_delete_pending)
        root["share_delete_pending"] = true;
    root["hours"] = json{{"on", engine.hours.on},
                         {"start", engine.hours.start},
                         {"end", engine.hours.end},
                         {"weekdays_only", engine.hours.weekdays_only}};

    json bots = json::object();
    for (const Bot& b : engine.bots) {
        json entries = json::object();
        for (const auto& [key, count] : b.entries)
            entries[key] = count;
        bots[b.name] = json{{"entries", std::move(entries)},
                            {"on", b.on},
                            {"was_live", b.live || b.was_live},
                            {"rules", rules_to_json(b.rules)},
                            {"use_preset", b.use_preset}};
    }
    root["bots"] = std::move(bots);

    json open = json::array();
    for (const Position& p : engine.positions)
        open.push_back(position_to_json(p));
    root["open"] = std::move(open);

    // Only the newest 2000 trades go to the file; older ones stay in memory.
    json trades = json::array();
    size_t first = engine.trades.size() > 2000 ? engine.trades.size() - 2000 : 0;
    for (size_t i = first; i < engine.trades.size(); i++)
        trades.push_back(trade_to_json(engine.trades[i]));
    root["trades"] = std::move(trades);

    // Resting bids, so that one resting through a close is looked at after the start. Files
    // without them keep their old form.
    if (!engine.resting_bids.empty()) {
        json bids = json::array();
        for (const RestingBid& b : engine.resting_bids)
            bids.push_back(bid_to_json(b));
        root["bids"] = std::move(bids);
    }

    // Real orders whose outcome is not booked yet, so one sent just before a kill or a crash
    // is looked up after the start. Files without them keep their old form.
    if (!engine.pending_orders.empty()) {
        json orders = json::array();
        for (const PendingOrder& o : engine.pending_orders)
            orders.push_back(order_to_json(o));
        root["orders"] = std::move(orders);
    }

    return root.dump(1);
}

bool save_state(Engine& engine, std::string* why)
{
    // The data folder is start_engine's to make; the old file stays whole unless the new
    // text reached the disk completely.
    bool saved = replace_file_atomic(state_path, state_text(engine), 0666, why);
    // A failed write (a full disk, a folder gone) leaves the state marked, so the next pass
    // tries again rather than the change waiting for another one. One line when it starts
    // failing and one when it works again, not one a pass.
    if (!saved && !engine.save_failing)
        log_line(engine, "Couldn't save data/bot_state.json - trying again each pass.");
    if (saved && engine.save_failing)
        log_line(engine, "Saved data/bot_state.json again.");
    engine.save_failing = !saved;
    engine.dirty = !saved;
    return saved;
}

//-----------------------------------------------------------------------------
// [SECTION] Loading
//-----------------------------------------------------------------------------

// The waits of a record saved before this start (stamped on the wall clock) go on from its
// load on the steady clock: each for what the wall clock leaves of it, at most its length.

static Position position_from_json(const json& value, const Moment& now)
{
    const json& o = require_object(value, "open");
    Position p;
    p.bot = read_string(o, "bot", "");
    p.close_ts = read_number(o, "close_ts", 0);
    p.count = read_int(o, "count", 0);
    p.fee = read_number(o, "fee", 0);
    p.live = read_bool(o, "live", false);
    p.opened = read_number(o, "opened", 0);
    p.order_id = read_string(o, "order_id", "");
    p.price = read_number(o, "price", 0);
    p.side = read_string(o, "side", "");
    p.stop_next = read_number(o, "stop_next", 0);
    p.stop_seen = read_number(o, "stop_seen", 0);
    p.stop_tries = read_int(o, "stop_tries", 0);
    p.ticker = read_string(o, "ticker", "");
    p.watched_from = steady_end_of_saved_wait(p.opened + stop_loss_watch_after_seconds, now,
                                              stop_loss_watch_after_seconds);
    if (p.stop_seen > 0)
        p.stop_seen_steady =
            steady_end_of_saved_wait(p.stop_seen + stop_loss_seen_seconds, now, stop_loss_seen_seconds) -
            stop_loss_seen_seconds;
    p.stop_next_steady = steady_end_of_saved_wait(p.stop_next, now, stop_loss_retry_seconds);
    return p;
}

static Trade trade_from_json(const json& value)
{
    const json& o = require_object(value, "trades");
    Trade t;
    t.bot = read_string(o, "bot", "");
    t.count = read_int(o, "count", 0);
    t.day = read_string(o, "day", "");
    t.fee = read_number(o, "fee", 0);
    t.live = read_bool(o, "live", false);
    t.pnl = read_number(o, "pnl", 0);
    t.price = read_number(o, "price", 0);
    t.result = read_string(o, "result", "");
    t.side = read_string(o, "side", "");
    t.ticker = read_string(o, "ticker", "");
    t.ts = read_number(o, "ts", 0);
    return t;
}

// A saved bid, or nullopt for an entry that is damaged or names no bid the program could
// have placed.
static std::optional<RestingBid> bid_from_json(const json& value, const Moment& now)
{
    try {
        const json& o = require_object(value, "bids");
        RestingBid b;
        b.bot = read_string(o, "bot", "");
        b.cancel_at = read_number(o, "cancel_at", 0);
        b.close_ts = read_number(o, "close_ts", 0);
        b.count = read_int(o, "count", 0);
        b.hourly = read_bool(o, "hourly", false);
        b.live = read_bool(o, "live", false);
        b.order_id = read_string(o, "order_id", "");
        b.placed_at = read_number(o, "placed_at", 0);
        b.price = read_number(o, "price", 0);
        b.side = read_string(o, "side", "");
        b.ticker = read_string(o, "ticker", "");
        b.withdrawn = read_bool(o, "withdrawn", false);
        // A bid never rests longer than a day: a cancel_at further on would keep it, and its
        // bot's next bids, waiting for good.
        bool usable = !b.bot.empty() && !b.ticker.empty() && (b.side == "yes" || b.side == "no") && b.count >= 1 &&
                      finite_in(b.price, 0, 1) && plausible_stamp_time(b.placed_at) &&
                      finite_in(b.cancel_at, b.placed_at, b.placed_at + max_bid_rest_seconds) &&
                      finite_in(b.close_ts, 0, DBL_MAX) && (!b.live || kalshi::live::order_id_is_safe(b.order_id));
        if (!usable)
            return std::nullopt;
        b.rest_end = steady_end_of_saved_wait(b.cancel_at, now, b.cancel_at - b.placed_at);
        // Its looks went on from its placing.
        b.checked_at = steady_end_of_saved_wait(b.placed_at + bid_look_seconds, now, bid_look_seconds) -
                       bid_look_seconds;
        return b;
    } catch (const json::exception&) {
    }
    return std::nullopt;
}

// A saved order, or nullopt for an entry that is damaged or names no order the program could
// have sent.
static std::optional<PendingOrder> order_from_json(const json& value, const Moment& now)
{
    try {
        const json& o = require_object(value, "orders");
        PendingOrder p;
        p.ask = read_number(o, "ask", 0);
        p.bot = read_string(o, "bot", "");
        p.client_order_id = read_string(o, "client_order_id", "");
        p.close_ts = read_number(o, "close_ts", 0);
        p.count = read_int(o, "count", 0);
        p.hourly = read_bool(o, "hourly", false);
        p.kind = read_string(o, "kind", "");
        p.opened = read_number(o, "opened", 0);
        p.price = read_number(o, "price", 0);
        p.px = read_number(o, "px", 0);
        p.rest_s = read_number(o, "rest_s", 0);
        p.sent_at = read_number(o, "sent_at", 0);
        p.sent_at_exchange = read_number(o, "sent_at_exchange", 0);  // 0: a file from before it was kept
        p.side = read_string(o, "side", "");
        p.stop_tries = read_int(o, "stop_tries", 0);
        p.ticker = read_string(o, "ticker", "");
        // Looked up on the first pass (checked_at never); what counts from its send starts whole.
        p.sent_steady = now.steady;
        bool usable = !p.bot.empty() && !p.ticker.empty() && !p.client_order_id.empty() &&
                      (p.kind == "buy" || p.kind == "bid" || p.kind == "sale") && (p.side == "yes" || p.side == "no") &&
                      p.count >= 1 && finite_in(p.price, 0, 1) && plausible_stamp_time(p.sent_at) &&
                      (p.sent_at_exchange == 0 || plausible_stamp_time(p.sent_at_exchange)) &&
                      p.stop_tries >= 0 && p.stop_tries <= stop_loss_try_limit &&
                      finite_in(p.ask, 0, 1) && finite_in(p.close_ts, 0, DBL_MAX) &&
                      finite_in(p.rest_s, 0, max_bid_rest_seconds) && finite_in(p.opened, 0, DBL_MAX) &&
                      finite_in(p.px, 0, 1);
        if (usable)
            return p;
    } catch (const json::exception&) {
    }
    return std::nullopt;
}

// The saved orders. Never fails the load: a damaged entry is skipped with a log line that
// sends the user to the exchange, since the program can no longer look that order up.
static void read_orders(Engine& engine, const json& root, const Moment& now)
{
    auto orders = root.find("orders");
    if (orders == root.end())
        return;
    size_t skipped = 0;
    if (!orders->is_array()) {
        skipped = 1;
    } else {
        for (const json& v : *orders) {
            if (std::optional<PendingOrder> o = order_from_json(v, now))
                engine.pending_orders.push_back(std::move(*o));
            else
                skipped++;
        }
    }
    if (skipped == 1)
        log_line(engine, "A saved real order that awaited Kalshi's word couldn't be read - check your orders on Kalshi.");
    else if (skipped > 1)
        log_line(engine, std::to_string(skipped) +
                             " saved real orders that awaited Kalshi's word couldn't be read - check your orders on Kalshi.");
}

// The saved bids. Never fails the load: a damaged entry is skipped with a log line.
static void read_bids(Engine& engine, const json& root, const Moment& now)
{
    auto bids = root.find("bids");
    if (bids == root.end())
        return;
    size_t skipped = 0;
    if (!bids->is_array()) {
        skipped = 1;
    } else {
        for (const json& v : *bids) {
            if (std::optional<RestingBid> b = bid_from_json(v, now))
                engine.resting_bids.push_back(std::move(*b));
            else
                skipped++;
        }
    }
    if (skipped == 1)
        log_line(engine, "A saved Dev rules bid couldn't be read - it is no longer watched.");
    else if (skipped > 1)
        log_line(engine, std::to_string(skipped) + " saved Dev rules bids couldn't be read - they are no longer watched.");
}

static int32_t clamp_minute(int32_t m)
{
    return m < 0 ? 0 : m > 1439 ? 1439 : m;
}

static void read_bot(Engine& engine, Bot& b, const json& e)
{
    b.on = read_bool(e, "on", false);
    b.live = false;
    b.was_live = read_bool(e, "was_live", false);
    if (b.was_live)
        log_line(engine, b.name + " was on real money before the app closed - putting it back on once your API key is ready.");
    const json& r = read_object_or_empty(e, "rules");
    b.rules = rules_from_json(r, b.rules);
    // Older files lack the key; 15-minute bots get their stop-loss back.
    if (!r.contains("stop_loss_on") && !b.hourly) {
        b.rules.stop_loss_on = true;
        engine.dirty = true;
    }
    b.use_preset = read_bool(e, "use_preset", true);
    auto entries = e.find("entries");
    if (entries != e.end()) {
        require_object(*entries, "entries");
        for (const auto& [key, value] : entries->items()) {
            // Clamped into the count's range, as the other whole numbers are: -3 or 1e300
            // never become a garbage count.
            double v = read_whole(value, "entries");
            b.entries[key] = v <= 0 ? 0 : v >= 4294967295.0 ? UINT32_MAX : (uint32_t)v;
        }
    }
}

// Reads the state text over the engine, member by member, so that whatever was read
// before a failure stays. Throws at the first failure.
static void read_state(Engine& engine, const std::string& text, const Moment& now)
{
    json root = parse_outside_json(text);
    require_object(root, "top level");
    // First: a failure further on must not cost the bids and orders, which the file alone
    // remembers.
    read_bids(engine, root, now);
    read_orders(engine, root, now);
    engine.paper_cash = read_number(root, "paper_cash", 100.0);
    engine.share_results = read_bool(root, "share_results", false);
    engine.share_rules = read_bool(root, "share_rules", false);

    auto hours = root.find("hours");
    if (hours != root.end() && hours->is_object()) {
        engine.hours.on = read_bool(*hours, "on", false);
        engine.hours.start = clamp_minute(read_int(*hours, "start", 540));
        engine.hours.end = clamp_minute(read_int(*hours, "end", 1020));
        engine.hours.weekdays_only = read_bool(*hours, "weekdays_only", false);
    }

    auto bots = root.find("bots");
    for (Bot& b : engine.bots) {
        if (bots == root.end() || !bots->is_object())
            continue;
        auto e = bots->find(b.name);
        if (e == bots->end())
            continue;
        read_bot(engine, b, *e);
    }

    auto open = root.find("open");
    if (open != root.end()) {
        if (!open->is_array())
            wrong_type(*open, "open", "an array");
        for (const json& p : *open)
            engine.positions.push_back(position_from_json(p, now));
    }
    auto trades = root.find("trades");
    if (trades != root.end()) {
        if (!trades->is_array())
            wrong_type(*trades, "trades", "an array");
        for (const json& t : *trades)
            engine.trades.push_back(trade_from_json(t));
    }
    // Read last: a damaged value costs nothing else.
    engine.share_delete_pending = read_bool(root, "share_delete_pending", false);
}

static void read_key_config(Engine& engine)
{
    std::string text = read_file("config/kalshi.json");
    if (text.empty())
        return;
    try {
        json cfg = parse_outside_json(text);
        engine.api_key_id = read_string(cfg, "api_key_id", "");
        engine.private_key_path = read_string(cfg, "private_key_path", "");
    } catch (const std::exception&) {
        // Unreadable: the key reload reports that no key is set.
    }
}

void load_state(Engine& engine, const Moment& now)
{
    std::ifstream in(state_path, std::ios::binary);
    if (in) {  // not there: the first start
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        try {
            read_state(engine, text, now);
        } catch (const std::exception&) {
            log_line(engine, "Saved settings couldn't be read - using starter rules.");
            // The next save would overwrite it: keep the user's file for a later rescue.
            std::string bad = std::string(state_path) + ".bad";
            if (write_file_atomic(bad, text))
                log_line(engine, "The unreadable settings file was kept as " + bad + ".");
            else
                log_line(engine, "The unreadable settings file couldn't be kept as " + bad + ".");
        }
    }
    read_key_config(engine);
}
