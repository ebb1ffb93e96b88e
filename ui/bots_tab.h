// The Bots page: tiles, the selected bot's detail card, ACTIVITY, and the real-money confirmations.
#pragma once
#include "engine/engine.h"

#include <string>
#include <vector>

// Page state. Main thread only.
extern int selected_tile;                   // snapshot index of the bot in the detail card
extern std::string confirm_real_money_bot;  // bot waiting for "Real money?"; empty = none
extern bool confirm_stop_all;               // "Stop all real money?" is open

// Snapshot indexes in tile order: bots that are on first, then the others, each in snapshot order.
std::vector<int> tile_order(const std::vector<BotStatus>& bots);
// selected kept when it names a bot, else the first listed bot (0 when there are none).
int repaired_tile_selection(int selected, const std::vector<int>& order, size_t bot_count);

struct TileGrid {
    int columns = 2;
    float tile_width = 0;
};
TileGrid tile_grid(float available_width);

void bots_tab();
