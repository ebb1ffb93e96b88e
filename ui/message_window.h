// A small window of our own with one message and an OK button; the message goes to stderr
// when no window can open.
#pragma once

// Blocks until the user closes the window.
void show_message_window(const char* title, const char* text);
