// The History page: the snapshot's settled trades, newest first, in a scrolling table.
#pragma once
#include "engine/engine.h"

#include <string>

// "When": the closing time as local "%m-%d %H:%M".
std::string trade_when_text(double ts);
// "Bought": "3 NO @ 41c"; any side but "yes" reads NO.
std::string trade_bought_text(const Trade& trade);

void history_tab();
