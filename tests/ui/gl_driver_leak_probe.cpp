// Run by gl_driver_leaks_test: a program whose leaks LeakSanitizer checks at its exit.
//   probe driver-kept   a stand-in driver leaks, is kept loaded as the window keeps its driver
//   probe driver-gone   the same, but the module is unloaded before the check
//   probe own           a block of the program's own is leaked while the driver is kept
#include "ui/gl_driver_leaks.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>

static void* volatile own_block;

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
