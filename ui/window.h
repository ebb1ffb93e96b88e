// The program's one window and its frame loop.
#pragma once
#include <functional>

struct GLFWwindow;

// The window handle; null until run_window has made the window. Main thread only.
extern GLFWwindow* app_window;

// Opens the window and runs frames until it is closed, calling frame inside a full-window
// root window each frame. 0 after the window was closed, 1 when it could not be made.
int run_window(const char* title, int width, int height, const std::function<void()>& frame);

// Ends the frame loop after the current frame.
void request_window_close();
