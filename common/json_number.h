// Checked readers for numbers that come from outside the program: replies of the exchange,
// the price feeds and the maker's server, and files on disk. None of them throws, and none
// turns a value of the wrong type or out of range into a garbage number: it gives nullopt
// (or the reader's stated "unusable" value) and the caller skips the row or fails the reply.
// Converting a JSON value with nlohmann's get<int>() instead is undefined for a float or an
// integer outside the target's range, so readers of outside data use these.
#pragma once
#include <cfloat>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The most dollars that any balance, pot, price or fee from outside may hold: far above a
// real account, and small enough that cents and ten-thousandths of it stay whole numbers
// well inside int64.
inline constexpr double max_dollars = 1e12;

// A member as a double: a JSON number, or the finite number at the start of a JSON string
// (as number_at_start reads it). -1.0 for anything else (missing, null, true/false, object,
// array, text without a number, a text number out of the double range, "inf", "nan").
// Never throws.
double json_double(const nlohmann::json& object, const std::string& key);

// The number at the start of a text as strtod reads it (leading white space skipped, trailing
// text ignored). nullopt when the text does not begin with a number, or when that number is
// not finite or lies outside the double range ("inf", "nan", "1e999", "1e-999").
std::optional<double> number_at_start(const std::string& text);

// A text that is wholly one finite decimal number: an optional sign, digits with an optional
// point, an optional exponent; nothing before or after it. No "inf", "nan" or hexadecimal.
std::optional<double> decimal_text(const std::string& text);

// Whether v is finite and lo <= v <= hi. NaN and the infinities never are.
bool finite_in(double v, double lo, double hi);

// A JSON value as a whole number within [lo, hi]: an integer JSON number, or a floating one
// with no fractional part. nullopt for every other type (texts and true/false included), a
// fraction, or a value outside the range.
std::optional<int64_t> json_int64(const nlohmann::json& value,
                                  int64_t lo = std::numeric_limits<int64_t>::min(),
                                  int64_t hi = std::numeric_limits<int64_t>::max());
std::optional<int32_t> json_int32(const nlohmann::json& value,
                                  int32_t lo = std::numeric_limits<int32_t>::min(),
                                  int32_t hi = std::numeric_limits<int32_t>::max());

// A JSON number (integer or floating) as a double within [lo, hi]; nullopt for every other
// type or a value outside the range.
std::optional<double> json_finite(const nlohmann::json& value, double lo = -DBL_MAX, double hi = DBL_MAX);
