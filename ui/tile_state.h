// A tile's state word and colour. Reads only its argument: the phone remote calls it on its
// own thread.
#pragma once
#include "engine/engine.h"
#include "ui/palette.h"

struct TileState {
    const char* word = "OFF";  // "OFF", "IN BET", "BUY ZONE" or "WAIT"
    Rgba color;
};

TileState tile_state(const BotStatus& status);
