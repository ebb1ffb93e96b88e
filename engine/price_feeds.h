// Coin prices and volatility from Coinbase Exchange and Kraken, refreshed at the start of
// every trading pass. Engine worker only: the feed maps and kraken_ticker_times are the
// worker's and are touched without Engine::mutex.
#pragma once
#include "engine/engine.h"
#include "engine/volatility.h"

#include <map>
#include <string>
#include <vector>

// Brings the spot price, volatility, candles and ratios of every feed that a bot which is
// on uses up to date (plus the 25-hour minute history of the Dev-rules feeds that need it).
// A failed request keeps the feed's last values; a candle row that cannot be read, or whose
// time is not a plausible Unix time, is skipped; a spot price that is not a finite positive
// number is refused. The feeds' paces (Kraken's ticker every 6 s, candles once a minute) go
// by now.steady; the history's time ranges by now.wall. Never throws on a reply's shape; a feed that fails with a library's
// error keeps its values and is logged once, and the other feeds go on. Call with no lock
// held; every request blocks.
void refresh_feeds(Engine& engine, const std::vector<Bot>& bots, const Moment& now);

// Source text -> steady time of its last Kraken Ticker request; throttles it to one per 6 s.
// Lives for the whole run; tests clear it between cases.
extern std::map<std::string, SteadyTime> kraken_ticker_times;
