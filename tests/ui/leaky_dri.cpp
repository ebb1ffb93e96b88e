// A stand-in GL driver module for the leak-check test: it allocates a block and drops every
// pointer to it, as the real driver does with a few blocks it never frees.
#include <cstdlib>
#include <cstring>

extern "C" void leaky_driver_allocation()
{
    void* volatile block = malloc(128);
    memset(block, 1, 128);
    block = nullptr;
}
