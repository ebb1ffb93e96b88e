// The machine's wall clock as the kernel keeps it. A test that steps its own process's wall
// clock (a preloaded libfaketime) still runs its fake peers on real time through this.
#pragma once

double machine_clock_now();  // seconds since 1970 UTC, sub-second
