// Frame pacing beside vertical sync, for displays that do not hold the swap (a virtual or
// remote desktop, Xvfb, a minimised window on some drivers).
#pragma once

struct GLFWwindow;

// The least time between the starts of two frames: one refresh of the display (60 per second
// when the rate is unknown), or a quarter second while the window is minimised or hidden.
double frame_interval(int refresh_rate, bool shown);

// Waits out what is left of the frame that began at frame_start (glfwGetTime). Input and the
// window's return end the wait of a minimised or hidden window early.
void pace_frame(GLFWwindow* window, double frame_start);
