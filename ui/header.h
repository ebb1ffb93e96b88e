// The header card above every page: money figures, RECENT WINS, hours line; and the status
// message under it.
#pragma once
#include "engine/engine.h"

#include <string>
#include <vector>

struct HeaderFigures {
    int live_count = 0;       // bots on real money
    double real_today = 0;    // today's real-money result over all bots
};

HeaderFigures header_figures(const std::vector<BotStatus>& bots);
// The newest wins, at most four, newest first.
std::vector<const Trade*> recent_wins_rows(const std::vector<Trade>& trades);
// "BTC-15m" as "BTC 15m".
std::string bot_label(std::string name);

// How the stat row fits the width it has: the gap after each of its items, and the scale of
// its texts (1 = the labels' body size, values at 1.3 times that).
struct StatRowFit {
    float gap = 44;
    float scale = 1;
};
// text_width: the items' text widths at scale 1; fixed_width: what does not scale (button
// padding); gaps: the gaps between items; avail: the width up to where the row must end.
// The gaps shrink first, to 16 px; only then the texts, down to half size.
StatRowFit fit_stat_row(float text_width, float fixed_width, int gaps, float avail);

// RECENT WINS' four columns (amount, bot, money, age): each one's left edge from the
// column's start and the scale of their texts. The columns keep their usual places (0, 72,
// 160, 222) where the texts allow, move right where a text before them is wider, and pack
// together, then shrink (to half size at most), when they would pass avail.
struct WinsColumns {
    float x[4] = {0, 72, 160, 222};
    float scale = 1;
};
WinsColumns recent_wins_columns(const float widths[4], float avail);

void header();
// The status message under the header, in the gap above the page, or over the page's top
// when that gap is scrolled away or the message needs more than one line. Takes no room in
// the layout: the page never moves for it.
void status_line();
