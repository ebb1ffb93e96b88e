// Preloaded into a test program (LD_PRELOAD) to start its steady clock at the uptime that
// VELTRANO_TEST_STEADY_START holds, in seconds: the clocks that count from the boot
// (CLOCK_MONOTONIC, which std::chrono::steady_clock reads, and its kin) are moved by one offset
// for this process alone, so a test whose clock arithmetic is inexact fails at an uptime of our
// choosing instead of at the machine's. The wall clock is left alone. A wait until a deadline on
// the steady clock (std::condition_variable's, a sleep until a time) reaches the kernel with the
// deadline on the machine's clock, or it would end early or hang by the offset. std::future's
// timed waits (which go to the kernel without libc) and std::timed_mutex's are not moved: the
// tests run under it use neither.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <pthread.h>

namespace {

constexpr int64_t ns_per_s = 1000000000;

int (*next_clock_gettime)(clockid_t, timespec*);
int (*next_clock_nanosleep)(clockid_t, int, const timespec*, timespec*);
int (*next_cond_clockwait)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*);
int64_t offset_ns = 0;  // added to every reading of a boot-counted clock
pthread_once_t once = PTHREAD_ONCE_INIT;

template <typename F>
void find_next(F& f, const char* name)
{
    f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void start()
{
    find_next(next_clock_gettime, "clock_gettime");
    find_next(next_clock_nanosleep, "clock_nanosleep");
    find_next(next_cond_clockwait, "pthread_cond_clockwait");
    const char* text = getenv("VELTRANO_TEST_STEADY_START");
    timespec now{};
    if (text && *text && next_clock_gettime(CLOCK_MONOTONIC, &now) == 0)
        offset_ns = std::llround(std::strtod(text, nullptr) * ns_per_s) - (now.tv_sec * ns_per_s + now.tv_nsec);
}

void ensure_started()
{
    pthread_once(&once, start);
}

// At load, so that the program's first reading is the chosen uptime.
__attribute__((constructor)) void start_at_load()
{
    ensure_started();
}

bool boot_counted(clockid_t c)
{
    return c == CLOCK_MONOTONIC || c == CLOCK_MONOTONIC_RAW || c == CLOCK_MONOTONIC_COARSE || c == CLOCK_BOOTTIME;
}

timespec moved(const timespec& t, int64_t by_ns)
{
    int64_t ns = t.tv_sec * ns_per_s + t.tv_nsec + by_ns;
    if (ns < 0)  // before the boot: long past
        ns = 0;
    return {static_cast<time_t>(ns / ns_per_s), static_cast<long>(ns % ns_per_s)};
}

// A deadline read on the moved clock, as the kernel reads it.
timespec real_deadline(clockid_t c, const timespec* t)
{
    return boot_counted(c) ? moved(*t, -offset_ns) : *t;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t c, timespec* t)
{
    ensure_started();
    int r = next_clock_gettime(c, t);
    if (r == 0 && boot_counted(c))
        *t = moved(*t, offset_ns);
    return r;
}

int clock_nanosleep(clockid_t c, int flags, const timespec* t, timespec* left)
{
    ensure_started();
    if (!(flags & TIMER_ABSTIME))
        return next_clock_nanosleep(c, flags, t, left);
    timespec d = real_deadline(c, t);
    return next_clock_nanosleep(c, flags, &d, left);
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* m, clockid_t c, const timespec* t)
{
    ensure_started();
    timespec d = real_deadline(c, t);
    return next_cond_clockwait(cond, m, c, &d);
}

}  // extern "C"
