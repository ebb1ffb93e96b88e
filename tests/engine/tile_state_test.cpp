/*
 * Checks, case by case, the word tile_state gives a bot's status. Being off outranks an open bet,
 * an open bet outranks the status text, and certain case-sensitive texts mark the buy zone while
 * any other text, empty included, means waiting.
 */
#include "engine/tile_state.h"

#include <gtest/gtest.h>

// Sets only the three fields the cases vary; every other field keeps its BotStatus default.
static BotStatus status(bool on, int32_t open_count, const char* text)
{
    BotStatus s;
    s.on = on;
    s.open_count = open_count;
    s.status_text = text;
    return s;
}

TEST(TileState, WordOfABotsStatus)
{
    const struct {
        BotStatus s;
        const char* word;
    } cases[] = {
        {status(false, 0, "BUY now"), "OFF"},
        {status(false, 2, ""), "OFF"},                      // off wins over an open bet
        {status(true, 1, "waiting: too early"), "IN BET"},
        {status(true, 0, "waiting: price too low"), "WAIT"},
        {status(true, 0, "BUY YES at 91c"), "BUY ZONE"},
        {status(true, 0, "buy yes at 91c"), "WAIT"},       // case-sensitive
        {status(true, 0, "ready - buying now"), "BUY ZONE"},
        {status(true, 0, "Dev rules: placing a bid"), "BUY ZONE"},
        {status(true, 0, "Dev rules: bid waiting 20s"), "BUY ZONE"},
        {status(true, 0, ""), "WAIT"},
    };
    // The status text names a failing case, though the two empty-text cases print alike.
    for (const auto& c : cases)
        EXPECT_STREQ(tile_state_word(tile_state(c.s)), c.word) << c.s.status_text;
}
