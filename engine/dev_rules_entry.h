// Dev rules: the view that lays a bot's pack preset over its own rules, and the entry test of
// a view with resting bids (`r`), which bids at a market's minute marks instead of buying.
#pragma once
#include "engine/tick_pass.h"

#include <cstdint>

// Lays the preset over view (a copy of the bot's own rules): the entry gates always, the
// resting-bid fields only when the preset has `r`; the stake and the stops stay the user's.
// The first call of the run decides, from data/one_buy.txt, whether every view is limited to
// one bet per market window.
void apply_preset(Rules& view, const Rules& preset);

// The rules the tick judges the bot by: its own, with the preset laid over them while Dev
// rules are active.
Rules rules_view(const Bot& bot);

// Tests the market at its current minute mark and, when every rule holds, sizes a bid and
// queues it; writes t's status text and signed safety, may set t.daily_stop_hit. Acts at
// most once per minute mark of a market (Engine::dev_acted_minute). close_ts and
// minutes_left are those of the chosen market; the spot is t.spot.
void dev_rules_entry(Engine& engine, TickPass& pass, const Bot& bot, const Rules& view, BotStatus& t,
                     const MarketChoice& choice, double close_ts, double minutes_left);

// The minute mark of minutes_left: rounded to the nearest minute in minute-mark mode (vp > 0),
// else rounded up.
int32_t minute_mark(double minutes_left, bool minute_mark_mode);
// Budget multiplier of a safety: 2 from 3 up, 1.5 from 2.5 up, else 1.
double zsize_factor(double safety);
// The bid raised toward the last trade on its side, to at most one cent under the ask (both
// to a tenth of a cent); never lowered. last <= 0 or an ask of a cent or less leave it.
double bid_from_last(double bid, double last, double ask);
// Whether the round closing at close_ts is skipped: Monday to Friday (UTC), at UTC minute of
// the day xc.
bool is_skipped_round(double close_ts, int32_t xc);
