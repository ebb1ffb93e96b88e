// A bot tile's state: a pure function of the bot's published status. It reads only its
// argument, so the window and the phone remote's thread both call it; the window gives each
// state its colour (ui/widgets.h).
#pragma once
#include "engine/engine.h"

enum class TileState { off, in_bet, buy_zone, wait };

TileState tile_state(const BotStatus& status);

// "OFF", "IN BET", "BUY ZONE" or "WAIT".
const char* tile_state_word(TileState state);
