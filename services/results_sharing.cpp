// [SECTION] Tallies and texts
// [SECTION] Summary
// [SECTION] Live-fill report
// [SECTION] Worker turn
#include "services/results_sharing.h"

#include "common/build_settings.h"
#include "common/clock.h"
#include "common/http_request.h"
#include "common/trading_hours.h"
#include "services/computer_id.h"
#include "services/maker_posts.h"

#include <cmath>

using nlohmann::json;

// =====================================================================================
// [SECTION] Tallies and texts
// =====================================================================================

static void add_trade(Tally& t, const Trade& trade)
{
    if (trade.result == "WIN")
        t.w++;
    else
        t.l++;
    t.pnl += trade.pnl;
}

json tally_json(const Tally& tally)
{
    // std::round halves away from zero: 0.125 goes out as 0.13, -0.125 as -0.13.
    return json{{"w", tally.w}, {"l", tally.l}, {"pnl", std::round(tally.pnl * 100) / 100}};
}

// Every body is compact UTF-8; a text cut inside a character (or a key file path that is not
// UTF-8) gets the replacement character instead of stopping the writer.
static std::string compact(const json& body)
{
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

static void replace_all(std::string& text, const std::string& what, const std::string& with)
{
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

std::string shared_key_status(const std::string& key_status, const std::string& key_id)
{
    std::string text = key_status;
    // Shorter ids would blank ordinary words; real ones are far longer.
    if (key_id.size() >= 4)
        replace_all(text, key_id, "[key id]");
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t end = i + 1;
        if (text[i] == '$') {
            while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.' || text[end] == ','))
                end++;
            if (end > i + 1) {
                out += "[amount]";
                i = end;
                continue;
            }
        }
        out += text[i];
        i = end;
    }
    return out.substr(0, 120);
}

// =====================================================================================
// [SECTION] Summary
// =====================================================================================

static json shared_rules(const Rules& r)
{
    return json{{"lo", r.lo},
                {"hi", r.hi},
                {"t0", r.t0},
                {"t1", r.t1},
                {"zmin", r.zmin},
                {"max_per_window", r.max_per_window},
                {"pay_hi", r.pay_hi},
                {"mom", r.mom},
                {"near3", r.near3},
                {"stop_loss_on", r.stop_loss_on},
                {"stop_loss_px", r.stop_loss_px}};
}

std::string stats_summary(Engine& engine)
{
    return stats_summary(engine, now_seconds(), today_date());
}

std::string stats_summary(Engine& engine, double now, const std::string& today)
{
    std::lock_guard<std::mutex> lock(engine.mutex);
    json bots = json::array();
    int live_bots = 0;
    int live_settled_today = 0;
    for (const Bot& bot : engine.bots) {
        Tally real, paper, today_real;
        bool traded = false;
        for (const Trade& t : engine.trades) {
            if (t.bot != bot.name)
                continue;
            traded = true;
            add_trade(t.live ? real : paper, t);
            if (t.live && t.day == today)
                add_trade(today_real, t);
        }
        if (!traded && !bot.on)
            continue;

        json b{{"id", bot.name}, {"real", tally_json(real)}, {"paper", tally_json(paper)},
               {"today_real", tally_json(today_real)}};
        if (engine.share_rules) {
            bool expert = dev_rules_active(bot);
            b["on"] = bot.on;
            b["live"] = bot.live;
            b["expert"] = expert;
            // The user's own rules only: Dev rules never leave the program.
            if (!expert)
                b["rules"] = shared_rules(bot.rules);
        }
        b["why"] = bot.on ? bot.status.status_text.substr(0, 90) : std::string("off");
        bots.push_back(std::move(b));

        if (bot.live) {
            live_bots++;
            live_settled_today += today_real.w + today_real.l;
        }
    }

    bool client = engine.client != nullptr;
    double cash = engine.real_cash;
    bool in_hours = in_trading_hours(engine.hours, now);

    const char* why;
    if (live_bots == 0)
        why = "no bot is on real money";
    else if (!client)
        why = "no Kalshi key loaded";
    else if (cash < 0)
        why = "Kalshi does not accept the key (balance never loaded)";
    else if (cash < 1)
        why = "Kalshi account has less than $1";
    else if (!in_hours)
        why = "outside the trading hours the customer set";
    else if (live_settled_today > 0)
        why = "trading";
    else
        why = "ready - waiting for a bet that passes the rules";

    json diag{{"key", !client ? "no key" : cash >= 0 ? "ok" : "key not accepted by Kalshi (or never tested)"},
              {"cash", cash < 0 ? "unknown" : cash < 1 ? "empty" : "ok"},
              {"in_hours", in_hours},
              {"live_bots", live_bots},
              {"keys_msg", shared_key_status(engine.key_status, engine.api_key_id)}};

    json body{{"machine", computer_id()},
              {"build", build_number()},
              {"share", true},
              {"bots", std::move(bots)},
              {"why", why},
              {"diag", std::move(diag)},
              {"keys_ok", client && cash >= 0},
              {"live_cash", cash < 0 ? -1 : cash < 1 ? 0 : 1},
              {"hours",
               {{"on", engine.hours.on},
                {"start", engine.hours.start},
                {"end", engine.hours.end},
                {"weekdays_only", engine.hours.weekdays_only}}}};
    return compact(body);
}

std::string share_deletion_body()
{
    return compact(json{{"machine", computer_id()}, {"share", false}});
}

// =====================================================================================
// [SECTION] Live-fill report
// =====================================================================================

std::string live_fill_body(const Position& p, double now)
{
    return compact(json{{"machine", computer_id()},
                        {"build", build_number()},
                        {"share", true},
                        {"bot", p.bot},
                        {"ticker", p.ticker},
                        {"side", p.side},
                        {"price", p.price},
                        {"count", p.count},
                        {"fee", p.fee},
                        {"order_id", p.order_id},
                        {"ts", p.opened > 0 ? p.opened : std::floor(now)}});
}

void share_live_fills(Engine& engine)
{
    std::vector<Position> fills;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        fills.swap(engine.live_fills_to_report);
    }
    for (const Position& p : fills) {
        try {
            post_live_fill_detached(live_fill_body(p, now_seconds()));
        } catch (...) {
            // Loses this report only, like a refused one; the worker runs on.
        }
    }
}

// =====================================================================================
// [SECTION] Worker turn
// =====================================================================================

void share_results_turn(Engine& engine, const Moment& now)
{
    bool deletion = false;
    bool summary = false;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        if (engine.share_delete_pending) {
            engine.share_delete_pending = false;
            engine.dirty = true;  // the saved state no longer asks for it
            deletion = true;
        } else if (engine.share_results && now.steady >= engine.next_share_time) {
            engine.next_share_time = now.steady + share_interval_seconds;
            summary = true;
        }
    }
    if (deletion) {
        // Sent once: a failure is not repeated.
        bool sent = false;
        try {
            sent = post_stats(share_deletion_body());
        } catch (...) {
        }
        // But one that the close stopped, or refused unsent, waits in the state file again, or
        // the summary would stay on the server for good (a second deletion is harmless); not
        // when sharing was turned back on meanwhile.
        if (!sent && !worker_requests_allowed.load()) {
            std::lock_guard<std::mutex> lock(engine.mutex);
            if (!engine.share_results) {
                engine.share_delete_pending = true;
                engine.dirty = true;
            }
        }
        return;
    }
    if (!summary)
        return;
    bool sent = false;
    try {
        sent = post_stats(stats_summary(engine, now.wall, today_date()));
    } catch (...) {
        // A body that could not be built counts as a failed post; the worker runs on.
    }
    if (!sent) {
        std::lock_guard<std::mutex> lock(engine.mutex);
        engine.next_share_time = now.steady + share_retry_seconds;
    }
}
