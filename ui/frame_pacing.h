// Frame pacing beside vertical sync, for displays that do not hold the swap (a virtual or
// remote desktop, Xvfb, a minimised window on some drivers). There a frame drawn in software
// costs tens of milliseconds of processor time, so an idle window draws only a few frames.
#pragma once

struct GLFWwindow;

// The least time between the starts of two frames: one refresh of the display (60 per second
// when the rate is unknown) while the user is at the window; a tenth of a second once no input
// has come for a second (quiet); a quarter second while the window is minimised or hidden.
double frame_interval(int refresh_rate, bool shown, bool quiet);

// Whether the frame now being built saw the mouse move, a button or key held, a wheel turn or a
// character typed. Call between ImGui::NewFrame and ImGui::Render.
bool frame_has_input();

// Waits out what is left of the frame that began at frame_start (glfwGetTime); had_input from
// frame_has_input. Any input ends the wait of a quiet, minimised or hidden window at once.
void pace_frame(GLFWwindow* window, double frame_start, bool had_input);
