#include "common/outside_json.h"

#include <gtest/gtest.h>
#include <string>

using nlohmann::json;

// Arrays nested `levels` deep: "[[[]]]" for 3.
static std::string nested(int levels)
{
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(OutsideJson, DepthCountsTheBracketsOutsideStrings)
{
    const int max = outside_json_max_depth;
    const std::string inner = nested(max - 1);
    const struct {
        const char* what;
        std::string text;
        bool too_deep;
    } cases[] = {
        {"arrays at the limit", nested(max), false},
        {"arrays one past it", nested(max + 1), true},
        {"objects and arrays one past it", std::string(max / 2, '[') + R"({"a":)" + nested(max / 2) + "}" +
                                               std::string(max / 2, ']'),
         true},
        {"siblings each at the limit", "[" + inner + "," + inner + "," + inner + "]", false},
        {"a string of brackets at the limit", std::string(max - 1, '[') + "[\"" + std::string(1000, '[') + "\"]" +
                                                  std::string(max - 1, ']'),
         false},
        {"closing brackets inside a string", R"(["]]]]",)" + nested(max) + "]", true},
        {"an escaped quote inside a string", std::string(max, '[') + R"("\"[{")" + std::string(max, ']'), false},
        {"a quote after an escaped backslash", R"(["\\",)" + nested(max) + "]", true},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(json_nested_too_deep(c.text), c.too_deep);
    }
}

// The text of the parse error a parse throws; empty when it throws none.
template <class Parse>
static std::string parse_error_of(Parse parse)
{
    try {
        (void)parse();
    } catch (const json::parse_error& e) {
        return e.what();
    }
    return "";
}

TEST(OutsideJson, ReadsAtTheLimitAndRefusesOnePastIt)
{
    const int max = outside_json_max_depth;
    const std::string limit = nested(max);
    EXPECT_EQ(parse_outside_json(limit).dump(), limit);
    EXPECT_EQ(parse_outside_json(limit, false).dump(), limit);

    for (int depth : {max + 1, 100000}) {
        SCOPED_TRACE(depth);
        const std::string deep = nested(depth);
        EXPECT_TRUE(parse_outside_json(deep, false).is_discarded());
        EXPECT_EQ(parse_error_of([&] { return parse_outside_json(deep); }),
                  "[json.exception.parse_error.101] parse error at byte 129: JSON nested deeper than 128 levels");
    }
}

TEST(OutsideJson, AnyOtherTextReadsAsNlohmannReadsIt)
{
    for (const char* text : {R"({"a":[1,"two",null]})", "  7 ", "<html>busy</html>", "[1] // a comment", "{} {}",
                             R"({"a":)", ""}) {
        SCOPED_TRACE(text);
        json quiet = parse_outside_json(text, false);
        json plain = json::parse(text, nullptr, false);
        EXPECT_EQ(quiet.is_discarded(), plain.is_discarded());
        if (!plain.is_discarded()) {
            EXPECT_EQ(quiet, plain);
        }
        EXPECT_EQ(parse_error_of([&] { return parse_outside_json(text); }),
                  parse_error_of([&] { return json::parse(text); }));
    }
}
