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

// The detail card's controls, as widths in pixels: the three mode buttons with their spacing,
// the bet size (stepper or "Bets ..% of cash"), "Edit rules", the real record and today's
// figures.
struct DetailWidths {
    float modes = 0, bet = 0, edit = 0, record = 0, today = 0;
};
// Which of them start a row of their own in a card whose content is that wide. The bet size
// follows the mode buttons and the figures follow "Edit rules" while they fit; what does not
// fit goes under the item before it, and "Edit rules" joins a bet size that had to go under.
struct DetailBreaks {
    bool bet = false;
    bool edit = true;
    bool record = false;
    bool today = false;
};
DetailBreaks detail_breaks(const DetailWidths& widths, float avail);

// What the card's height is made of: its header (avatar beside the title and the wrapped
// status line), a button's height, an input field's, a text line's, the item spacing and the
// card's padding; stop_line: the daily-stop line shows under the rest.
struct DetailMetrics {
    float header = 0, button = 0, frame = 0, text = 0, spacing = 0, padding = 0;
    bool stop_line = false;
};
// The height that shows the whole card laid out with those breaks, rounded up to a pixel.
float detail_card_height(const DetailBreaks& breaks, const DetailMetrics& metrics);

void bots_tab();
