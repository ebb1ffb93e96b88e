// Dev rules: the view that lays a bot's pack preset over its own rules.
#pragma once
#include "engine/engine.h"

// Lays the preset over view (a copy of the bot's own rules): the entry gates always, the
// resting-bid fields only when the preset has `r`; the stake and the stops stay the user's.
// The first call of the run decides, from data/one_buy.txt, whether every view is limited to
// one bet per market window.
void apply_preset(Rules& view, const Rules& preset);
