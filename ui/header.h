// The header card above every page: money figures, RECENT WINS, hours line, status message.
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

void header();
