// Driving the real program in a private X server: Xvfb on a display it picks itself, the
// program started with that display, its window found by process id, screenshots, clicks
// through xdotool and the close request a window manager would send; and the steps the window
// tests share, from a fresh installation folder to the program's clean exit.
#pragma once
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_kalshi_exchange.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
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
// Whether the pixel is within tolerance of the colour in each channel.
bool color_near(Rgb p, Rgb c, int tolerance);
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

// The x ranges [first, last] inside [x0,x1) where the rows y0..y1-1 hold anything but the
// background, merged across gaps of at most min_gap: the texts of a table row.
std::vector<std::pair<int, int>> text_spans(const Image& img, Rgb background, int x0, int x1, int y0, int y1,
                                            int min_gap);

// Polls cond every 20 ms until it holds or the time is up.
bool poll_until(const std::function<bool()>& cond, int timeout_ms);

struct Xvfb {
    pid_t pid = -1;
    std::string display;  // ":N"
    Xvfb(int width = 1360, int height = 900);
    ~Xvfb();
};

// Starts the program; its stdout and stderr go to output_file. display empty: no display at all
// (neither DISPLAY nor WAYLAND_DISPLAY). extra_env ("NAME=value") reaches the program alone.
pid_t start_program(const std::filesystem::path& exe, const std::vector<std::string>& args,
                    const std::string& display, const std::filesystem::path& output_file,
                    const std::vector<std::string>& extra_env = {});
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

// ---------------------------------------------------------------------------------------------
// Steps of the window tests
// ---------------------------------------------------------------------------------------------

// Generous: the sanitizer builds start and draw several times slower.
const int start_ms = 90000;  // from the start to the first frame
const int step_ms = 30000;   // a click's effect, the end after a close

// The theme's colours as the tests look for them.
const Rgb accent{55, 115, 245};  // logo, primary buttons, switch on
const Rgb card{30, 32, 37};      // fields, sliders, check boxes, secondary buttons, selected sidebar row
const Rgb panel{20, 21, 25};     // card insides, the table's header row
const Rgb amber{244, 183, 64};   // the status message, the REAL mark
const Rgb green{39, 173, 117};
const Rgb muted{138, 145, 158};  // hints, the key status, muted lines

// Where a screenshot of that name goes: the build's artifacts folder.
std::filesystem::path screenshot_path(const std::string& name);

// A fresh installation folder holding a copy of the test build of the program, removed at the end.
struct Installation {
    std::filesystem::path dir;
    std::filesystem::path exe;     // dir / "Veltrano"
    std::filesystem::path output;  // the program's stdout and stderr

    Installation();
    ~Installation();
    // The test build's settings, test_settings.json beside the program.
    void settings(const nlohmann::json& s) const;
    // data/bot_state.json as a program closed before would have left it.
    void write_state(const nlohmann::json& state) const;
    // A Kalshi key as the program keeps one: the PEM in config/key.pem and config/kalshi.json naming it.
    void kalshi_key(const std::string& key_id, const std::string& pem) const;
    // data/bot_state.json as the program saved it; null when there is none.
    nlohmann::json state() const;
    std::string log() const;
    std::filesystem::path file(const std::string& name) const { return dir / name; }
    // Starts the program without arguments on that display, its output to `output`; extra_env
    // as start_program takes it.
    pid_t start(const std::string& display, const std::vector<std::string>& extra_env = {}) const;
};

// Kalshi's account routes on loopback, signed with the test key, and 50.00 on the account.
struct LoopbackKalshi {
    FakeKalshiExchange kalshi;  // before the server: the server stops first
    FakeHttpServer server;

    LoopbackKalshi();
};

// The program's window once it has drawn its first frame (the sidebar logo is up); 0 when it
// does not come in time.
XWindow wait_for_first_frame(XConnection& x, pid_t pid);
// The same once the window, resized as a user would, has drawn itself at that size.
XWindow wait_for_first_frame_at(XConnection& x, pid_t pid, int width, int height);
// Captures the window until cond holds or the time is up; the last capture.
Image wait_for_image(XConnection& x, XWindow w, const std::function<bool(const Image&)>& cond,
                     int timeout_ms = step_ms);
// Clicks the point of the window; false for a point not found or a failed click.
bool click(XConnection& x, const std::string& display, XWindow w, Point p);
// Clicks at p (window coordinates) until done holds for a capture, at most three clicks, each
// followed by a wait of up to 3 s. False when done never held.
bool click_until(XConnection& x, const std::string& display, XWindow w, Point p,
                 const std::function<bool(const Image&)>& done);

// Sidebar rows, top to bottom, 44 px high and 10 px apart; bots_row is the selected Bots row.
enum SidebarRow { row_bots, row_rules, row_history, row_account, row_settings };
Point sidebar_row(const Box& bots_row, SidebarRow row);
// The selected sidebar row, the first at or below from_y.
Box selected_sidebar_row(const Image& img, int from_y = 0);
// Clicks a page's sidebar row, placed from the selected "Bots" row of img. Returns that Bots row;
// not found when there is none or the click could not be made.
Box click_sidebar_page(XConnection& x, const std::string& display, XWindow w, const Image& img, SidebarRow row);

// The Bots page's lit mode button (84 px wide, in the lower half).
Box lit_mode_button(const Image& img);
// The mode the Bots page's detail card shows lit: of its Off, Paper and Live buttons, 96 px
// apart, the lit one with the two unlit ones where they belong; none when that row is not seen.
enum class LitMode { none, off, paper, live };
LitMode lit_mode(const Image& img);
bool live_is_lit(const Image& img);
// The status message under the header.
bool status_message_shown(const Image& img);

// The program ends within a step, with 0 and no sanitizer report.
void expect_clean_exit(pid_t pid, const Installation& inst);
// The same after the close request a window manager sends.
void close_and_expect_clean_exit(XConnection& x, XWindow w, pid_t pid, const Installation& inst);
