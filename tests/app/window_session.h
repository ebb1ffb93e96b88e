// Driving the real program in a private X server: Xvfb on a display it picks itself, the
// program started with that display, its window found by process id, screenshots, clicks
// through xdotool and the close request a window manager would send.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// X11's own names (None, Bool, Window...) are macros and typedefs that clash with the test
// framework, so this header keeps them out.
struct _XDisplay;
using XWindow = unsigned long;

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // rows top to bottom
    Rgb at(int x, int y) const;
    bool save_png(const std::filesystem::path& path) const;
};

struct Point {
    int x = -1, y = -1;
    bool found() const { return x >= 0; }
};

struct Box {
    int x0 = -1, y0 = -1, x1 = -1, y1 = -1;  // inclusive
    bool found() const { return x0 >= 0; }
    Point center() const { return {(x0 + x1) / 2, (y0 + y1) / 2}; }
};

// The first pixel, row by row inside [x0,x1)×[y0,y1), that starts a horizontal run of exactly
// this colour between min_len and max_len pixels long.
Point find_run(const Image& img, Rgb color, int min_len, int max_len, int x0, int y0, int x1, int y1);
// Whether any pixel inside [x0,x1)×[y0,y1) is within tolerance of the colour in each
// channel. Text is drawn anti-aliased, so its pixels rarely hit the exact colour.
bool has_color_near(const Image& img, Rgb color, int tolerance, int x0, int y0, int x1, int y1);

// Every run of this colour at least min_len long on row y, as (first x, length).
std::vector<std::pair<int, int>> runs_in_row(const Image& img, Rgb color, int y, int min_len, int x0 = 0);
// The box around the pixels of this colour connected (4-way) to the seed pixel.
Box color_blob(const Image& img, Rgb color, Point seed);

// The first box, row by row inside [x0,x1)×[y0,y1), of connected pixels of this colour whose
// size lies within the limits: a button, a switch, a highlighted row.
Box find_blob(const Image& img, Rgb color, int min_w, int max_w, int min_h, int max_h, int x0, int y0, int x1,
              int y1);

// Every such box, in the order their first pixels come row by row.
std::vector<Box> find_blobs(const Image& img, Rgb color, int min_w, int max_w, int min_h, int max_h, int x0, int y0,
                            int x1, int y1);

// Polls cond every 20 ms until it holds or the time is up.
bool poll_until(const std::function<bool()>& cond, int timeout_ms);

struct Xvfb {
    pid_t pid = -1;
    std::string display;  // ":N"
    Xvfb(int width = 1360, int height = 900);
    ~Xvfb();
};

// Starts the program; its stdout and stderr go to output_file. display empty: no DISPLAY.
pid_t start_program(const std::filesystem::path& exe, const std::vector<std::string>& args,
                    const std::string& display, const std::filesystem::path& output_file);
// True when the process ended in time; exit_code is its status, or 128 + signal.
bool wait_for_exit(pid_t pid, int timeout_ms, int& exit_code);
bool still_running(pid_t pid);

struct XConnection {
    _XDisplay* dpy = nullptr;
    explicit XConnection(const std::string& display);
    ~XConnection();

    // The shown top-level window of that process (0 when none appears in time).
    XWindow wait_for_window(pid_t pid, int timeout_ms);
    bool window_exists(XWindow w);
    Image capture(XWindow w);
    Rgb pixel(XWindow w, int x, int y);  // one pixel, cheaper than a capture
    Point origin(XWindow w);  // top left on the screen
    // What a window manager sends when the user clicks the close box.
    void request_close(XWindow w);
    // What a window manager does when the user drags the window's edge.
    void resize(XWindow w, int width, int height);
};

// Kills the program at the end of a test that failed before it could close it.
struct ProgramGuard {
    pid_t pid = -1;
    ~ProgramGuard();
};

// The window's title.
std::string window_title(_XDisplay* dpy, XWindow w);

// Moves the pointer to the screen position and clicks the left button (xdotool).
bool click_at(const std::string& display, Point screen);
// Moves the pointer there and turns the mouse wheel: notches > 0 scroll down, < 0 up.
bool scroll_at(const std::string& display, Point screen, int notches);
// Moves the pointer there without a click.
bool move_pointer(const std::string& display, Point screen);
