#include "ui/frame_pacing.h"

#include <GLFW/glfw3.h>
#include <chrono>
#include <imgui.h>
#include <thread>

double frame_interval(int refresh_rate, bool shown, bool quiet)
{
    if (!shown)
        return 0.25;
    if (quiet)
        return 0.1;
    return 1.0 / (refresh_rate > 0 ? refresh_rate : 60);
}

bool frame_has_input()
{
    const ImGuiIO& io = ImGui::GetIO();
    if (io.MouseDelta.x != 0 || io.MouseDelta.y != 0 || io.MouseWheel != 0 || io.MouseWheelH != 0 ||
        !io.InputQueueCharacters.empty())
        return true;
    for (bool down : io.MouseDown)
        if (down)
            return true;
    for (bool down : io.KeysDown)
        if (down)
            return true;
    return false;
}

// The refresh rate of the monitor under the window's centre, else the primary one's; 0 when
// GLFW does not know it.
static int window_refresh_rate(GLFWwindow* window)
{
    int x = 0, y = 0, w = 0, h = 0;
    glfwGetWindowPos(window, &x, &y);
    glfwGetWindowSize(window, &w, &h);
    int cx = x + w / 2, cy = y + h / 2;
    GLFWmonitor* chosen = glfwGetPrimaryMonitor();
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    for (int i = 0; i < count; i++) {
        const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
        int mx = 0, my = 0;
        glfwGetMonitorPos(monitors[i], &mx, &my);
        if (mode && cx >= mx && cx < mx + mode->width && cy >= my && cy < my + mode->height) {
            chosen = monitors[i];
            break;
        }
    }
    const GLFWvidmode* mode = chosen ? glfwGetVideoMode(chosen) : nullptr;
    return mode ? mode->refreshRate : 0;
}

void pace_frame(GLFWwindow* window, double frame_start, bool had_input)
{
    // Asking the X server for the monitors every frame would cost round trips for a figure
    // that changes only when the window moves to another screen.
    static int refresh_rate = 0;
    static double rate_read_at = -1e9;
    static double last_input = 0;
    if (frame_start - rate_read_at >= 2.0) {
        refresh_rate = window_refresh_rate(window);
        rate_read_at = frame_start;
    }
    if (had_input)
        last_input = frame_start;
    bool shown = glfwGetWindowAttrib(window, GLFW_VISIBLE) && !glfwGetWindowAttrib(window, GLFW_ICONIFIED);
    bool quiet = frame_start - last_input > 1.0;
    double left = frame_start + frame_interval(refresh_rate, shown, quiet) - glfwGetTime();
    if (left <= 0)
        return;  // the swap waited for the display, or the frame was slow
    if (shown && !quiet)
        std::this_thread::sleep_for(std::chrono::duration<double>(left));
    else
        glfwWaitEventsTimeout(left);
}
