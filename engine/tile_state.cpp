/*
 * Maps a bot's status to its tile state in fixed order: off, then any open position, then buy
 * wording in the text, else wait.
 */
#include "engine/tile_state.h"

TileState tile_state(const BotStatus& s)
{
    if (!s.on)
        return TileState::off;
    if (s.open_count > 0)
        return TileState::in_bet;
    const std::string& t = s.status_text;
    // A text starting "BUY" counts, so "BUYING" does too; the other phrases match anywhere in it.
    if (t.compare(0, 3, "BUY") == 0 || t.find("buying now") != std::string::npos ||
        t.find("placing a bid") != std::string::npos || t.find("bid waiting") != std::string::npos)
        return TileState::buy_zone;
    return TileState::wait;
}

const char* tile_state_word(TileState state)
{
    switch (state) {
    case TileState::off:
        return "OFF";
    case TileState::in_bet:
        return "IN BET";
    case TileState::buy_zone:
        return "BUY ZONE";
    case TileState::wait:
        break;
    }
    return "WAIT";
}
