// The History page: the snapshot's settled trades, newest first, in a scrolling table.
#pragma once
#include "engine/engine.h"

#include <string>
#include <vector>

// "When": the closing time as local "%m-%d %H:%M".
std::string trade_when_text(double ts);
// "Bought": "3 NO @ 41c"; any side but "yes" reads NO.
std::string trade_bought_text(const Trade& trade);

// The table's column widths: each column's widest text, rounded up, plus an even share of what
// room is left; no share when the texts need more than the room (the table then scrolls sideways).
std::vector<float> history_column_widths(const std::vector<float>& widest, float room);

void history_tab();
