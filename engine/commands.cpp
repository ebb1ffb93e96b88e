// Engine commands: the window, the phone remote and the resume reach the engine only here.
#include "common/clock.h"
#include "common/trading_hours.h"
#include "engine/bets.h"
#include "engine/engine.h"
#include "engine/state_file.h"

#include <algorithm>
#include <cmath>

// A bot taken off real money leaves no real bid resting at the exchange: each is withdrawn, so
// the bid monitor's next look cancels it, reads it back and books what it filled, or keeps
// watching it while the exchange does not answer. Caller holds the lock.
static void end_real_bids_of(Engine& engine, const std::string& name)
{
    const Moment now = moment_now();
    for (RestingBid& b : engine.resting_bids)
        if (b.live && b.bot == name && !b.withdrawn) {
            end_bid_rest(b, now);
            engine.dirty = true;
        }
}

std::string Engine::set_real_money(const std::string& name, bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    Bot* bot = nullptr;
    for (Bot& b : bots)
        if (b.name == name) {
            bot = &b;
            break;
        }
    if (!bot)
        return "Unknown bot.";
    if (on) {
        if (!client)
            return "Add your Kalshi API key in Settings first.";
        bot->on = true;
        bot->live = true;
        bot->was_live = false;
        log_line(*this, name + " real money ON.");
    } else {
        // The bot keeps trading on paper when it was on.
        bot->live = false;
        bot->was_live = false;
        end_real_bids_of(*this, name);
        log_line(*this, name + " real money OFF.");
    }
    save_state(*this);
    return {};
}

void Engine::set_bot_on(const std::string& name, bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (Bot& b : bots) {
        if (b.name != name)
            continue;
        b.on = on;
        if (!on) {
            b.live = false;
            b.was_live = false;
            end_real_bids_of(*this, name);
        }
        log_line(*this, name + (on ? " on (paper)." : " off."));
    }
    save_state(*this);
}

void Engine::set_bot_rules(const std::string& name, const Rules& rules)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (Bot& b : bots)
        if (b.name == name)
            b.rules = rules;
    dirty = true;
}

void Engine::set_use_preset(const std::string& name, bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (Bot& b : bots)
        if (b.name == name)
            b.use_preset = on;
    dirty = true;
}

static int32_t clamp_minute(int32_t m)
{
    return m < 0 ? 0 : m > 1439 ? 1439 : m;
}

void Engine::set_trading_hours(TradingHours h)
{
    h.start = clamp_minute(h.start);
    h.end = clamp_minute(h.end);
    std::lock_guard<std::mutex> lock(mutex);
    if (h == hours)
        return;
    hours = h;
    dirty = true;
    if (h.on)
        log_line(*this, "Trading hours set: bots only place new bets " + trading_hours_text(h) +
                            " (this computer's time). Open bets are held to the end.");
    else
        log_line(*this, "Trading hours off: bots can bet any time.");
}

void Engine::set_share_results(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (on == share_results)
        return;
    share_results = on;
    if (on) {
        next_share_time = SteadyTime{};
        share_rules = true;
        share_delete_pending = false;
    } else {
        share_rules = false;
        share_delete_pending = true;
    }
    dirty = true;
    // Untimed line; the next log_line trims the log back to 200.
    log.push_front(on ? "Sharing your results summary (wins, losses, profit and rules per bot) - thank you."
                      : "Stopped sharing results; your summary is being deleted from the server.");
}

void Engine::set_share_rules(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (on == share_rules)
        return;
    share_rules = on;
    next_share_time = SteadyTime{};
    dirty = true;
    log.push_front(on ? "Thanks - your summary now includes each bot's rules, so support can help you (never Dev rules, keys or balance)."
                      : "Your summary leaves your bots' rules out from now on.");
}

bool Engine::reset_paper_cash(double amount)
{
    // JSON cannot hold infinity or NaN: the file would be written with null and refused at the next start.
    if (!std::isfinite(amount))
        return false;
    std::lock_guard<std::mutex> lock(mutex);
    paper_cash = amount;
    log_line(*this, "Paper money reset.");
    save_state(*this);
    return true;
}

std::vector<std::string> Engine::live_bot_names()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> names;
    for (const Bot& b : bots)
        if (b.live)
            names.push_back(b.name);
    return names;
}

void resume_real_money(Engine& engine, const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        std::string reason = engine.set_real_money(name, true);
        std::lock_guard<std::mutex> lock(engine.mutex);
        if (reason.empty())
            log_line(engine, name + ": real money back on after the update.");
        else
            log_line(engine, name + ": stayed on paper after the update - " + reason);
    }
}
