#include "engine/dev_rules_entry.h"

#include <filesystem>

// Whether data/one_buy.txt existed at the first apply_preset of the run; never asked again.
static bool one_buy_limit()
{
    static const bool limit = [] {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status("data/one_buy.txt", ec));
    }();
    return limit;
}

void apply_preset(Rules& view, const Rules& preset)
{
    bool one_buy = one_buy_limit();
    view.lo = preset.lo;
    view.hi = preset.hi;
    view.t0 = preset.t0;
    view.t1 = preset.t1;
    view.zmin = preset.zmin;
    view.pay_hi = preset.pay_hi;
    view.near3 = preset.near3;
    view.mom = preset.mom;
    view.zsize = preset.zsize;
    view.max_per_window = one_buy ? 1 : preset.max_per_window;
    if (preset.r) {
        view.r = true;
        view.zt = preset.zt;
        view.rs = preset.rs;
        view.s0 = preset.s0;
        view.s1 = preset.s1;
        view.sb = preset.sb;
        view.sf = preset.sf;
        view.bl = preset.bl;
        view.vp = preset.vp;
        view.xc = preset.xc;
    } else {
        // vp and xc keep the view's own values.
        view.r = false;
        view.zt = 0;
        view.rs = 60;
        view.s0 = -1;
        view.s1 = -1;
        view.sb = 0;
        view.sf = 0;
        view.bl = false;
    }
}
