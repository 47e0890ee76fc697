#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::test {

// An X server of the test's own (Xvfb), so that windows, pointer and
// keyboard of parallel tests never meet. Sets DISPLAY while it lives.
class PrivateDisplay {
public:
    PrivateDisplay();
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
    std::optional<std::string> old_display_;
};

// An X window id; Xlib's own header stays out of the tests, its macros clash with GoogleTest.
using WindowId = std::uint64_t;

struct SizeHints {
    int min_width = 0;
    int min_height = 0;
    int max_width = 0;
    int max_height = 0;
};

struct WindowFacts {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int depth = 0;
    bool mapped = false;
};

// A plain Xlib connection for looking at and talking to other clients' windows.
class XClient {
public:
    explicit XClient(const std::string& display_name);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // Top-level windows whose _NET_WM_PID is `pid`.
    std::vector<WindowId> windows_of(pid_t pid);
    // Waits until a window of `pid` is mapped.
    std::optional<WindowId> wait_for_window(pid_t pid, std::chrono::milliseconds timeout);

    WindowFacts facts(WindowId window);
    std::string utf8_property(WindowId window, const char* name);
    std::vector<long> cardinal_property(WindowId window, const char* name, long max_items = 16);
    std::optional<SizeHints> normal_hints(WindowId window);
    // Red, green, blue, alpha of one pixel of a window with a 32-bit visual
    // (or alpha 255 for a 24-bit one), as the X server holds it.
    std::array<int, 4> pixel(WindowId window, int x, int y);
    // The same for a width x height region, rows top to bottom.
    std::vector<std::array<int, 4>> pixels(WindowId window, int x, int y, int width, int height);
    // Replaces the server's resource database (the root window's
    // RESOURCE_MANAGER), which clients read when they connect, e.g. "Xft.dpi:\t192\n".
    void set_resources(const std::string& text);
    // Asks the window to close as a window manager would (WM_DELETE_WINDOW).
    void request_close(WindowId window);

    // The root window: what the screen shows, through a compositor what a user sees.
    WindowId root();

private:
    void* display_ = nullptr;
};

// A compositing manager (xcompmgr) on a display, so that what lies behind a
// transparent window shows through on the root window's pixels.
class Compositor {
public:
    explicit Compositor(const std::string& display_name);
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

private:
    pid_t pid_ = -1;
};

// Pointer actions through xdotool on a display: moves to (x, y) in screen
// coordinates, then the steps ("mousedown 1", "mousemove 10 20", ...).
// Returns whether xdotool succeeded.
bool pointer(const std::string& display_name, const std::vector<std::string>& steps);

}  // namespace vorn::test
