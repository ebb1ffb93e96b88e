// The trading engine's records: the series catalogue, bots, rules, bets and the one Engine,
// with its stop, its activity log and the helpers every part of the engine uses.
//
// Lock legend for Engine members:
//   E = only while holding Engine::mutex
//   W = engine worker thread only (the tick and what it calls), no lock
#pragma once
#include "common/clock.h"
#include "common/trading_hours.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kalshi::live {
struct LiveClient;
}

struct SeriesInfo {
    std::string name;           // display name, also the bot's key everywhere ("BTC-15m")
    std::string coin;           // "BTC"
    std::string series_ticker;  // Kalshi series ("KXBTC15M")
    std::string price_source;   // Coinbase product id, or "KRAKEN:<pair>:<result key>"
    bool hourly = false;
};

// The 17 series in catalogue order; built once, never changed.
const std::vector<SeriesInfo>& series_catalogue();

struct Rules {
    // The user's 16 keys; JSON keys equal the member names.
    double lo = 0.85;
    double hi = 0.95;
    double t0 = 2.0;
    double t1 = 8.0;
    double zmin = 1.5;
    double stake = 2.0;
    bool stake_pct = false;
    double pct = 5.0;
    int32_t max_per_window = 1;
    double daily_loss = 10.0;
    bool stop_loss_on = true;
    double stop_loss_px = 0.7;
    double pay_hi = 0.0;
    bool near3 = false;
    bool mom = false;
    bool zsize = false;
    // Dev fields: filled only from the Dev-rules pack.
    bool r = false;
    double zt = 0.0;
    double rs = 60.0;              // seconds a bid rests: above 0, at most max_bid_rest_seconds
    int32_t s0 = -1;
    int32_t s1 = -1;
    double vp = 0.0;
    int32_t xc = -1;
    double sb = 0.0;
    double sf = 1.5;
    bool bl = false;
};

Rules starter_rules(bool hourly);

// The longest rest a Dev-rules bid may have (`rs`): a day, far beyond the life of any market
// it bids on. The pack's reader refuses more.
inline constexpr double max_bid_rest_seconds = 86400;

struct BotStatus : SeriesInfo {
    bool on = false;
    bool live = false;
    bool daily_stop_hit = false;   // today's real loss reached daily_loss: further bets go on paper
    Rules rules;                   // the bot's own rules, never the Dev rules
    std::string market_ticker;     // empty when none
    std::string status_text;       // "off" for a bot that is off
    double minutes_left = -1.0;    // -1 when no market is known
    double ask = 0;
    double z = 0;                  // signed safety margin: positive favours "yes"
    double strike = 0;
    double spot = 0;
    std::string side;              // "yes" or "no"
    uint32_t real_wins = 0;
    uint32_t real_losses = 0;      // LOSS or STOP
    int32_t open_count = 0;
    double real_pnl = 0;
    double today_real_pnl = 0;
    double today_paper_pnl = 0;
    bool use_preset = false;
    bool in_pack = false;
};

struct Bot;
// The bot's last published status, with its identity, switches, own rules and Dev-rules
// flags taken from the bot itself (they may have changed since the tick published).
BotStatus status_from_bot(const Bot& bot);

struct Bot : SeriesInfo {
    bool on = false;
    bool live = false;           // never read back from the state file
    bool was_live = false;       // was on real money when saved; the worker puts it back
    Rules rules;
    bool use_preset = true;
    bool in_pack = false;        // the Dev-rules pack holds this bot (not saved)
    Rules preset_rules;
    BotStatus status;            // last status published by the tick
    std::map<std::string, uint32_t> entries;  // bets per market window key
    SteadyTime next_check;       // worker: no market request before it (not saved)
};

// Whether the bot follows its Dev rules: the user lets it and the pack holds it.
bool dev_rules_active(const Bot& bot);

struct Position {
    std::string bot;
    std::string ticker;
    std::string side;            // "yes" or "no"
    int32_t count = 0;
    double price = 0;            // paid per contract, dollars, of the side held
    double fee = 0;
    double close_ts = 0;
    double opened = 0;           // wall clock; with bot and ticker it identifies the position
    bool live = false;
    std::string order_id;        // empty on paper
    double stop_seen = 0;        // wall clock: first seen under its stop price; 0 while not
    double stop_next = 0;        // wall clock: no sale attempt before it
    int32_t stop_tries = 0;      // stop-loss sell attempts made; none after stop_loss_try_limit
    // The stop-loss monitor's waits, on the steady clock (not saved): stamped with the wall
    // stamps above, and from them when a saved position is loaded.
    SteadyTime watched_from;     // a second after its opening
    SteadyTime stop_seen_steady; // with stop_seen
    SteadyTime stop_next_steady; // with stop_next
};

// The stop-loss tries to sell a position at most this many times, this many seconds apart.
inline constexpr int32_t stop_loss_try_limit = 3;
inline constexpr double stop_loss_retry_seconds = 2;
// And watches it from this many seconds after it was opened, selling only when its price is still
// under the stop this many seconds after it was first seen there.
inline constexpr double stop_loss_watch_after_seconds = 1;
inline constexpr double stop_loss_seen_seconds = 1;

struct Trade {
    std::string bot;
    std::string ticker;
    std::string side;
    std::string result;          // "WIN", "LOSS" or "STOP"
    std::string day;             // local date the trade was closed
    int32_t count = 0;
    double price = 0;
    double fee = 0;
    double pnl = 0;              // profit after fees
    double ts = 0;               // time the trade was closed
    bool live = false;
};

// A resting bid is looked at this often while it rests.
inline constexpr double bid_look_seconds = 5;

struct RestingBid {
    std::string bot;
    std::string ticker;
    std::string side;
    std::string order_id;        // empty on paper
    double price = 0;
    double close_ts = 0;
    double placed_at = 0;        // wall clock; with the bot name it identifies the bid
    double cancel_at = 0;        // wall clock: the public trades that count for a paper bid end here
    int32_t count = 0;
    bool live = false;
    bool hourly = false;
    // Its rest was cut short (its bot left real money, or a stop-loss sale on its ticker): its
    // next look cancels it, whatever the machine's clock did since it was placed.
    bool withdrawn = false;
    int32_t unanswered = 0;      // looks in a row that the exchange left without an answer; not saved
    // The monitor's waits, on the steady clock (not saved): stamped at the placing, and from
    // placed_at and cancel_at when a saved bid is loaded.
    SteadyTime checked_at;       // its last look
    SteadyTime rest_end;         // its rest is over (sooner when cut short)
};

// A real order sent to the exchange whose outcome is not booked yet. It is recorded and saved
// before the order goes out, so a lost reply, a kill or a crash between the send and the
// booking leaves a record to look the order up by (its client order id). Ended when the
// outcome is booked, in the same hold of the lock.
struct PendingOrder {
    std::string bot;
    std::string kind;            // "buy", "bid" or "sale"
    std::string ticker;
    std::string side;            // "yes" or "no"
    int32_t count = 0;
    double price = 0;            // the order's limit price of its side as sent (whole cents), dollars
    std::string client_order_id;
    double sent_at = 0;          // the pass's time (wall clock) when it went out
    // sent_at on the exchange's clock (with the offset of the send), so the look-up finds the
    // order whatever the machine's clock did since; 0 in a record saved before it was kept.
    double sent_at_exchange = 0;
    // What its booking needs beyond the order itself.
    double ask = 0;              // buy: the ask it was tested at
    double close_ts = 0;         // buy, bid: the market's close
    bool hourly = false;         // buy, bid
    double rest_s = 0;           // bid: seconds it rests
    double opened = 0;           // sale: with bot and ticker, the position it sells
    double px = 0;               // sale: the stop-loss price it fell under
    int32_t stop_tries = 0;      // sale: attempts before this one
    // Not saved, on the steady clock: the send (the load, for a record saved before the start;
    // the waits that count from it then start whole) and the look-ups (a loaded record is looked
    // up at once).
    SteadyTime sent_steady;
    SteadyTime checked_at;
    std::optional<SteadyTime> first_look_at;  // once the first look-up was made
    int32_t unanswered = 0;      // look-ups in a row the exchange left without an answer
};

struct Candle {
    double open = 0;
    double close = 0;
};

struct DayPnl {
    std::string day;             // "%a %m-%d"
    double pnl = 0;
};

struct BacktestResult {
    bool running = false;
    bool done = false;
    std::string status;
    std::string bot;
    int32_t bets = 0;
    int32_t wins = 0;
    int32_t losses = 0;
    int32_t skipped = 0;
    double pnl = 0;
    double staked = 0;
    double best_day = 0;
    double worst_day = 0;
    double data_time = 0;
    std::vector<DayPnl> days;
};

struct UiSnapshot {
    std::vector<BotStatus> bots;        // catalogue order
    std::vector<Trade> trades;          // newest 300, newest first
    std::deque<std::string> log;        // newest first
    double paper_cash = 0.0;
    double real_cash = -1.0;
    bool has_client = false;
    bool share_results = false;
    bool share_rules = false;
    TradingHours hours;
    bool in_hours = true;
    std::string key_status;
};

// The window's copy of the engine state. Main thread only.
extern UiSnapshot ui_snapshot;

struct Engine;
// The one engine, set by main right after constructing it and never changed.
extern Engine* app_engine;

struct Engine {
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Commands: each takes `mutex` itself; never call one with the lock held.
    std::string set_real_money(const std::string& name, bool on);
    void set_bot_on(const std::string& name, bool on);
    void set_bot_rules(const std::string& name, const Rules& rules);
    void set_use_preset(const std::string& name, bool on);
    void set_trading_hours(TradingHours hours);
    void set_share_results(bool on);
    void set_share_rules(bool on);
    // Refuses (returns false, changes nothing) an amount that is not finite: the state
    // file could not hold it.
    bool reset_paper_cash(double amount);
    std::vector<std::string> live_bot_names();
    UiSnapshot make_snapshot();
    // API key: stores the key id and key (a path or a pasted key), reloads the client and
    // returns the key status text.
    std::string save_api_key(const std::string& key_id, const std::string& key_text);
    std::string get_private_key_path();
    // Asks the exchange for the balance (no lock held meanwhile) and writes key_status.
    void test_connection();

    std::vector<RestingBid> resting_bids;                 // E
    std::vector<PendingOrder> pending_orders;             // E: real orders whose outcome is not booked
    std::map<std::string, int32_t> dev_acted_minute;      // E: "bot|ticker" -> market minute acted on
    std::mutex mutex;
    std::vector<Bot> bots;                                // E: one per catalogue row
    std::vector<Position> positions;                      // E
    std::vector<Position> live_fills_to_report;           // E: real fills kept while sharing is on, sent after the pass
    std::vector<Trade> trades;                            // E: oldest first
    std::deque<std::string> log;                          // E: newest first, at most 200 lines
    double paper_cash = 100.0;                            // E
    double real_cash = -1.0;                              // E: negative until a balance was read
    std::string api_key_id;                               // E
    std::string private_key_path;                         // E
    std::string key_status;                               // E
    std::shared_ptr<kalshi::live::LiveClient> client;     // E: null = no key, paper only
    std::map<std::string, double> spot_price;             // W
    std::map<std::string, double> volatility;             // W
    std::map<std::string, SteadyTime> volatility_time;    // W: steady time of the last volatility
    std::map<std::string, double> regime_ratio;           // W
    std::map<std::string, std::map<int64_t, Candle>> candles;             // W
    std::map<std::string, std::map<int64_t, double>> minute_log_price;    // W
    std::map<std::string, std::map<int64_t, double>> minute_volatility;   // W
    std::map<std::string, double> history_ratio;          // W
    std::map<std::string, bool> history_loaded;           // W
    std::map<std::string, std::string> first_side;        // E: bet key -> side of the first bet
    std::atomic<bool> running{false};                     // the worker runs while set
    std::thread worker;                                   // main thread only: start_engine, stop_engine
    bool dirty = false;                                   // E: the tick saves at the end of its pass
    bool save_failing = false;                            // E: the last save did not reach the disk
    bool share_results = false;                           // E
    bool share_rules = false;                             // E
    TradingHours hours;                                   // E
    SteadyTime next_share_time;                           // E
    bool share_delete_pending = false;                    // E: saved, so a close does not lose it
    SteadyTime last_balance_time;                         // E: the last balance read (its start)
    bool balance_refresh_wanted = false;                  // E
    SteadyTime rate_limited_until;                        // W: no public Kalshi request before this
    double backoff_seconds = 5.0;                         // W: back-off after a 429
    SteadyTime last_discovery_time;                       // W: the last market request
    // W: index at which the previous pass began its turn; from 0, so the first pass begins
    // with the second bot.
    size_t round_robin_index = 0;
    std::map<std::string, SteadyTime> last_buy_time;      // E: bet key -> steady time of the last bet
    SteadyTime next_presets_time;                         // W
    bool resume_pending = true;                           // E
    std::set<std::string> malformed_logged;               // E: lines of skipped replies and items, logged once
    std::mutex backtest_mutex;
    BacktestResult backtest;                              // backtest_mutex
    bool backtest_thread_running = false;                 // backtest_mutex: a test's thread has not ended
    std::atomic<bool> backtest_keep_going{true};          // cleared at shutdown: a test's download stops
};

// Stops and joins the worker, then saves once under the lock. Does nothing when the worker
// never ran. Main thread at shutdown; the destructor repeats it for an engine left running.
void stop_engine(Engine& engine);

// Puts the named bots back on real money, logging for each whether it went back or stayed on
// paper. Takes the lock itself (set_real_money does): call it with none held.
void resume_real_money(Engine& engine, const std::vector<std::string>& names);

// Puts "HH:MM:SS " + text at the front of the activity log; keeps the newest 200 lines.
// The caller holds Engine::mutex.
void log_line(Engine& engine, const std::string& text);

// The engine bot with that display name, or null. Caller holds Engine::mutex.
Bot* engine_bot(Engine& engine, const std::string& name);

// Moves the real-cash estimate by delta (a fill, a sale, a payout). A balance not read yet
// (negative) stays unknown: only a balance read sets it. Caller holds Engine::mutex.
void add_real_cash(Engine& engine, double delta);
