#include "ui/window.h"

#include "ui/fonts.h"
#include "ui/frame_pacing.h"
#include "ui/gl_driver_leaks.h"
#include "ui/theme.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <cstdlib>
#include <imgui.h>

GLFWwindow* app_window = nullptr;
std::string window_failure;

void request_window_close()
{
    if (app_window)
        glfwSetWindowShouldClose(app_window, GLFW_TRUE);
}

// Returns whether the frame saw any input.
static bool draw_one_frame(GLFWwindow* window, const std::function<void()>& frame)
{
    glfwPollEvents();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    bool had_input = frame_has_input();

    ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##root", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar();
    frame();
    ImGui::End();
    ImGui::Render();

    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(Palette::bg.r, Palette::bg.g, Palette::bg.b, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    return had_input;
}

std::string window_failure_text(const char* display, const char* wayland, const char* reason, bool glfw_started)
{
    const char* name = display && *display ? display : wayland && *wayland ? wayland : nullptr;
    std::string why = reason && *reason ? std::string(" (") + reason + ")" : "";
    if (!glfw_started && !name)
        return "Veltrano needs a desktop to show its window: no display was found (DISPLAY is not set).";
    if (!glfw_started)
        return "Veltrano needs a desktop to show its window: the display " + std::string(name) +
               " could not be opened" + why + ".";
    // GLFW reached the display, so what failed is the OpenGL 3.3 context the window asks for.
    if (!name)
        return "Veltrano could not open its window: it needs OpenGL 3.3" + why + ".";
    return "Veltrano could not open its window on the display " + std::string(name) + ", which must offer OpenGL 3.3" +
           why + ".";
}

// GLFW's description of its last error on this thread, null when there is none.
static const char* glfw_reason()
{
    const char* description = nullptr;
    glfwGetError(&description);
    return description;
}

int run_window(const char* title, int width, int height, const std::function<void()>& frame)
{
    window_failure.clear();
    // Without a desktop (a start over ssh, say) the caller prints window_failure, so the user
    // learns why nothing opened.
    if (!glfwInit()) {
        window_failure = window_failure_text(getenv("DISPLAY"), getenv("WAYLAND_DISPLAY"), glfw_reason(), false);
        return 1;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    GLFWwindow* window = glfwCreateWindow(width, height, title, nullptr, nullptr);
    if (!window) {
        window_failure = window_failure_text(getenv("DISPLAY"), getenv("WAYLAND_DISPLAY"), glfw_reason(), true);
        keep_gl_driver_loaded();
        glfwTerminate();
        return 1;
    }
    glfwMakeContextCurrent(window);
    app_window = window;
    glfwSwapInterval(1);  // vertical sync; pace_frame holds the loop where the display does not

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;  // no layout file beside the program
    load_fonts();
    apply_theme();
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 330");

    while (!glfwWindowShouldClose(window)) {
        double frame_start = glfwGetTime();
        bool had_input = draw_one_frame(window, frame);
        pace_frame(window, frame_start, had_input);
    }
    // Every driver module is loaded by now, after the first frames.
    keep_gl_driver_loaded();

    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}
