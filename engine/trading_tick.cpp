// One pass of the trading engine. The engine worker (app/engine_worker.cpp) runs it about
// every three seconds, after the maker services' turns (Dev-rules pack, resume of real money,
// results summary) and before the live-fill reports and its sleep. The phases hand each other
// the records of tick_pass.h and share the helpers of bets.h and engine.h.
//
// Call flow of one pass (the lock is taken briefly inside each phase, never around a request):
//
//   trading_tick
//   |- moment_now, today_date         the pass's one reading of the wall and steady clocks,
//   |                                 and its local date
//   |- snapshot_bots                  copy of the bots and the client
//   |- refresh_feeds                  coin prices, candles, volatility      (price_feeds)
//   |- evaluate_bots                  one status per bot                    (market_discovery)
//   |  '- discover_market             at most one market request per pass
//   |     '- evaluate_markets         next check, choose_market; the view is
//   |        |                        the own rules or the Dev rules laid
//   |        |                        over them (dev_rules_entry)
//   |        |- user_rules_entry      rules in order, sizing, QueuedBuy     (entry_test)
//   |        '- dev_rules_entry       views with `r`: minute marks, QueuedBid (dev_rules_entry)
//   |- execute_buys                   paper fills; real IOC orders; a real  (buys)
//   |  |                              fill is kept for the live-fill report
//   |  '- top_up_trading_pot          balance, transfer from the fullest    (pot_top_up)
//   |                                 other pot, 1.5 s wait
//   |- place_bids                     paper bids; real post-only orders     (resting_bids)
//   |                                 (every real order is recorded and saved
//   |                                 before it goes out: pending_orders)
//   |- check_pending_orders           real orders whose reply was lost,     (pending_orders)
//   |                                 looked up by client order id; found
//   |                                 ones booked as their reply would be
//   |- check_resting_bids             paper: public trades; real: the order (resting_bids)
//   |                                 record, cancelled at the rest end; a
//   |                                 real fill is kept for the report too
//   |- check_stop_losses              quotes; paper sales, real reduce-only (stop_loss)
//   |                                 IOC sells after cancelling the
//   |                                 ticker's live resting bids, which
//   |                                 are read back and booked after
//   |- settle_positions               results, WIN/LOSS trades              (settlement)
//   |- refresh_balance                Kalshi cash when asked or each minute (settlement)
//   '- publish_statuses               statuses into the bots, save if dirty (settlement)
//
// The real fills are kept (while results sharing is on) in Engine::live_fills_to_report, as
// each position is booked; right after the pass the worker hands them to the maker's server
// (share_live_fills). The engine never calls the services itself.
//
// A reply of the wrong shape never ends the pass: the readers check every member they use,
// and the item it concerns (a feed, a bot's market check, a buy, a bid, a position's quote
// or sale, a market's result) counts as a request that failed; a Kalshi reply of the wrong
// shape is logged once. An exception that still leaves an item (a library's error) is caught
// at its phase's loop and fails that item alone, logged once; one outside any item ends only
// the rest of its phase. So the stop-loss sales, settlement, publication and the save run on
// every pass; the worker's own catch stays as a last net.
#include "engine/trading_tick.h"

#include "common/clock.h"
#include "engine/buys.h"
#include "engine/malformed_reply.h"
#include "engine/market_discovery.h"
#include "engine/pending_orders.h"
#include "engine/price_feeds.h"
#include "engine/resting_bids.h"
#include "engine/settlement.h"
#include "engine/stop_loss.h"

void snapshot_bots(Engine& engine, TickPass& pass)
{
    std::lock_guard<std::mutex> lock(engine.mutex);
    pass.bots = engine.bots;
    pass.client = engine.client;
    pass.pending = engine.pending_orders;
}

// Runs one phase of the pass. Its items contain their own failures; an exception outside
// them (collecting or booking) ends only this phase, and the pass goes on with the next.
template <class Phase>
static void run_phase(Engine& engine, const char* name, Phase&& phase)
{
    try {
        phase();
    } catch (const std::exception& error) {
        log_failed_once(engine, std::string("the rest of the ") + name, error);
    }
}

void trading_tick(Engine& engine)
{
    trading_tick(engine, moment_now());
}

void trading_tick(Engine& engine, const Moment& now)
{
    TickPass pass;
    pass.now = now;
    pass.today = today_date();
    snapshot_bots(engine, pass);
    run_phase(engine, "price feeds", [&] { refresh_feeds(engine, pass.bots, pass.now); });
    run_phase(engine, "market checks", [&] { evaluate_bots(engine, pass); });
    run_phase(engine, "buys", [&] { execute_buys(engine, pass.now, pass.client, pass.buys); });
    run_phase(engine, "bid placement", [&] { place_bids(engine, pass.now, pass.client, pass.bids); });
    run_phase(engine, "order look-ups", [&] { check_pending_orders(engine, pass.now, pass.client, pass.today); });
    run_phase(engine, "bid checks", [&] { check_resting_bids(engine, pass.now, pass.client, pass.today); });
    run_phase(engine, "stop-loss checks", [&] { check_stop_losses(engine, pass.now, pass.client, pass.today); });
    run_phase(engine, "settlement", [&] { settle_positions(engine, pass.now, pass.today); });
    run_phase(engine, "balance refresh", [&] { refresh_balance(engine, pass.now.steady, pass.client); });
    publish_statuses(engine, pass.statuses, pass.today);
}
