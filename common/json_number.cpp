#include "common/json_number.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

double json_double(const nlohmann::json& object, const std::string& key)
{
    if (!object.is_object())
        return -1.0;
    auto it = object.find(key);
    if (it == object.end())
        return -1.0;
    if (it->is_number())
        return it->get<double>();  // the parser refuses numbers beyond the double range
    if (it->is_string())
        return number_at_start(it->get_ref<const std::string&>()).value_or(-1.0);
    return -1.0;
}

std::optional<double> number_at_start(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::optional<double> decimal_text(const std::string& text)
{
    size_t i = 0, n = text.size();
    auto digits = [&] {
        size_t from = i;
        while (i < n && std::isdigit((unsigned char)text[i]))
            i++;
        return i - from;
    };
    if (i < n && (text[i] == '+' || text[i] == '-'))
        i++;
    size_t whole = digits();
    size_t fraction = 0;
    if (i < n && text[i] == '.') {
        i++;
        fraction = digits();
    }
    if (whole + fraction == 0)
        return std::nullopt;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        i++;
        if (i < n && (text[i] == '+' || text[i] == '-'))
            i++;
        if (digits() == 0)
            return std::nullopt;
    }
    if (i != n)
        return std::nullopt;
    return number_at_start(text);
}

bool finite_in(double v, double lo, double hi)
{
    return std::isfinite(v) && v >= lo && v <= hi;
}

std::optional<int64_t> json_int64(const nlohmann::json& value, int64_t lo, int64_t hi)
{
    int64_t v = 0;
    if (value.is_number_unsigned()) {
        uint64_t u = value.get<uint64_t>();
        if (u > (uint64_t)std::numeric_limits<int64_t>::max())
            return std::nullopt;
        v = (int64_t)u;
    } else if (value.is_number_integer()) {
        v = value.get<int64_t>();
    } else if (value.is_number_float()) {
        double d = value.get<double>();
        // -2^63 and 2^63 are exact doubles; the cast is defined only strictly inside them
        // (or at -2^63 itself).
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        v = (int64_t)d;
    } else {
        return std::nullopt;
    }
    if (v < lo || v > hi)
        return std::nullopt;
    return v;
}

std::optional<int32_t> json_int32(const nlohmann::json& value, int32_t lo, int32_t hi)
{
    std::optional<int64_t> v = json_int64(value, lo, hi);
    if (!v)
        return std::nullopt;
    return (int32_t)*v;
}

std::optional<double> json_finite(const nlohmann::json& value, double lo, double hi)
{
    if (!value.is_number())
        return std::nullopt;
    double d = value.get<double>();
    if (!finite_in(d, lo, hi))
        return std::nullopt;
    return d;
}
