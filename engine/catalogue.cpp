/*
 * A fixed table of the tradable series, plus the default rules a new bot starts from; neither
 * reads engine state.
 */
#include "engine/engine.h"

const std::vector<SeriesInfo>& series_catalogue()
{
    // Function-local static: built once, safe from any thread.
    static const std::vector<SeriesInfo> rows = {
        {"BTC-15m", "BTC", "KXBTC15M", "BTC-USD", false},
        {"ETH-15m", "ETH", "KXETH15M", "ETH-USD", false},
        {"SOL-15m", "SOL", "KXSOL15M", "SOL-USD", false},
        {"XRP-15m", "XRP", "KXXRP15M", "XRP-USD", false},
        {"DOGE-15m", "DOGE", "KXDOGE15M", "DOGE-USD", false},
        {"BNB-15m", "BNB", "KXBNB15M", "BNB-USD", false},
        {"HYPE-15m", "HYPE", "KXHYPE15M", "HYPE-USD", false},
        {"ZEC-15m", "ZEC", "KXZEC15M", "ZEC-USD", false},
        {"NEAR-15m", "NEAR", "KXNEAR15M", "NEAR-USD", false},
        {"EURUSD-15m", "EURUSD", "KXEURUSD15M", "KRAKEN:EURUSD:ZEURZUSD", false},
        {"GBPUSD-15m", "GBPUSD", "KXGBPUSD15M", "KRAKEN:GBPUSD:ZGBPZUSD", false},
        {"BTC-1h", "BTC", "KXBTCD", "BTC-USD", true},
        {"ETH-1h", "ETH", "KXETHD", "ETH-USD", true},
        {"SOL-1h", "SOL", "KXSOLD", "SOL-USD", true},
        {"XRP-1h", "XRP", "KXXRPD", "XRP-USD", true},
        {"BNB-1h", "BNB", "KXBNBD", "BNB-USD", true},
        {"HYPE-1h", "HYPE", "KXHYPED", "HYPE-USD", true},
    };
    return rows;
}

Rules starter_rules(bool hourly)
{
    Rules r;
    r.lo = 0.85;
    r.hi = 0.95;
    r.zmin = 1.5;
    r.stake = 2.0;
    r.max_per_window = 1;
    r.daily_loss = 10.0;
    // Hourly bots enter with 5 to 20 minutes left and have no stop-loss. 15-minute bots enter with
    // 2 to 8 minutes left and keep a stop-loss at 0.70.
    if (hourly) {
        r.t0 = 5.0;
        r.t1 = 20.0;
        r.stop_loss_on = false;
    } else {
        r.t0 = 2.0;
        r.t1 = 8.0;
        r.stop_loss_on = true;
        r.stop_loss_px = 0.7;
    }
    return r;
}
