/*
 * Tests the checked number readers. json_double takes a key's number or numeric text and gives -1
 * for anything else. number_at_start reads a leading number, while decimal_text needs the whole
 * text to be one. finite_in checks an inclusive range. json_int64, json_int32 and json_finite
 * accept only finite JSON numbers that are whole where asked and within range. Each case table
 * pairs an input with its expected result, and a failure names the input.
 */
#include "common/json_number.h"

#include <cmath>
#include <gtest/gtest.h>

using nlohmann::json;

TEST(JsonDouble, ReadsNumbersAndNumericTexts)
{
    // The object holds every JSON value type, plus texts that strtod reads as infinity, NaN, an
    // overflow or an underflow.
    auto j = json::parse(R"({
        "num": 0.55, "int": 7, "text": "0.55", "lead": "12.5abc", "letters": "abc",
        "empty": "", "null": null, "yes": true, "obj": {}, "arr": [1],
        "inf": "inf", "minus_inf": "-Infinity", "nan": "nan", "huge": "1e999", "tiny": "1e-999",
        "huge_number": 1e300
    })");
    struct Case {
        const char* key;
        double want;
    };
    // Texts that strtod turns into infinities or NaN, or that overflow, are no number at all.
    const Case cases[] = {{"num", 0.55},   {"int", 7.0},        {"text", 0.55},   {"lead", 12.5},
                          {"letters", -1}, {"empty", -1},       {"null", -1},     {"yes", -1},
                          {"obj", -1},     {"arr", -1},         {"missing", -1},  {"inf", -1},
                          {"minus_inf", -1}, {"nan", -1},       {"huge", -1},     {"tiny", -1},
                          {"huge_number", 1e300}};
    // -1 stands for every non-number, so a missing key, null and a text of letters look the same
    // to a caller. 1e-999 underflows and is refused like 1e999.
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(json_double(j, c.key), c.want) << c.key;
}

TEST(JsonDouble, NeverThrowsOnNonObjects)
{
    // Arrays and null give -1 rather than an exception.
    EXPECT_DOUBLE_EQ(json_double(json::array({1, 2}), "a"), -1.0);
    EXPECT_DOUBLE_EQ(json_double(json(), "a"), -1.0);
}

TEST(NumberTexts, NumberAtStartAndWholeDecimalText)
{
    struct Case {
        const char* text;
        std::optional<double> at_start;  // number_at_start
        std::optional<double> whole;     // decimal_text
    };
    const std::optional<double> none;
    // number_at_start takes a numeric prefix, while decimal_text needs the whole text. Spaces, a
    // bare e, a comma or trailing letters fail only the second. strtod reads 0x10 as hexadecimal
    // 16, so it passes only number_at_start.
    const Case cases[] = {
        {"1.05", 1.05, 1.05},
        {"-2", -2.0, -2.0},
        {"+3.5e2", 350.0, 350.0},
        {".5", 0.5, 0.5},
        {"5.", 5.0, 5.0},
        {"12.5abc", 12.5, none},
        {" 1", 1.0, none},
        {"1 ", 1.0, none},
        {"1e", 1.0, none},
        {"1,5", 1.0, none},
        {"0x10", 16.0, none},
        {"", none, none},
        {".", none, none},
        {"-", none, none},
        {"abc", none, none},
        {"inf", none, none},
        {"-INF", none, none},
        {"infinity", none, none},
        {"nan", none, none},
        {"NaN(1)", none, none},
        {"1e999", none, none},
        {"-1e999", none, none},
        {"1e-999", none, none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(number_at_start(c.text), c.at_start) << '"' << c.text << '"';
        EXPECT_EQ(decimal_text(c.text), c.whole) << '"' << c.text << '"';
    }
}

TEST(CheckedNumbers, FiniteIn)
{
    EXPECT_TRUE(finite_in(0, 0, 1));
    EXPECT_TRUE(finite_in(1, 0, 1));
    // Both bounds are inclusive, and values a hair outside either one fail.
    EXPECT_FALSE(finite_in(1.0000001, 0, 1));
    EXPECT_FALSE(finite_in(-0.0000001, 0, 1));
    // NaN and infinities fail even against the widest bounds; infinite bounds do not let infinity
    // through.
    EXPECT_FALSE(finite_in(NAN, -DBL_MAX, DBL_MAX));
    EXPECT_FALSE(finite_in(INFINITY, -INFINITY, INFINITY));
    EXPECT_FALSE(finite_in(-INFINITY, -INFINITY, INFINITY));
    // DBL_MAX is finite, so it passes when it is the bound itself.
    EXPECT_TRUE(finite_in(DBL_MAX, -DBL_MAX, DBL_MAX));
}

TEST(CheckedNumbers, WholeNumbersWithTypeAndRangeChecks)
{
    const int64_t min64 = std::numeric_limits<int64_t>::min();
    const int64_t max64 = std::numeric_limits<int64_t>::max();
    const std::optional<int64_t> none;
    struct Case {
        const char* value;            // JSON text
        std::optional<int64_t> want;  // json_int64 over the whole int64 range
    };
    // Whole floats such as 3.0 and -0.0 count as integers. -2^63 as a double is exact and in
    // range, while 2^63 is one past the int64 maximum in any form.
    const Case cases[] = {
        {"0", 0},
        {"-1", -1},
        {"1700000000", 1700000000},
        {"3.0", 3},                                   // a whole float is a whole number
        {"-0.0", 0},
        {"9223372036854775807", max64},
        {"-9223372036854775808", min64},
        {"-9223372036854775808.0", min64},            // -2^63 as a float is exact and in range
        {"9223372036854775808", none},                // 2^63: past int64 as an unsigned integer
        {"18446744073709551615", none},
        {"9223372036854775808.0", none},              // 2^63 as a float
        {"99999999999999999999999", none},            // parsed as a float far past int64
        {"1e300", none},
        {"-1e300", none},
        {"1.5", none},
        {"-0.5", none},
        {"\"5\"", none},
        {"true", none},
        {"null", none},
        {"[1]", none},
        {"{}", none},
    };
    for (const Case& c : cases)
        EXPECT_EQ(json_int64(json::parse(c.value)), c.want) << c.value;

    // Ranges, inclusive at both ends.
    EXPECT_EQ(json_int64(json(10), 0, 10), 10);
    EXPECT_EQ(json_int64(json(11), 0, 10), none);
    EXPECT_EQ(json_int64(json(-1), 0, 10), none);
    // json_int32 applies the int32 range by default; 2147483648 and -2147483649 lie one past each
    // end.
    EXPECT_EQ(json_int32(json::parse("2147483647")), 2147483647);
    EXPECT_EQ(json_int32(json::parse("-2147483648")), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(json_int32(json::parse("2147483648")), std::nullopt);
    EXPECT_EQ(json_int32(json::parse("-2147483649")), std::nullopt);
    // 1e10 is a whole float, but it is past int32.
    EXPECT_EQ(json_int32(json::parse("1e10")), std::nullopt);
    EXPECT_EQ(json_int32(json::parse("4.0"), 0, 5), 4);
    EXPECT_EQ(json_int32(json::parse("6"), 0, 5), std::nullopt);
}

TEST(CheckedNumbers, FiniteJsonNumbers)
{
    // json_finite takes any finite JSON number as a double, a large unsigned one included.
    EXPECT_EQ(json_finite(json::parse("1e308")), 1e308);
    EXPECT_EQ(json_finite(json::parse("-7")), -7.0);
    // 2^64-1 is stored unsigned and rounds to 2^64 as a double, on both sides of the comparison.
    EXPECT_EQ(json_finite(json::parse("18446744073709551615")), 18446744073709551615.0);
    EXPECT_EQ(json_finite(json::parse("0.5"), 0, 1), 0.5);
    EXPECT_EQ(json_finite(json::parse("1.5"), 0, 1), std::nullopt);
    // Strings, booleans, null and containers are refused, even the text "1".
    for (const char* other : {"\"1\"", "true", "null", "[]", "{}"})
        EXPECT_EQ(json_finite(json::parse(other)), std::nullopt) << other;
}
