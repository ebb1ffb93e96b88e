/*
 * Tests the update pill's whole-second countdown, its message text and how release notes are split
 * into display lines.
 */
#include "ui/update_display.h"

#include "services/update_install.h"

#include <gtest/gtest.h>

TEST(UpdatePill, CountsDownTheWholeSecondsLeft)
{
    const struct {
        double elapsed;
        int left;
    } cases[] = {
        {0.0, 20}, {0.4, 20}, {1.0, 19}, {19.6, 1}, {20.0, 0}, {20.5, 0}, {300.0, 0},
    };
    // The countdown is 20 s and rounds partial seconds up: 0.4 s elapsed still shows 20, 19.6 s
    // shows 1, and anything past 20 s stays at 0.
    for (const auto& c : cases)
        EXPECT_EQ(update_seconds_left(SteadyTime{1000}, SteadyTime{1000} + c.elapsed), c.left) << c.elapsed;
}

TEST(UpdatePill, Text)
{
    UpdateStatus s;
    s.ready = true;
    s.offered_build = 49;
    s.ready_time = SteadyTime{500};
    // 505.5 - 500 = 5.5 s elapsed leaves 14.5 s, which shows as 15s; notes are appended raw, bars
    // and all, after two spaces.
    EXPECT_EQ(update_pill_text(s, SteadyTime{505.5}),
              "Updating to build 49 in 15s - bots on real money switch back on automatically.");
    s.notes = "Faster start|Clearer pill";
    EXPECT_EQ(update_pill_text(s, SteadyTime{505.5}),
              "Updating to build 49 in 15s - bots on real money switch back on automatically.  What's new: Faster "
              "start|Clearer pill");
}

TEST(UpdateCompleted, NoteLines)
{
    const struct {
        const char* notes;
        std::vector<std::string> lines;
    } cases[] = {
        {"Faster start| |Clearer pill|", {"Faster start", "Clearer pill"}},
        {"One long item without a bar", {"One long item without a bar"}},
        {"\t a \t|b", {"a", "b"}},
        {" | \t |", {}},
        {"", {}},
    };
    // Notes split on '|', each piece is trimmed of spaces and tabs and blank pieces are dropped,
    // so an empty string or only blanks gives no lines.
    for (const auto& c : cases)
        EXPECT_EQ(update_note_lines(c.notes), c.lines) << c.notes;
}
