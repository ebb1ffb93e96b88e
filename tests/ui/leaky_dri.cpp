// A stand-in GL driver module for the leak-check test: it allocates a block and drops every
// pointer to it, as the real driver does with a few blocks it never frees, and it has dynamic
// TLS, as the real driver's modules do.
#include <cstdlib>
#include <cstring>

extern "C" void leaky_driver_allocation()
{
    void* volatile block = malloc(128);
    memset(block, 1, 128);
    block = nullptr;
}

// A module loaded at run time gets this block from malloc, in each thread at its first use.
static thread_local char driver_tls[48];

extern "C" char* driver_tls_block()
{
    return driver_tls;
}
