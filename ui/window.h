// The program's one window and its frame loop.
#pragma once
#include <functional>
#include <string>

struct GLFWwindow;

// The window handle; null until run_window has made the window. Main thread only.
extern GLFWwindow* app_window;

// Why the last run_window could not make its window, as one line for stderr (below); empty
// once a window was made. Set by run_window, main thread only.
extern std::string window_failure;

// Opens the window and runs frames until it is closed, calling frame inside a full-window
// root window each frame. 0 after the window was closed, 1 when it could not be made.
int run_window(const char* title, int width, int height, const std::function<void()>& frame);

// The line that says why no window opened and what the program needs: display and wayland are
// the DISPLAY and WAYLAND_DISPLAY variables (null or empty when not set), reason is GLFW's own
// description of the failure (null when it gave none), glfw_started whether GLFW reached a
// display at all (the window itself then failed on it).
std::string window_failure_text(const char* display, const char* wayland, const char* reason, bool glfw_started);

// Ends the frame loop after the current frame.
void request_window_close();
