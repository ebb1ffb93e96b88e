// Run by gl_driver_leaks_test: a program whose leaks LeakSanitizer checks at its exit.
//   probe driver-kept   a stand-in driver leaks, is kept loaded as the window keeps its driver
//   probe driver-gone   the same, but the module is unloaded before the check
//   probe own           a block of the program's own is leaked while the driver is kept
//   probe tls           the driver's dynamic TLS block of a live thread starts 16 bytes into a
//                       page, where the sanitizer runtime looks for old glibc's TLS header;
//                       ends with 3 when the block could not be put there
#include "ui/gl_driver_leaks.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>
#include <vector>

static void* volatile own_block;
static char* (*driver_tls_block)();
static pthread_mutex_t placed_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t placed_cond = PTHREAD_COND_INITIALIZER;
static int placed = -1;  // -1 while a thread tries, then 0 or 1

// The TLS block is the thread's next malloc of its size: take blocks of that size until the
// next one falls 16 bytes into a page, then touch the TLS. A thread that placed it stays alive,
// so its block is among those the leak check scans.
static void* place_tls_block(void*)
{
    std::vector<void*> taken;
    uintptr_t prev = 0;
    for (int i = 0; i < 10000; i++) {
        uintptr_t p = (uintptr_t)malloc(48);
        taken.push_back((void*)p);
        if (prev && (p + (p - prev)) % 4096 == 16)
            break;
        prev = p;
    }
    uintptr_t block = (uintptr_t)driver_tls_block();
    for (void* p : taken)
        free(p);
    pthread_mutex_lock(&placed_mutex);
    placed = block % 4096 == 16;
    pthread_cond_signal(&placed_cond);
    pthread_mutex_unlock(&placed_mutex);
    if (block % 4096 == 16)
        for (;;)
            pause();
    return nullptr;
}

static bool tls_block_placed()
{
    for (int attempt = 0; attempt < 20; attempt++) {
        placed = -1;
        pthread_t thread;
        if (pthread_create(&thread, nullptr, place_tls_block, nullptr) != 0)
            return false;
        pthread_mutex_lock(&placed_mutex);
        while (placed < 0)
            pthread_cond_wait(&placed_cond, &placed_mutex);
        bool ok = placed == 1;
        pthread_mutex_unlock(&placed_mutex);
        if (ok)
            return true;
        pthread_join(thread, nullptr);
    }
    return false;
}

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const char* mode = argv[1];
    void* driver = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (!driver) {
        fprintf(stderr, "probe: %s\n", dlerror());
        return 2;
    }
    auto leak = (void (*)())dlsym(driver, "leaky_driver_allocation");
    if (!leak)
        return 2;
    leak();
    if (strcmp(mode, "tls") == 0) {
        driver_tls_block = (char* (*)())dlsym(driver, "driver_tls_block");
        if (!driver_tls_block || !tls_block_placed())
            return 3;
    }
    if (strcmp(mode, "own") == 0) {
        own_block = new char[128];
        own_block = nullptr;
    }
    if (strcmp(mode, "driver-gone") != 0)
        keep_gl_driver_loaded();
    // The window library unloads the driver at its shut-down.
    dlclose(driver);
    return 0;
}
