#include "engine/dev_rules_entry.h"

#include <gtest/gtest.h>

// A preset that differs from the defaults in every field it may carry.
static Rules odd_preset(bool r)
{
    Rules p;
    p.lo = 0.5, p.hi = 0.6, p.t0 = 3, p.t1 = 9, p.zmin = 2.2, p.pay_hi = 0.9, p.near3 = true, p.mom = true;
    p.zsize = true, p.max_per_window = 3;
    p.stake = 50, p.stake_pct = true, p.pct = 20, p.daily_loss = 99, p.stop_loss_on = false, p.stop_loss_px = 0.1;
    p.r = r, p.zt = 3, p.rs = 45, p.s0 = 2, p.s1 = 5, p.vp = 1.2, p.xc = 540, p.sb = 8, p.sf = 2, p.bl = true;
    return p;
}

TEST(ApplyPreset, RestingBidPresetBringsItsDevFieldsAndKeepsTheUsersMoney)
{
    Rules own = starter_rules(false);
    own.stake = 7;
    Rules view = own;
    apply_preset(view, odd_preset(true));
    EXPECT_EQ(view.lo, 0.5);
    EXPECT_EQ(view.hi, 0.6);
    EXPECT_EQ(view.t0, 3);
    EXPECT_EQ(view.t1, 9);
    EXPECT_EQ(view.zmin, 2.2);
    EXPECT_EQ(view.pay_hi, 0.9);
    EXPECT_TRUE(view.near3 && view.mom && view.zsize);
    EXPECT_EQ(view.max_per_window, 3);
    EXPECT_TRUE(view.r);
    EXPECT_EQ(view.zt, 3);
    EXPECT_EQ(view.rs, 45);
    EXPECT_EQ(view.s0, 2);
    EXPECT_EQ(view.s1, 5);
    EXPECT_EQ(view.vp, 1.2);
    EXPECT_EQ(view.xc, 540);
    EXPECT_EQ(view.sb, 8);
    EXPECT_EQ(view.sf, 2);
    EXPECT_TRUE(view.bl);
    // The stake and the stops stay the user's.
    EXPECT_EQ(view.stake, 7);
    EXPECT_FALSE(view.stake_pct);
    EXPECT_EQ(view.pct, own.pct);
    EXPECT_EQ(view.daily_loss, own.daily_loss);
    EXPECT_EQ(view.stop_loss_on, own.stop_loss_on);
    EXPECT_EQ(view.stop_loss_px, own.stop_loss_px);
}

TEST(ApplyPreset, PresetWithoutRestingBidsClearsTheBidFields)
{
    Rules view = starter_rules(true);
    apply_preset(view, odd_preset(false));
    EXPECT_EQ(view.lo, 0.5);
    EXPECT_FALSE(view.r);
    EXPECT_EQ(view.zt, 0);
    EXPECT_EQ(view.rs, 60);
    EXPECT_EQ(view.s0, -1);
    EXPECT_EQ(view.s1, -1);
    EXPECT_EQ(view.sb, 0);
    EXPECT_EQ(view.sf, 0);
    EXPECT_FALSE(view.bl);
    // vp and xc stay the view's own.
    EXPECT_EQ(view.vp, 0);
    EXPECT_EQ(view.xc, -1);
}
