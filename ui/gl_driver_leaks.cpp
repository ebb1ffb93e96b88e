#include "ui/gl_driver_leaks.h"

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <link.h>

// Read by LeakSanitizer at its check, after main. A template matches any frame of a leak's
// stack whose module name contains it: Mesa's drivers and the libraries they load, and the
// GL dispatch libraries that load them.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:_dri.so\n"
           "leak:libgallium\n"
           "leak:libLLVM\n"
           "leak:libGLX_mesa.so\n"
           "leak:libglapi.so\n"
           "leak:libGLX.so\n"
           "leak:libGLdispatch.so\n"
           "leak:libGL.so\n";
}

// The sanitizer runtime of GCC up to 13 takes a dynamic TLS block that starts 16 bytes into a
// page for one with the header old glibc put before it, and the leak check's tracer then dies
// reading that "header". The driver's modules have dynamic TLS, so whether a run meets it is
// chance. Leak checking stays on; only the runtime's tracking of those blocks is off.
extern "C" const char* __asan_default_options()
{
    return "intercept_tls_get_addr=0";
}

static int pin_module(dl_phdr_info* info, size_t, void*)
{
    // Another reference to a module already loaded; never released, so it stays mapped.
    if (info->dlpi_name && info->dlpi_name[0])
        dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    return 0;
}

void keep_gl_driver_loaded()
{
    dl_iterate_phdr(pin_module, nullptr);
}
#else
void keep_gl_driver_loaded() {}
#endif
