// The phone remote in the window: the code under the sidebar's page buttons and the Settings
// card "Phone remote". Main thread, inside a frame; both draw nothing while the link is not usable.
#pragma once
#include <cstddef>

// Inside the sidebar child, right after the page buttons; places itself at the sidebar's foot.
void sidebar_remote_qr();
// On the Settings page, after the trading hours and before "Paper money".
void remote_card();

// Puts the phone link on the clipboard and says so in the status message ("Copy link").
void copy_phone_link();

// Where the sidebar code goes, in the sidebar window's pixels.
struct SidebarQrLayout {
    bool fits = false;  // false: not enough room under the page buttons, draw nothing
    float module = 0;   // side of one module
    float side = 0;     // the white square: the code plus a 2-module margin all round
    float y = 0;        // top of the square in window coordinates
    float indent = 0;   // from the content's left edge to the square, centring it
};
SidebarQrLayout sidebar_qr_layout(float avail_width, size_t rows, float window_height, float line_height,
                                  float cursor_y);
