// LeakSanitizer and the GL driver: the driver keeps blocks that it never frees, and it is
// unloaded when the window library shuts down, which leaves those reports without a module
// name. In builds with AddressSanitizer the driver's modules stay loaded until the program
// ends, so the leak check can name them and the suppressions below match them; a leak in the
// program's own code is still reported. The runtime also leaves the driver's dynamic TLS alone,
// which its leak check can crash on. Elsewhere this does nothing.
#pragma once

// Call once the window's GL context exists and before the window library is shut down.
void keep_gl_driver_loaded();
