// [SECTION] Pixels
// [SECTION] Processes
// [SECTION] The X connection
// [SECTION] Steps of the window tests
#include "tests/app/window_session.h"

// Before X11's headers, whose macros (None, Bool, Status...) clash with them.
#include "common/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <spawn.h>
#include <stb/stb_image_write.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
namespace fs = std::filesystem;

//-----------------------------------------------------------------------------
// [SECTION] Pixels
//-----------------------------------------------------------------------------

Rgb Image::at(int x, int y) const
{
    // Coordinates outside the image read as black {0,0,0} instead of failing, so callers can probe
    // past the edges; text_spans relies on this, since it does not clip its range.
    if (x < 0 || y < 0 || x >= width || y >= height)
        return {};
    // Rows are packed with no padding, three bytes per pixel: in a 100-pixel-wide image, (2,1)
    // starts at byte (1*100+2)*3 = 306.
    const uint8_t* p = &rgb[((size_t)y * width + x) * 3];
    return {p[0], p[1], p[2]};
}

bool Image::save_png(const fs::path& path) const
{
    // A parent folder that cannot be made is not reported here; stbi_write_png then fails and the
    // result is false.
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // The stride is width*3 because rgb holds tightly packed rows. Zero from the writer means the
    // file was not written.
    return stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3) != 0;
}

Point find_run(const Image& img, Rgb color, int min_len, int max_len, int x0, int y0, int x1, int y1)
{
    // Only the far edges are clipped to the image here; the near edges are clipped in the loops
    // below.
    x1 = std::min(x1, img.width);
    y1 = std::min(y1, img.height);
    for (int y = std::max(y0, 0); y < y1; y++) {
        int x = std::max(x0, 0);
        while (x < x1) {
            // A matching pixel begins a run that is measured in full before it is judged. A run
            // longer than max_len is skipped whole, so its tail never counts as a shorter match:
            // with min 3 and max 5, a run of 8 gives nothing.
            if (!(img.at(x, y) == color)) {
                x++;
                continue;
            }
            int start = x;
            // The run is cut at x1, so a run crossing the right edge of the window is measured
            // only up to that edge.
            while (x < x1 && img.at(x, y) == color)
                x++;
            int len = x - start;
            if (len >= min_len && len <= max_len)
                return {start, y};
        }
    }
    // The default Point (-1,-1) means not found, as Point::found checks.
    return {};
}

bool color_near(Rgb p, Rgb c, int tolerance)
{
    // With tolerance 6, {240,180,60} is near {244,183,64} because each channel differs by at most
    // 4.
    return std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance && std::abs(p.b - c.b) <= tolerance;
}

bool has_color_near(const Image& img, Rgb c, int tolerance, int x0, int y0, int x1, int y1)
{
    // Returns at the first pixel in range, scanning row by row. An empty or fully clipped
    // rectangle gives false.
    for (int y = std::max(y0, 0); y < std::min(y1, img.height); y++)
        for (int x = std::max(x0, 0); x < std::min(x1, img.width); x++)
            if (color_near(img.at(x, y), c, tolerance))
                return true;
    return false;
}

std::vector<std::pair<int, int>> runs_in_row(const Image& img, Rgb color, int y, int min_len, int x0)
{
    std::vector<std::pair<int, int>> runs;
    int x = std::max(x0, 0);
    // Unlike find_run, this scan always goes to the image's right edge, and a run has no upper
    // length.
    while (x < img.width) {
        if (!(img.at(x, y) == color)) {
            x++;
            continue;
        }
        int start = x;
        while (x < img.width && img.at(x, y) == color)
            x++;
        if (x - start >= min_len)
            runs.push_back({start, x - start});
    }
    return runs;
}

// Flood fill from seed over pixels of the colour, marking them in seen.
static Box fill(const Image& img, Rgb color, Point seed, std::vector<uint8_t>& seen)
{
    // The box starts as the seed alone, so a seed outside the image or of another colour still
    // returns a one-pixel box. color_blob checks for this before calling.
    Box box{seed.x, seed.y, seed.x, seed.y};
    std::vector<Point> todo{seed};
    // An explicit stack stands in for recursion, so large blobs cannot overflow the call stack.
    // Neighbours are pushed unchecked and filtered when popped.
    while (!todo.empty()) {
        Point p = todo.back();
        todo.pop_back();
        if (p.x < 0 || p.y < 0 || p.x >= img.width || p.y >= img.height)
            continue;
        size_t i = (size_t)p.y * img.width + p.x;
        // seen is checked before the colour so each pixel is taken at most once. This also ends
        // the fill, because neighbours push each other back.
        if (seen[i] || !(img.at(p.x, p.y) == color))
            continue;
        seen[i] = 1;
        box.x0 = std::min(box.x0, p.x);
        box.y0 = std::min(box.y0, p.y);
        box.x1 = std::max(box.x1, p.x);
        box.y1 = std::max(box.y1, p.y);
        todo.push_back({p.x + 1, p.y});
        todo.push_back({p.x - 1, p.y});
        todo.push_back({p.x, p.y + 1});
        todo.push_back({p.x, p.y - 1});
    }
    return box;
}

Box color_blob(const Image& img, Rgb color, Point seed)
{
    if (!seed.found() || !(img.at(seed.x, seed.y) == color))
        return {};
    // One byte per pixel marks what the fill has visited.
    std::vector<uint8_t> seen((size_t)img.width * img.height, 0);
    return fill(img, color, seed, seen);
}

// The boxes find_blobs gives; only the first when first_only (the scan stops there).
static std::vector<Box> scan_blobs(const Image& img, Rgb color, int min_w, int max_w, int min_h, int max_h, int x0,
                                   int y0, int x1, int y1, bool first_only)
{
    std::vector<Box> found;
    // seen is shared by every fill in the scan. A blob is therefore filled once, from its first
    // pixel in row order, and its other pixels are skipped later on.
    std::vector<uint8_t> seen((size_t)img.width * img.height, 0);
    for (int y = std::max(y0, 0); y < std::min(y1, img.height); y++)
        for (int x = std::max(x0, 0); x < std::min(x1, img.width); x++) {
            // Only the blob's first pixel has to lie inside the window; the fill follows the
            // colour past x0..x1 and y0..y1, so the box can reach beyond them.
            if (seen[(size_t)y * img.width + x] || !(img.at(x, y) == color))
                continue;
            Box b = fill(img, color, {x, y}, seen);
            // The box is inclusive, hence the +1: x0=10 and x1=93 give a width of 84.
            int w = b.x1 - b.x0 + 1, h = b.y1 - b.y0 + 1;
            // A blob outside the size limits is still marked in seen, so no part of it is tried
            // again.
            if (w >= min_w && w <= max_w && h >= min_h && h <= max_h) {
                found.push_back(b);
                if (first_only)
                    return found;
            }
        }
    return found;
}

Box find_blob(const Image& img, Rgb color, int min_w, int max_w, int min_h, int max_h, int x0, int y0, int x1,
              int y1)
{
    std::vector<Box> found = scan_blobs(img, color, min_w, max_w, min_h, max_h, x0, y0, x1, y1, true);
    return found.empty() ? Box{} : found[0];
}

std::vector<Box> find_blobs(const Image& img, Rgb color, int min_w, int max_w, int min_h, int max_h, int x0, int y0,
                            int x1, int y1)
{
    return scan_blobs(img, color, min_w, max_w, min_h, max_h, x0, y0, x1, y1, false);
}

std::vector<std::pair<int, int>> text_spans(const Image& img, Rgb background, int x0, int x1, int y0, int y1,
                                            int min_gap)
{
    std::vector<std::pair<int, int>> spans;
    for (int xx = x0; xx < x1; xx++) {
        bool ink = false;
        // A column has ink when any of its rows differs from the background.
        for (int yy = y0; yy < y1 && !ink; yy++)
            ink = !(img.at(xx, yy) == background);
        if (!ink)
            continue;
        // Columns within min_gap of the last span's end extend that span. With min_gap 4 and ink
        // at 10..12, column 16 gives [10,16], but column 17 would start a new span.
        if (!spans.empty() && xx - spans.back().second <= min_gap)
            spans.back().second = xx;
        else
            spans.push_back({xx, xx});
    }
    return spans;
}

bool poll_until(const std::function<bool()>& cond, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The condition is tested at least once, even with a zero timeout, and once more after the
        // last sleep before the deadline is checked.
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

//-----------------------------------------------------------------------------
// [SECTION] Processes
//-----------------------------------------------------------------------------

// The test's own environment with only the given display: no DISPLAY or WAYLAND_DISPLAY of the
// test's surroundings reaches the program.
static std::vector<std::string> environment_with_display(const std::string& display)
{
    std::vector<std::string> env;
    // The prefixes keep the '=', so a variable such as DISPLAYX stays. An empty display adds no
    // DISPLAY at all.
    for (char** e = environ; *e; e++)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0)
            env.push_back(*e);
    if (!display.empty())
        env.push_back("DISPLAY=" + display);
    return env;
}

static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr = nullptr)
{
    // The pointers point into the callers' strings, which outlive the spawn call. The null at the
    // end of each array is what execve-style calls require.
    std::vector<char*> a, e;
    for (const std::string& s : argv)
        a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const std::string& s : env)
        e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH for a[0], so bare names such as "Xvfb" and "xdotool" work. A
    // failed spawn gives -1, which every caller treats as failure.
    if (posix_spawnp(&pid, a[0], actions, attr, a.data(), e.data()) != 0)
        return -1;
    return pid;
}

Xvfb::Xvfb(int width, int height)
{
    int fds[2];
    // O_CLOEXEC keeps both ends out of the child. The dup2 below puts a copy of the write end on
    // fd 3, which does not carry the flag, so it is the only end Xvfb holds.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // -displayfd makes the server write its display number and a newline to fd 3 once it accepts
    // connections.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // -displayfd 3: the server picks a free display
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                environment_with_display(""), &actions);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end, so the read below sees end of file if Xvfb dies without
    // writing, instead of blocking forever.
    close(fds[1]);
    std::string number;
    char c;
    // The digits are read one byte at a time up to the newline: "99\n" gives display ":99". When
    // the spawn failed, pid is -1 and nothing is read.
    while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (number.empty())
        throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
    display = ":" + number;
}

Xvfb::~Xvfb()
{
    if (pid > 0) {
        // SIGTERM, then a blocking waitpid, so no zombie is left and the display number is free
        // again.
        kill(pid, SIGTERM);
        int status;
        waitpid(pid, &status, 0);
    }
}

pid_t start_program(const fs::path& exe, const std::vector<std::string>& args, const std::string& display,
                    const fs::path& output_file, const std::vector<std::string>& extra_env)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_APPEND lets several runs of the program in one test add to one log instead of overwriting
    // it.
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // stderr becomes a copy of the new stdout, so both streams go to the same file in order.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The close signals at their defaults, as from a terminal, also when the tests run under
    // nohup or in a background job: the program would leave one ignored there ignored.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = environment_with_display(display);
    for (const std::string& e : extra_env) {
        // One entry per name: getenv finds the first, so an inherited one would win.
        std::string name = e.substr(0, e.find('=') + 1);
        auto same_name = [&](const std::string& o) { return o.compare(0, name.size(), name) == 0; };
        env.erase(std::remove_if(env.begin(), env.end(), same_name), env.end());
        env.push_back(e);
    }
    pid_t pid = spawn(argv, env, &actions, &attr);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool wait_for_exit(pid_t pid, int timeout_ms, int& exit_code)
{
    int status = 0;
    bool done = poll_until(
        [&] {
            // WNOHANG returns 0 while the child runs. Once it returns pid the child is reaped, so
            // a second wait on the same pid cannot succeed.
            pid_t r = waitpid(pid, &status, WNOHANG);
            return r == pid;
        },
        timeout_ms);
    if (!done)
        return false;
    // A child killed by a signal maps past the exit codes: SIGKILL (9) gives 137, as shells report
    // it.
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

bool still_running(pid_t pid)
{
    int status;
    // Only 0, meaning alive and not yet reaped, counts as running; a reaped or unknown pid makes
    // waitpid fail and gives false.
    return waitpid(pid, &status, WNOHANG) == 0;
}

ProgramGuard::~ProgramGuard()
{
    // A program already reaped by wait_for_exit reads as not running here, so it is not killed or
    // waited on twice.
    if (pid > 0 && still_running(pid)) {
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
    }
}

bool click_at(const std::string& display, Point p)
{
    std::vector<std::string> env = environment_with_display(display);
    // --sync makes xdotool wait until the pointer has arrived before it clicks.
    pid_t pid = spawn({"xdotool", "mousemove", "--sync", std::to_string(p.x), std::to_string(p.y), "click", "1"},
                      env, nullptr);
    int code = -1;
    // The click succeeds only when xdotool started, ended within 10 s and exited with 0.
    return pid > 0 && wait_for_exit(pid, 10000, code) && code == 0;
}

bool scroll_at(const std::string& display, Point p, int notches)
{
    std::vector<std::string> env = environment_with_display(display);
    // Buttons 4 and 5 are the wheel's up and down notches.
    pid_t pid = spawn({"xdotool", "mousemove", "--sync", std::to_string(p.x), std::to_string(p.y), "click", "--repeat",
                       std::to_string(notches < 0 ? -notches : notches), "--delay", "5", notches < 0 ? "4" : "5"},
                      env, nullptr);
    int code = -1;
    return pid > 0 && wait_for_exit(pid, 20000, code) && code == 0;
}

bool move_pointer(const std::string& display, Point p)
{
    std::vector<std::string> env = environment_with_display(display);
    pid_t pid = spawn({"xdotool", "mousemove", "--sync", std::to_string(p.x), std::to_string(p.y)}, env, nullptr);
    int code = -1;
    return pid > 0 && wait_for_exit(pid, 10000, code) && code == 0;
}

//-----------------------------------------------------------------------------
// [SECTION] The X connection
//-----------------------------------------------------------------------------

XConnection::XConnection(const std::string& display)
{
    // XOpenDisplay returns null on failure; the throw means every XConnection holds an open
    // display.
    dpy = XOpenDisplay(display.c_str());
    if (!dpy)
        throw std::runtime_error("cannot open display " + display);
}

XConnection::~XConnection()
{
    if (dpy)
        XCloseDisplay(dpy);
}

static long window_pid(Display* dpy, Window w)
{
    // True asks only for an existing atom. If the atom has never been created, no window can carry
    // the property, so there is no pid to read.
    Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", True);
    if (pid_atom == None)
        return -1;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    long pid = -1;
    // The read asks for one 32-bit item of type CARDINAL. Xlib returns such items in longs, hence
    // the unsigned long read.
    if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && count == 1)
        pid = (long)*reinterpret_cast<unsigned long*>(data);
    if (data)
        XFree(data);
    return pid;
}

XWindow XConnection::wait_for_window(pid_t pid, int timeout_ms)
{
    Window found = 0;
    poll_until(
        [&] {
            Window root, parent, *children = nullptr;
            unsigned int n = 0;
            // Only direct children of the root are searched, and a window counts only when its pid
            // matches and it is viewable. The first match ends the loop.
            if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n))
                return false;
            for (unsigned int i = 0; i < n && !found; i++) {
                XWindowAttributes a;
                if (window_pid(dpy, children[i]) == pid && XGetWindowAttributes(dpy, children[i], &a) &&
                    a.map_state == IsViewable)
                    found = children[i];
            }
            if (children)
                XFree(children);
            return found != 0;
        },
        timeout_ms);
    // found stays 0 when the time runs out, which callers read as no window.
    return found;
}

static int ignore_x_errors(Display*, XErrorEvent*)
{
    // Returning 0 lets failed requests pass silently while this handler is installed.
    return 0;
}

bool XConnection::window_exists(Window w)
{
    // The first sync delivers errors from earlier requests to the old handler. The second delivers
    // this request's errors while errors are ignored, before the old handler comes back.
    XSync(dpy, False);
    auto old = XSetErrorHandler(ignore_x_errors);
    XWindowAttributes a;
    bool ok = XGetWindowAttributes(dpy, w, &a) != 0 && a.map_state == IsViewable;
    XSync(dpy, False);
    XSetErrorHandler(old);
    return ok;
}

Image XConnection::capture(XWindow w)
{
    Image img;
    // The window may be gone by now (a program closing itself): an empty image, not an X error.
    XSync(dpy, False);
    auto old = XSetErrorHandler(ignore_x_errors);
    XWindowAttributes a;
    XImage* x = nullptr;
    if (XGetWindowAttributes(dpy, w, &a))
        x = XGetImage(dpy, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    XSync(dpy, False);
    XSetErrorHandler(old);
    if (!x)
        return img;
    img.width = a.width;
    img.height = a.height;
    img.rgb.resize((size_t)a.width * a.height * 3);
    // Xvfb's usual 24-bit layout, read straight from the buffer: a pixel-by-pixel read costs
    // the tests that poll tall windows seconds.
    if (x->bits_per_pixel == 32 && x->byte_order == LSBFirst && x->red_mask == 0xff0000 &&
        x->green_mask == 0xff00 && x->blue_mask == 0xff) {
        for (int y = 0; y < a.height; y++) {
            // bytes_per_line can exceed width*4, so rows are found from the stride and not from
            // the width.
            const uint8_t* row = reinterpret_cast<const uint8_t*>(x->data) + (size_t)y * x->bytes_per_line;
            uint8_t* o = &img.rgb[(size_t)y * a.width * 3];
            for (int xx = 0; xx < a.width; xx++, row += 4, o += 3) {
                o[0] = row[2];
                o[1] = row[1];
                o[2] = row[0];
            }
        }
        XDestroyImage(x);
        return img;
    }
    for (int y = 0; y < a.height; y++)
        for (int xx = 0; xx < a.width; xx++) {
            unsigned long p = XGetPixel(x, xx, y);
            uint8_t* o = &img.rgb[((size_t)y * a.width + xx) * 3];
            // The shifts take each channel from the mask positions of a 24-bit visual: red at bits
            // 16-23, green at 8-15, blue at 0-7.
            o[0] = (uint8_t)((p & x->red_mask) >> 16);
            o[1] = (uint8_t)((p & x->green_mask) >> 8);
            o[2] = (uint8_t)(p & x->blue_mask);
        }
    XDestroyImage(x);
    return img;
}

Rgb XConnection::pixel(XWindow w, int x, int y)
{
    // The same sync-and-swap as window_exists: a failed read gives black {0,0,0}, not an X error.
    XSync(dpy, False);
    auto old = XSetErrorHandler(ignore_x_errors);  // the window may not be mapped yet
    XImage* img = XGetImage(dpy, w, x, y, 1, 1, AllPlanes, ZPixmap);
    XSync(dpy, False);
    XSetErrorHandler(old);
    if (!img)
        return {};
    unsigned long p = XGetPixel(img, 0, 0);
    Rgb c{(uint8_t)((p & img->red_mask) >> 16), (uint8_t)((p & img->green_mask) >> 8), (uint8_t)(p & img->blue_mask)};
    XDestroyImage(img);
    return c;
}

Point XConnection::origin(Window w)
{
    int x = 0, y = 0;
    Window child;
    // The window's top left corner in root coordinates; click adds it to window-relative points.
    XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    return {x, y};
}

void XConnection::request_close(Window w)
{
    // The event carries the standard WM_PROTOCOLS/WM_DELETE_WINDOW pair, which asks the program to
    // close itself rather than destroying the window.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &e);
    // XFlush sends the event without waiting for a reply.
    XFlush(dpy);
}

void XConnection::resize(Window w, int width, int height)
{
    XResizeWindow(dpy, w, (unsigned)width, (unsigned)height);
    // XSync makes the resize reach the server before the caller starts polling for the new size.
    XSync(dpy, False);
}

std::string window_title(Display* dpy, XWindow w)
{
    char* name = nullptr;
    std::string title;
    // No name, or a failed fetch, gives an empty title.
    if (XFetchName(dpy, w, &name) && name)
        title = name;
    if (name)
        XFree(name);
    return title;
}

//-----------------------------------------------------------------------------
// [SECTION] Steps of the window tests
//-----------------------------------------------------------------------------

fs::path screenshot_path(const std::string& name)
{
    return fs::path(VELTRANO_SCREENSHOT_DIR) / (name + ".png");
}

LoopbackKalshi::LoopbackKalshi()
{
    set_public_key(kalshi, rsa2048_key().public_pem);
    // The balance is in cents, so the fake account holds 50.00.
    kalshi.balance_cents = 5000;
    add_kalshi_account_routes(server.server, kalshi);
    server.start();
}

Installation::Installation() : dir(make_temp_folder()), exe(dir / "Veltrano"), output(dir / "output.txt")
{
    // copy_file throws if the copy fails, for example when exe already exists.
    fs::copy_file(VELTRANO_TEST_APP, exe);
}

Installation::~Installation()
{
    std::error_code ec;
    // error_code keeps cleanup from throwing inside a destructor.
    fs::remove_all(dir, ec);
}

void Installation::settings(const nlohmann::json& s) const
{
    write_test_file(dir / "test_settings.json", s.dump());
}

void Installation::write_state(const nlohmann::json& state) const
{
    write_test_file(dir / "data" / "bot_state.json", state.dump());
}

void Installation::kalshi_key(const std::string& key_id, const std::string& pem) const
{
    fs::path key = dir / "config" / "key.pem";
    write_test_file(key, pem);
    write_test_file(dir / "config" / "kalshi.json",
                    nlohmann::json{{"api_key_id", key_id}, {"private_key_path", key.string()}}.dump());
}

nlohmann::json Installation::state() const
{
    std::string text = read_file(dir / "data" / "bot_state.json");
    // Empty text gives null. Text that does not parse gives a discarded JSON value instead of an
    // exception, so tests can compare without try blocks.
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text, nullptr, false);
}

std::string Installation::log() const
{
    return read_file(output);
}

pid_t Installation::start(const std::string& display, const std::vector<std::string>& extra_env) const
{
    return start_program(exe, {}, display, output, extra_env);
}

XWindow wait_for_first_frame(XConnection& x, pid_t pid)
{
    XWindow w = x.wait_for_window(pid, start_ms);
    if (!w)
        return 0;
    // (22,28) lies in the sidebar logo. It turning accent blue is the sign that the first frame
    // has been drawn, and a single pixel keeps each poll cheap.
    bool drawn = poll_until([&] { return x.pixel(w, 22, 28) == accent; }, start_ms);
    return drawn ? w : 0;
}

XWindow wait_for_first_frame_at(XConnection& x, pid_t pid, int width, int height)
{
    XWindow w = x.wait_for_window(pid, start_ms);
    if (!w)
        return 0;
    x.resize(w, width, height);
    // The logo drawn, and the sidebar's foot in the background colour: a frame at the new size.
    bool drawn = poll_until(
        [&] {
            Image i = x.capture(w);
            // The size check rejects frames still at the old size. (115, height-20) is the
            // sidebar's foot in the background colour {10,11,13}, measured from the new bottom
            // edge.
            return i.width == width && i.height == height && i.at(22, 28) == accent &&
                   i.at(115, height - 20) == Rgb{10, 11, 13};
        },
        start_ms);
    return drawn ? w : 0;
}

Image wait_for_image(XConnection& x, XWindow w, const std::function<bool(const Image&)>& cond, int timeout_ms)
{
    Image img;
    poll_until(
        [&] {
            img = x.capture(w);
            return cond(img);
        },
        timeout_ms);
    // The last capture is returned even when cond never held, so callers must test it again.
    return img;
}

bool click(XConnection& x, const std::string& display, XWindow w, Point p)
{
    Point o = x.origin(w);
    // Window coordinates plus the window's screen origin give the screen point xdotool needs.
    return p.found() && click_at(display, {o.x + p.x, o.y + p.y});
}

bool click_until(XConnection& x, const std::string& display, XWindow w, Point p,
                 const std::function<bool(const Image&)>& done)
{
    // Up to three clicks, each followed by a wait of up to 3 s. done is checked again on the
    // returned capture because wait_for_image returns its last capture on timeout too.
    for (int tries = 0; tries < 3; tries++) {
        if (!click(x, display, w, p))
            return false;
        if (done(wait_for_image(x, w, done, 3000)))
            return true;
    }
    return false;
}

Box click_sidebar_page(XConnection& x, const std::string& display, XWindow w, const Image& img, SidebarRow row)
{
    Box bots_row = selected_sidebar_row(img, 0);
    // The Bots row is looked up from the top of the image; without it, or with a failed click, the
    // result is an empty Box.
    if (!bots_row.found() || !click(x, display, w, sidebar_row(bots_row, row)))
        return {};
    return bots_row;
}

Point sidebar_row(const Box& bots_row, SidebarRow row)
{
    // Rows are 44 px high with a 10 px gap, so they start 54 px apart, and +22 is a row's middle.
    // row_history (2) gives bots_row.y0 + 130.
    return {bots_row.center().x, bots_row.y0 + 22 + 54 * row};
}

Box selected_sidebar_row(const Image& img, int from_y)
{
    // The search starts only inside x<230 and y<400, and takes a card-coloured blob 150–200 wide
    // and 38–46 high.
    return find_blob(img, card, 150, 200, 38, 46, 0, from_y, 230, 400);
}

Box lit_mode_button(const Image& img)
{
    // The lit button is looked for only right of x=230 and in the lower half of the window.
    return find_blob(img, accent, 70, 90, 28, 40, 230, img.height / 2, img.width, img.height);
}

LitMode lit_mode(const Image& img)
{
    Box lit = lit_mode_button(img);
    if (!lit.found())
        return LitMode::none;
    auto unlit_at = [&](int dx) {
        // A card blob whose first pixel lies within 10 px of lit.x0+dx counts as an unlit button
        // there.
        return find_blob(img, card, 70, 90, 28, 40, lit.x0 + dx - 10, lit.y0 - 2, lit.x0 + dx + 10, lit.y1 + 2).found();
    };
    // With the lit button at x0=500, Off needs unlit ones at 596 and 692, Paper at 404 and 596,
    // and Live at 404 and 308.
    if (unlit_at(96) && unlit_at(192))
        return LitMode::off;
    if (unlit_at(-96) && unlit_at(96))
        return LitMode::paper;
    if (unlit_at(-96) && unlit_at(-192))
        return LitMode::live;
    return LitMode::none;
}

bool live_is_lit(const Image& img)
{
    return lit_mode(img) == LitMode::live;
}

bool status_message_shown(const Image& img)
{
    // Tolerance 6 allows for anti-aliased text. Only rows 180..239 right of the sidebar are
    // searched.
    return has_color_near(img, amber, 6, 230, 180, img.width, 240);
}

static void expect_exit(pid_t pid, const Installation& inst, const char* not_ended)
{
    int code = -1;
    // ASSERT_TRUE ends only this helper on failure; the exit code and log checks are then skipped.
    ASSERT_TRUE(wait_for_exit(pid, step_ms, code)) << not_ended;
    EXPECT_EQ(code, 0) << inst.log();
    // A sanitizer report anywhere in the log fails the test, even when the exit code was 0.
    EXPECT_EQ(inst.log().find("Sanitizer"), std::string::npos) << inst.log();
}

void expect_clean_exit(pid_t pid, const Installation& inst)
{
    expect_exit(pid, inst, "the program did not end");
}

void close_and_expect_clean_exit(XConnection& x, XWindow w, pid_t pid, const Installation& inst)
{
    // The close request goes first, so the exit being waited for is the program's reply to it.
    x.request_close(w);
    expect_exit(pid, inst, "the program did not end after its window was closed");
}
