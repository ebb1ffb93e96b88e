// Reading the X clipboard the way a pasting program does: ask the CLIPBOARD selection's owner
// for UTF8_STRING and wait for its answer.
#pragma once
#include <string>

struct _XDisplay;

// The clipboard's text; false when no program owns the clipboard or none answered in time.
bool read_x_clipboard(_XDisplay* dpy, std::string& text, int timeout_ms = 5000);
