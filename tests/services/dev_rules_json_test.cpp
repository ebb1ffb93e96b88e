#include "services/dev_rules_json.h"

#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// The Dev fields of a Rules record, for one comparison that prints them all.
struct DevFields {
    bool r;
    double zt, rs;
    int32_t s0, s1;
    double vp;
    int32_t xc;
    double sb, sf;
    bool zsize, bl;
    bool operator==(const DevFields& o) const
    {
        return r == o.r && zt == o.zt && rs == o.rs && s0 == o.s0 && s1 == o.s1 && vp == o.vp && xc == o.xc &&
               sb == o.sb && sf == o.sf && zsize == o.zsize && bl == o.bl;
    }
};

std::ostream& operator<<(std::ostream& os, const DevFields& d)
{
    return os << "r " << d.r << " zt " << d.zt << " rs " << d.rs << " s0 " << d.s0 << " s1 " << d.s1 << " vp " << d.vp
              << " xc " << d.xc << " sb " << d.sb << " sf " << d.sf << " zsize " << d.zsize << " bl " << d.bl;
}

DevFields dev_fields(const Rules& r)
{
    return {r.r, r.zt, r.rs, r.s0, r.s1, r.vp, r.xc, r.sb, r.sf, r.zsize, r.bl};
}

}  // namespace

// Over the 15-minute starter rules, whose own Dev fields are the Rules defaults: sb 0, sf 1.5,
// zsize false, bl false.
TEST(DevRulesJson, DevFieldsAndTheirDefaults)
{
    struct Case {
        const char* entry;
        DevFields want;
    } cases[] = {
        {"{}", {false, 0, 60, -1, -1, 0, -1, 0, 1.5, false, false}},
        {R"({"r": 1})", {true, 0, 60, 8, 13, 0, -1, 8, 1.5, true, true}},
        {R"({"r": true})", {true, 0, 60, 8, 13, 0, -1, 8, 1.5, true, true}},
        {R"({"r": -2.7})", {true, 0, 60, 8, 13, 0, -1, 8, 1.5, true, true}},
        {R"({"r": 1, "s0": 3})", {true, 0, 60, 3, -1, 0, -1, 8, 1.5, true, true}},
        {R"({"r": 1, "s0": -4, "s1": 20})", {true, 0, 60, 8, 13, 0, -1, 8, 1.5, true, true}},
        {R"({"r": 1, "zs": 0, "bl": false, "sb": 2.5, "sf": 3, "zsize": true})",
         {true, 0, 60, 8, 13, 0, -1, 2.5, 3, false, false}},
        // Without "r" the resting-bid keys are not read: zsize stays the user key's, bl the default's.
        {R"({"r": 0, "zsize": true, "zs": 0, "bl": 1, "sb": 5, "sf": 9})", {false, 0, 60, -1, -1, 0, -1, 0, 1.5, true, false}},
        // A fraction is cut toward zero: 0.9 is no "r".
        {R"({"r": 0.9, "s0": 7.9, "s1": -0.5, "xc": -2.5})", {false, 0, 60, 7, 0, 0, -2, 0, 1.5, false, false}},
        {R"({"zt": 1.25, "rs": 30, "vp": 0.5, "xc": 3})", {false, 1.25, 30, -1, -1, 0.5, 3, 0, 1.5, false, false}},
        {R"({"s0": 2147483647, "s1": -2147483648})", {false, 0, 60, 2147483647, -2147483648, 0, -1, 0, 1.5, false, false}},
    };
    for (const Case& c : cases) {
        Rules r = dev_rules_from_json(json::parse(c.entry), starter_rules(false));
        EXPECT_EQ(dev_fields(r), c.want) << c.entry;
    }
}

TEST(DevRulesJson, UserKeysOverTheDefaultsAndDevDefaultsOfItsOwn)
{
    Rules defaults = starter_rules(true);
    // Dev fields already set in the defaults record do not leak into the reader's defaults,
    // except sb, sf and bl, which a preset without "r" keeps.
    defaults.r = true;
    defaults.zt = 4;
    defaults.rs = 5;
    defaults.s0 = 2;
    defaults.vp = 1;
    defaults.xc = 9;
    defaults.sb = 3;
    defaults.sf = 0.5;
    defaults.bl = true;
    Rules r = dev_rules_from_json(json::parse(R"({"lo": 0.7, "max_per_window": 2.9, "stop_loss_px": 0})"), defaults);
    EXPECT_EQ(r.lo, 0.7);
    EXPECT_EQ(r.max_per_window, 2);
    EXPECT_EQ(r.stop_loss_px, 0.7);  // below 0.01 reads as 0.7, as in the state file
    EXPECT_EQ(r.t0, 5.0);            // the hourly starter's
    EXPECT_EQ(r.t1, 20.0);
    EXPECT_EQ(dev_fields(r), (DevFields{false, 0, 60, -1, -1, 0, -1, 3, 0.5, false, true}));
}

TEST(DevRulesJson, RestSecondsAboveZeroAndAtMostADay)
{
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        json rs;
        bool read;
    } cases[] = {
        {0.001, true},
        {1, true},
        {45.5, true},
        {86400, true},
        {0, false},
        {-0.0, false},
        {-5, false},
        {86400.5, false},
        {1e300, false},
        {-1e300, false},
        {inf, false},
        {-inf, false},
        {std::numeric_limits<double>::quiet_NaN(), false},
    };
    for (const auto& c : cases) {
        // Read without "r" as with it: the reader always reads "rs".
        for (int r : {0, 1}) {
            json entry = {{"r", r}, {"rs", c.rs}};
            if (c.read) {
                Rules rules;
                ASSERT_NO_THROW(rules = dev_rules_from_json(entry, starter_rules(false))) << entry.dump();
                EXPECT_EQ(rules.rs, c.rs.get<double>()) << entry.dump();
            } else {
                EXPECT_THROW(dev_rules_from_json(entry, starter_rules(false)), json::type_error) << entry.dump();
            }
        }
    }
}

TEST(DevRulesJson, WrongTypesThrow)
{
    const char* cases[] = {
        "5",
        "[]",
        R"({"r": "1"})",
        R"({"r": null})",
        R"({"zt": true})",
        R"({"rs": "60"})",
        R"({"s0": [8]})",
        R"({"vp": {}})",
        R"({"r": 1, "sb": "8"})",
        R"({"r": 1, "zs": null})",
        R"({"lo": "0.5"})",
        // Whole numbers that 32 bits cannot hold.
        R"({"r": 3000000000})",
        R"({"s1": -2147483649})",
        R"({"xc": 1e300})",
        R"({"r": 18446744073709551615})",
    };
    for (const char* c : cases)
        EXPECT_THROW(dev_rules_from_json(json::parse(c), starter_rules(false)), json::type_error) << c;
    // A resting-bid key of the wrong type is not read without "r".
    EXPECT_NO_THROW(dev_rules_from_json(json::parse(R"({"zs": "x", "bl": null})"), starter_rules(false)));
}
