/*
 * Picks a tile's word and colour by priority: a bot that is off, then one with open bets, then a
 * status text that reads like buying, else waiting. The "BUY" test matches only at the start of
 * the text and is case-sensitive.
 */
#include "ui/tile_state.h"

TileState tile_state(const BotStatus& s)
{
    if (!s.on)
        return {"OFF", Rgba{0.42f, 0.45f, 0.5f, 1.0f}};
    if (s.open_count > 0)
        return {"IN BET", Rgba{0.98f, 0.8f, 0.08f, 1.0f}};
    const std::string& t = s.status_text;
    if (t.compare(0, 3, "BUY") == 0 || t.find("buying now") != std::string::npos ||
        t.find("placing a bid") != std::string::npos || t.find("bid waiting") != std::string::npos)
        return {"BUY ZONE", Palette::green};
    return {"WAIT", Palette::amber};
}
