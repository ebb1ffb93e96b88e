/*
 * Reads the CLIPBOARD selection the way a pasting client does. A throwaway 1x1 window asks the
 * owner to convert the selection to UTF8_STRING into a property on that window. It then polls for
 * the SelectionNotify answer, reads the property as bytes and deletes it. The window is destroyed
 * however the wait ended.
 */
#include "tests/app/x_clipboard.h"

#include "tests/app/window_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <climits>

bool read_x_clipboard(Display* dpy, std::string& text, int timeout_ms)
{
    // The conversion needs a window to receive the property; this one is never mapped.
    Window requestor = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom target = XInternAtom(dpy, "VELTRANO_TEST_PASTE", False);
    XConvertSelection(dpy, clipboard, utf8, target, requestor, CurrentTime);
    XFlush(dpy);

    bool answered = false, got = false;
    poll_until(
        [&] {
            XEvent e;
            // The owner's answer comes to the requesting window whatever its event mask.
            if (!XCheckTypedWindowEvent(dpy, requestor, SelectionNotify, &e))
                return false;
            answered = true;
            if (e.xselection.property == None)
                return true;  // refused
            Atom type;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            // True deletes the property once read. The length counts 32-bit units, so LONG_MAX / 4
            // asks for everything without the byte count overflowing a long.
            if (XGetWindowProperty(dpy, requestor, target, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                                   &count, &after, &data) == Success &&
                data && format == 8) {
                // With format 8, count is the number of bytes.
                text.assign(reinterpret_cast<char*>(data), count);
                got = true;
            }
            if (data)
                XFree(data);
            return true;
        },
        timeout_ms);
    XDestroyWindow(dpy, requestor);
    XFlush(dpy);
    // A refusal sets answered but not got, so it returns false just like a time-out.
    return answered && got;
}
