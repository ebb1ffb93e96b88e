#include "engine/engine.h"

#include <cctype>
#include <gtest/gtest.h>
#include <string>

TEST(ActivityLog, KeepsNewestTwoHundred)
{
    Engine e;
    std::lock_guard<std::mutex> lock(e.mutex);
    for (int i = 0; i < 250; i++)
        log_line(e, "line " + std::to_string(i));
    ASSERT_EQ(e.log.size(), 200u);
    EXPECT_EQ(e.log.front().substr(9), "line 249");
    EXPECT_EQ(e.log.back().substr(9), "line 50");
    // "HH:MM:SS " prefix
    const std::string& l = e.log.front();
    EXPECT_TRUE(isdigit(l[0]) && isdigit(l[1]) && l[2] == ':' && l[5] == ':' && l[8] == ' ') << l;
}
