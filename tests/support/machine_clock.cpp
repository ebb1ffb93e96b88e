#include "tests/support/machine_clock.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

double machine_clock_now()
{
    // The system call itself: a preloaded library that steps the process's clock replaces the
    // C library's clock functions, not this.
    struct timespec ts{};
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}
