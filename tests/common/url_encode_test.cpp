#include "common/url_encode.h"

#include <gtest/gtest.h>

TEST(PercentEncode, KeepsTickersAndEncodesEverythingElse)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"KXBTC15M-26DEC141215-15", "KXBTC15M-26DEC141215-15"},
        {"KXBTCD-25JAN0117-T96999.99", "KXBTCD-25JAN0117-T96999.99"},
        {"a_b~c", "a_b~c"},
        {"", ""},
        // What would change the request: path separators, a query, a fragment, blanks.
        {"../portfolio/orders", "..%2Fportfolio%2Forders"},
        {"X?status=settled&limit=1", "X%3Fstatus%3Dsettled%26limit%3D1"},
        {"X#frag", "X%23frag"},
        {"A B+C%", "A%20B%2BC%25"},
        {std::string("\xC3\xA9\n", 3), "%C3%A9%0A"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}
