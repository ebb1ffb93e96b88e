#include "services/dev_rules_json.h"

#include "engine/state_file.h"

#include <cmath>
#include <cstdint>
#include <limits>

using nlohmann::json;

[[noreturn]] static void wrong_type(const json& value, const char* key, const char* want)
{
    throw json::type_error::create(302, std::string("\"") + key + "\" must be " + want + ", not " + value.type_name(),
                                   &value);
}

static double read_number(const json& entry, const char* key, double def)
{
    auto it = entry.find(key);
    if (it == entry.end())
        return def;
    if (!it->is_number())
        wrong_type(*it, key, "a number");
    return it->get<double>();
}

// Any JSON number cut toward zero, or true/false as 1/0. A value the field cannot hold is
// refused like a wrong type rather than clamped into something the pack never said.
static int32_t read_integer(const json& entry, const char* key, int32_t def)
{
    auto it = entry.find(key);
    if (it == entry.end())
        return def;
    if (it->is_boolean())
        return it->get<bool>() ? 1 : 0;
    if (!it->is_number())
        wrong_type(*it, key, "a number");
    double v = std::trunc(it->get<double>());
    if (!(v >= (double)std::numeric_limits<int32_t>::min() && v <= (double)std::numeric_limits<int32_t>::max()))
        wrong_type(*it, key, "a whole number of 32 bits");
    return (int32_t)v;
}

// A bid's rest: more than 0 and at most max_bid_rest_seconds. Any other number is refused like
// a wrong type: it would give the bid no end, or an exchange-side end time no order can carry.
static double read_rest_seconds(const json& entry)
{
    double rs = read_number(entry, "rs", 60.0);
    if (!(rs > 0 && rs <= max_bid_rest_seconds))
        wrong_type(entry["rs"], "rs", "a number of seconds above 0 and at most a day");
    return rs;
}

Rules dev_rules_from_json(const json& entry, const Rules& defaults)
{
    Rules r = rules_from_json(entry, defaults);
    // The Dev fields' defaults are the reader's own, not the defaults record's.
    r.r = read_integer(entry, "r", 0) != 0;
    r.zt = read_number(entry, "zt", 0.0);
    r.rs = read_rest_seconds(entry);
    r.s0 = read_integer(entry, "s0", -1);
    r.s1 = read_integer(entry, "s1", -1);
    r.vp = read_number(entry, "vp", 0.0);
    r.xc = read_integer(entry, "xc", -1);
    if (r.r) {
        r.sb = read_number(entry, "sb", 8.0);
        r.sf = read_number(entry, "sf", 1.5);
        r.zsize = read_integer(entry, "zs", 1) != 0;
        r.bl = read_integer(entry, "bl", 1) != 0;
        // A resting-bid preset without quiet hours gets 08:00 to 13:00 UTC, whatever "s1" said.
        if (r.s0 < 0) {
            r.s0 = 8;
            r.s1 = 13;
        }
    }
    return r;
}
