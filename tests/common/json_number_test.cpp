#include "common/json_number.h"

#include <gtest/gtest.h>

TEST(JsonDouble, ReadsNumbersAndNumericTexts)
{
    auto j = nlohmann::json::parse(R"({
        "num": 0.55, "int": 7, "text": "0.55", "lead": "12.5abc", "letters": "abc",
        "empty": "", "null": null, "yes": true, "obj": {}, "arr": [1]
    })");
    struct Case {
        const char* key;
        double want;
    };
    const Case cases[] = {{"num", 0.55},   {"int", 7.0},     {"text", 0.55}, {"lead", 12.5},
                          {"letters", -1}, {"empty", -1},    {"null", -1},   {"yes", -1},
                          {"obj", -1},     {"arr", -1},      {"missing", -1}};
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(json_double(j, c.key), c.want) << c.key;
}

TEST(JsonDouble, NeverThrowsOnNonObjects)
{
    EXPECT_DOUBLE_EQ(json_double(nlohmann::json::array({1, 2}), "a"), -1.0);
    EXPECT_DOUBLE_EQ(json_double(nlohmann::json(), "a"), -1.0);
}
