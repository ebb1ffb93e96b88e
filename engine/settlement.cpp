// [SECTION] Settlement
// [SECTION] Balance refresh
// [SECTION] Status publication
#include "engine/settlement.h"

#include "common/clock.h"
#include "engine/bets.h"
#include "engine/entry_test.h"
#include "engine/kalshi_backoff.h"
#include "engine/malformed_reply.h"
#include "engine/pending_orders.h"
#include "engine/state_file.h"
#include "exchange/live_client.h"

#include <algorithm>
#include <cstdio>

using nlohmann::json;

// =====================================================================================
// [SECTION] Settlement
// =====================================================================================

double settlement_delay = 30;

// Returns copies because the lock is released on return and the caller then makes requests without
// it. A position is due strictly after close plus the delay: with close_ts 1000 and a 30 s delay,
// it is not due at 1030 but is due at 1031.
std::vector<Position> due_positions(Engine& engine, double now)
{
    std::vector<Position> due;
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (const Position& p : engine.positions)
        if (now > p.close_ts + settlement_delay)
            due.push_back(p);
    return due;
}

std::optional<std::string> market_result(const json& reply)
{
    if (!reply.is_object())
        return std::nullopt;
    auto market = reply.find("market");
    if (market == reply.end() || !market->is_object())
        return std::nullopt;
    auto result = market->find("result");
    // An absent result is not malformed; the empty text is neither "yes" nor "no", so
    // fetch_results leaves the market for a later pass.
    if (result == market->end())
        return std::string();
    if (!result->is_string())
        return std::nullopt;
    return result->get<std::string>();
}

std::map<std::string, std::string> fetch_results(Engine& engine, SteadyTime now, const std::vector<Position>& due)
{
    std::map<std::string, std::string> results;
    for (const Position& p : due) {
        // Several positions on one ticker share one answered request. A ticker whose request
        // failed or has no result yet is not in the map, so another position on that ticker asks
        // again in the same walk.
        if (results.count(p.ticker))
            continue;
        // Checked before each request, so a back-off that comes into force partway through stops
        // the walk. The results gathered so far are still returned and booked.
        if (backoff_in_force(engine, now))
            break;
        // A market that fails is asked again on the next pass, as after a request that got no
        // answer; the other due markets go on.
        try {
            json reply;
            if (!get_one_market(engine, now, p.ticker, reply))
                continue;
            // A malformed reply leaves the market for a later pass, like a result not yet known.
            std::optional<std::string> result = market_result(reply);
            if (!result)
                log_malformed_once(engine, p.ticker);
            else if (*result == "yes" || *result == "no")
                results[p.ticker] = *result;
        } catch (const std::exception& error) {
            log_failed_once(engine, "the result of " + p.ticker, error);
        }
    }
    return results;
}

// Forgets the bookkeeping of windows that had a ticker settle and hold no open position.
// Caller holds the lock.
static void forget_settled_windows(Engine& engine, const std::map<std::string, std::string>& results)
{
    // Each bot turns a ticker into a window key by its own hourly flag. An entry goes only when
    // some settled ticker maps to its key and no open position of any bot maps to it. A position
    // kept back by book_settlements therefore keeps its window.
    for (Bot& b : engine.bots) {
        for (auto it = b.entries.begin(); it != b.entries.end();) {
            const std::string& key = it->first;
            bool settled = std::any_of(results.begin(), results.end(),
                                       [&](const auto& r) { return window_key(r.first, b.hourly) == key; });
            bool open = settled && std::any_of(engine.positions.begin(), engine.positions.end(), [&](const Position& p) {
                            return window_key(p.ticker, b.hourly) == key;
                        });
            if (settled && !open) {
                std::string bet_key = b.name + "|" + key;
                engine.last_buy_time.erase(bet_key);
                engine.first_side.erase(bet_key);
                it = b.entries.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void book_settlements(Engine& engine, double now, const std::string& today,
                      const std::map<std::string, std::string>& results)
{
    if (results.empty())
        return;
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (auto it = engine.positions.begin(); it != engine.positions.end();) {
        auto r = results.find(it->ticker);
        // A position whose sale awaits the exchange's word settles once the sale is known.
        if (r == results.end() || has_pending_sale_of(engine, *it)) {
            ++it;
            continue;
        }
        const Position& p = *it;
        // The side is compared with the result text: a "yes" position on a market that settled
        // "no" is a LOSS.
        bool win = p.side == r->second;
        Trade t;
        t.bot = p.bot;
        t.ticker = p.ticker;
        t.side = p.side;
        t.result = win ? "WIN" : "LOSS";
        t.day = today;
        t.count = p.count;
        t.price = p.price;
        t.fee = p.fee;
        // The count is 10, the price 0.40 and the fee 0.07. A win gives 10 - 4 - 0.07 = +5.93 and
        // a loss gives -4.07.
        t.pnl = (win ? p.count : 0) - p.count * p.price - p.fee;
        t.ts = now;
        t.live = p.live;
        // A winning contract pays one dollar.
        if (win) {
            // Only a live position's payout goes through add_real_cash. A paper position's payout
            // is added to paper_cash directly.
            if (p.live)
                add_real_cash(engine, p.count);
            else
                engine.paper_cash += p.count;
        }
        char text[160];
        // snprintf cuts the line at 159 characters, so a long bot name or ticker shortens the log
        // text but cannot overflow it.
        snprintf(text, sizeof text, "%s: %s %s %s %+.2f", t.bot.c_str(), t.live ? "REAL" : "paper", t.result.c_str(),
                 t.ticker.c_str(), t.pnl);
        engine.trades.push_back(std::move(t));
        log_line(engine, text);
        it = engine.positions.erase(it);
        engine.dirty = true;
    }
    // Runs after the erasures, so the open check sees only the positions that are still held.
    forget_settled_windows(engine, results);
}

// The wall clock judges the market close and the steady clock judges the back-off. The lock is
// taken in due_positions and in book_settlements, but not during the requests.
void settle_positions(Engine& engine, const Moment& now, const std::string& today)
{
    std::vector<Position> due = due_positions(engine, now.wall);
    if (due.empty())
        return;
    book_settlements(engine, now.wall, today, fetch_results(engine, now.steady, due));
}

// =====================================================================================
// [SECTION] Balance refresh
// =====================================================================================

void refresh_balance(Engine& engine, SteadyTime now, const std::shared_ptr<kalshi::live::LiveClient>& client)
{
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        bool wanted = engine.balance_refresh_wanted;
        // Cleared even when the function returns early, so a wish made while there is no client is
        // dropped. The one-minute test is inclusive: after a read at 100, the next read comes at
        // 161, not at 160.
        engine.balance_refresh_wanted = false;
        if (!client || (!wanted && now - engine.last_balance_time <= 60))
            return;
        // Stamped before asking, so a failed read waits a minute like a good one.
        engine.last_balance_time = now;
    }
    // The request is made outside the lock.
    kalshi::live::BalanceResult b = client->get_balance();
    if (!b.ok)
        return;
    std::lock_guard<std::mutex> lock(engine.mutex);
    // The exchange's total replaces real_cash outright, including any change add_real_cash made
    // while the request was out.
    engine.real_cash = b.total;
}

// =====================================================================================
// [SECTION] Status publication
// =====================================================================================

namespace {
struct BotCounters {
    uint32_t real_wins = 0;
    uint32_t real_losses = 0;
    int32_t open_count = 0;
    double real_pnl = 0;
    double today_real_pnl = 0;
    double today_paper_pnl = 0;
};
}  // namespace

void publish_statuses(Engine& engine, std::vector<BotStatus>& statuses, const std::string& today)
{
    std::lock_guard<std::mutex> lock(engine.mutex);
    // One walk over the trades for all bots rather than one per bot.
    std::map<std::string, BotCounters> counters;
    for (const Trade& tr : engine.trades) {
        // The map's operator[] makes a zeroed entry the first time a bot name is seen.
        BotCounters& c = counters[tr.bot];
        bool is_today = tr.day == today;
        if (tr.live) {
            // A STOP counts as a real loss. Any other result counts as neither a win nor a loss,
            // yet its pnl is still summed.
            if (tr.result == "WIN")
                c.real_wins++;
            else if (tr.result == "LOSS" || tr.result == "STOP")
                c.real_losses++;
            c.real_pnl += tr.pnl;
            if (is_today)
                c.today_real_pnl += tr.pnl;
        } else if (is_today) {
            c.today_paper_pnl += tr.pnl;
        }
    }
    // Paper and live positions are both counted.
    for (const Position& p : engine.positions)
        counters[p.bot].open_count++;

    for (BotStatus& t : statuses) {
        Bot* b = engine_bot(engine, t.name);
        // A status that names no bot is skipped, and its entry in statuses is left as it was.
        if (!b)
            continue;
        // Switches and rules as they are now, so a change during the pass shows at once.
        t.on = b->on;
        t.live = b->live;
        t.rules = b->rules;
        const BotCounters& c = counters[t.name];
        t.real_wins = c.real_wins;
        t.real_losses = c.real_losses;
        t.real_pnl = c.real_pnl;
        t.today_real_pnl = c.today_real_pnl;
        t.today_paper_pnl = c.today_paper_pnl;
        t.open_count = c.open_count;
        // Only cleared here, never set. A stop flag stays as the pass left it while the day's real
        // loss still reaches the limit.
        if (!daily_stop_reached(t.today_real_pnl, b->rules.daily_loss))
            t.daily_stop_hit = false;
        // The caller's entry is moved from, so it must not be read after this call.
        b->status = std::move(t);
    }
    // Saved while the lock is still held, so the file matches the state just published.
    if (engine.dirty)
        save_state(engine);
}
