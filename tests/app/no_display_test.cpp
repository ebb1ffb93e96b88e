// The program started where no window can open (over ssh, or on a display that is gone): one
// line on stderr says why and what it needs, and the program ends with 1.
#include "tests/app/window_session.h"

#include <algorithm>
#include <gtest/gtest.h>

static bool starts_and_ends(const std::string& s, const std::string& head, const std::string& tail)
{
    return s.size() >= head.size() + tail.size() && s.compare(0, head.size(), head) == 0 &&
           s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(StartWithoutDisplay, OneLineSaysWhyAndTheProgramEndsWithOne)
{
    const struct {
        const char* display;  // empty: neither DISPLAY nor WAYLAND_DISPLAY is set
        const char* head;
        const char* tail;
    } cases[] = {
        {"", "Veltrano needs a desktop to show its window: no display was found (DISPLAY is not set).\n", ""},
        // Between the two: GLFW's own reason.
        {":99999", "Veltrano needs a desktop to show its window: the display :99999 could not be opened (", ").\n"},
    };
    for (const auto& c : cases) {
        Installation inst;
        // Nobody listens there: nothing outside is reached while the engine runs its short life.
        inst.settings({{"address", "http://127.0.0.1:1"}});
        ProgramGuard program{inst.start(c.display)};
        ASSERT_GT(program.pid, 0);
        int code = -1;
        ASSERT_TRUE(wait_for_exit(program.pid, step_ms, code)) << c.display;
        EXPECT_EQ(code, 1) << c.display;
        std::string out = inst.log();
        EXPECT_TRUE(starts_and_ends(out, c.head, c.tail)) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}
