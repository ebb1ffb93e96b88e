/*
 * Checks three helpers from the live client. json_number_field reads a key as a number, taking
 * JSON numbers or numeric texts and giving 0 for anything else. json_number_first_of returns the
 * first key that reads as a number. order_id_is_safe accepts ids like "A_b.c-9" and refuses ids
 * that are empty, only dots, or hold "/", "~", " ", "%", "+" or NUL.
 */
#include "exchange/live_client.h"

#include <gtest/gtest.h>

using namespace kalshi::live;
using nlohmann::json;

TEST(JsonNumberField, NumbersAndNumericTexts)
{
    // "lead" shows leading spaces and trailing junk around a number are tolerated, giving 7.25.
    // "huge" overflows a double and reads as 0, not infinity.
    const json v = json::parse(R"({"i": 3, "u": 18446744073709551615, "f": 0.45, "t": "2.5", "lead": "  7.25xyz",
                                   "abc": "abc", "empty": "", "huge": "1e999", "b": true, "n": null, "a": [1], "o": {}})");
    struct {
        const char* key;
        double want;
    } cases[] = {
        {"i", 3},      {"u", 18446744073709551615.0}, {"f", 0.45}, {"t", 2.5}, {"lead", 7.25}, {"abc", 0},
        {"empty", 0},  {"huge", 0},                   {"b", 0},    {"n", 0},   {"a", 0},       {"o", 0},
        {"missing", 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(json_number_field(v, c.key), c.want) << c.key;
    // A value that is not an object gives 0 whatever the key.
    EXPECT_EQ(json_number_field(json::array({1}), "i"), 0);
    EXPECT_EQ(json_number_field(json("5"), "i"), 0);
}

TEST(JsonNumberField, FirstOfTwoKeys)
{
    const json v = json::parse(R"({"x": "x", "three": 3, "zero": 0, "text": "1.5"})");
    EXPECT_EQ(json_number_first_of(v, "x", "three"), 3);
    EXPECT_EQ(json_number_first_of(v, "zero", "three"), 0);  // a present number wins, even zero
    EXPECT_EQ(json_number_first_of(v, "missing", "text"), 1.5);
    EXPECT_EQ(json_number_first_of(v, "text"), 1.5);
    // Neither key reads as a number, so the result falls back to 0.
    EXPECT_EQ(json_number_first_of(v, "missing", "x"), 0);
    EXPECT_EQ(json_number_first_of(json::array(), "three", "zero"), 0);
}

TEST(RequestPaths, OrderIdCharacters)
{
    for (std::string id : {"5f1c2e7a-0000-4000-8000-000000000001", "a", "A_b.c-9", "...x"})
        EXPECT_TRUE(order_id_is_safe(id)) << id;
    // The NUL case is built with an explicit length so the byte and "b" stay in the string.
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "a~b", "a b", "a%41", "a+b", std::string("a\0b", 3)})
        EXPECT_FALSE(order_id_is_safe(id)) << id;
}
