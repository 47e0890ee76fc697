/*
 * Runs a private Xvfb server for a test and gives the test a plain Xlib connection for inspecting
 * other clients' windows on it. It also provides helpers that start xcompmgr and xdotool against
 * the same display. PrivateDisplay spawns the server, learns its display number through a pipe,
 * and points DISPLAY at it until destroyed. XClient opens a display by name, finds windows through
 * XQueryTree and _NET_WM_PID, and reads geometry, properties, size hints and pixels, or sends a
 * close request. spawn_on is the shared launcher for helper programs: it replaces DISPLAY in a
 * copy of the environment and sends the standard streams to /dev/null.
 */
#include "x11_display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

// The process environment; Xvfb inherits it whole, while spawn_on copies it with DISPLAY swapped
// out.
extern char** environ;

namespace vorn::test {
namespace {

// Installed as Xlib's error handler so that an error reply, such as one for a window destroyed
// between XQueryTree and a later property read, is dropped. Xlib's default handler would end the
// whole test process instead.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// The header keeps display_ as void* so that Xlib's header stays out of the tests; this cast
// restores the Display type.
Display* dpy(void* display) { return static_cast<Display*>(display); }

}  // namespace

// Starts Xvfb with its output silenced and blocks until the server reports the display number it
// chose. It then makes that display the process's DISPLAY, keeping any earlier value for the
// destructor.
PrivateDisplay::PrivateDisplay() {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of any other child this process spawns, so only Xvfb ever
    // holds the write end.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 in the child gives Xvfb a copy on fd 3 without the close-on-exec flag; "-displayfd 3"
    // then makes it write its chosen number and a newline there.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    // The server's own messages go to /dev/null so they do not mix into the test output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Without -noreset the server starts afresh whenever its last client
    // leaves, and a test that opens the window system again at that moment
    // (one window after another) can be refused the connection.
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24",
                          "-nolisten", "tcp", "-noreset", nullptr};
    // posix_spawnp searches PATH for Xvfb and returns an error number instead of setting errno,
    // which is why rc is passed to strerror.
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end at once; otherwise read would never see end-of-file if Xvfb
    // died without writing, and the loop below would block forever.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error(std::string("cannot start Xvfb: ") + std::strerror(rc));
    }
    // The loop reads one byte at a time up to the newline or end-of-file. For example, Xvfb
    // writing "99\n" gives number "99" and name ":99". An empty number means the pipe closed
    // before any digit arrived.
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb gave no display number");
    name_ = ":" + number;
    // The old value is kept only if DISPLAY was set, so the destructor can tell an unset variable
    // from an empty one.
    if (const char* old = std::getenv("DISPLAY")) old_display_ = old;
    setenv("DISPLAY", name_.c_str(), 1);
}

// Puts DISPLAY back first, then stops the server with SIGTERM and reaps it with waitpid so no
// zombie remains.
PrivateDisplay::~PrivateDisplay() {
    if (old_display_) setenv("DISPLAY", old_display_->c_str(), 1);
    else unsetenv("DISPLAY");
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

// Throws if the display cannot be opened. XSetErrorHandler is process-wide in Xlib, so the
// error-ignoring handler covers every connection, not just this one.
XClient::XClient(const std::string& display_name) {
    display_ = XOpenDisplay(display_name.c_str());
    if (display_ == nullptr) throw std::runtime_error("cannot open display " + display_name);
    XSetErrorHandler(ignore_x_errors);
}

XClient::~XClient() { XCloseDisplay(dpy(display_)); }

// Walks the root's children, and also the children of any child that lacks a matching _NET_WM_PID.
// The recursive lambda takes itself as a parameter and starts at depth 1, so exactly two levels
// are searched, and a matching window is not descended into. Example: frame F holds client C; F
// has no _NET_WM_PID, so the search enters F with depth 0 and finds C.
std::vector<WindowId> XClient::windows_of(pid_t pid) {
    std::vector<WindowId> found;
    // A window manager puts each client's window inside a frame of its own,
    // so the windows are looked for one level below the top as well.
    auto search = [&](auto& self, Window parent_window, int depth) -> void {
        Window root_return = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        // A failed XQueryTree, for example on a window destroyed meanwhile, just ends this branch
        // of the search.
        if (!XQueryTree(dpy(display_), parent_window, &root_return, &parent, &children, &count)) return;
        for (unsigned i = 0; i < count; ++i) {
            // Only the first CARDINAL is read; a window without the property yields an empty
            // vector and is skipped.
            auto pids = cardinal_property(children[i], "_NET_WM_PID", 1);
            if (!pids.empty() && pids[0] == pid) found.push_back(children[i]);
            else if (depth > 0) self(self, children[i], depth - 1);
        }
        // Xlib allocates the child list and it must be released with XFree; the guard covers the
        // case where it stays null.
        if (children) XFree(children);
    };
    search(search, DefaultRootWindow(dpy(display_)), 1);
    return found;
}

// Polls every 20 ms until one of pid's windows is viewable or the steady-clock deadline passes. A
// window that exists but is not yet mapped keeps the loop going. A scan may begin just before the
// deadline, so the call can run slightly past timeout.
std::optional<WindowId> XClient::wait_for_window(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        for (WindowId w : windows_of(pid)) {
            if (facts(w).mapped) return w;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// When the attributes cannot be read, the result stays all zeros with mapped false. x and y come
// from translating the window's origin to the root, so they are screen positions even inside a
// frame; attributes.x and attributes.y would be relative to the parent.
WindowFacts XClient::facts(WindowId window) {
    WindowFacts f;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(dpy(display_), window, &attributes)) return f;
    Window child = 0;
    XTranslateCoordinates(dpy(display_), window, DefaultRootWindow(dpy(display_)), 0, 0, &f.x, &f.y, &child);
    f.width = attributes.width;
    f.height = attributes.height;
    f.depth = attributes.depth;
    // IsViewable needs the window and all its ancestors mapped, so a mapped window under an
    // unmapped parent counts as not mapped.
    f.mapped = attributes.map_state == IsViewable;
    return f;
}

// XGetWindowProperty's length is in 4-byte units, so up to 4096 bytes of any type are read and
// longer values are cut. The bytes are returned only for format 8; any other format, or an absent
// property, gives an empty string.
std::string XClient::utf8_property(WindowId window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string text;
    // With only_if_exists False, XInternAtom creates an unknown name's atom, so such a name simply
    // reads as an absent property.
    if (XGetWindowProperty(dpy(display_), window, XInternAtom(dpy(display_), name, False), 0, 1024, False, AnyPropertyType, &type,
                           &format, &items, &after, &data) == Success &&
        data != nullptr) {
        if (format == 8) text.assign(reinterpret_cast<char*>(data), items);
        XFree(data);
    }
    return text;
}

// max_items counts 32-bit items, which is XGetWindowProperty's own length unit. A property of
// another format gives an empty vector.
std::vector<long> XClient::cardinal_property(WindowId window, const char* name, long max_items) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<long> values;
    if (XGetWindowProperty(dpy(display_), window, XInternAtom(dpy(display_), name, False), 0, max_items, False, AnyPropertyType,
                           &type, &format, &items, &after, &data) == Success &&
        data != nullptr) {
        // Xlib hands 32-bit properties over as longs.
        if (format == 32) values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + items);
        XFree(data);
    }
    return values;
}

// Returns nullopt when the window has no WM_NORMAL_HINTS. A minimum or maximum pair missing from
// flags stays 0 in the result.
std::optional<SizeHints> XClient::normal_hints(WindowId window) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(dpy(display_), window, &hints, &supplied)) return std::nullopt;
    SizeHints out;
    if (hints.flags & PMinSize) {
        out.min_width = hints.min_width;
        out.min_height = hints.min_height;
    }
    if (hints.flags & PMaxSize) {
        out.max_width = hints.max_width;
        out.max_height = hints.max_height;
    }
    return out;
}

// Reads a 1x1 ZPixmap and takes red, green and blue from bits 23..16, 15..8 and 7..0, with alpha
// from bits 31..24 only at depth 32. For example, value 0x80FF0000 gives {255, 0, 0, 128} at depth
// 32 and {255, 0, 0, 255} at depth 24. A failed XGetImage gives all -1.
std::array<int, 4> XClient::pixel(WindowId window, int x, int y) {
    XWindowAttributes attributes{};
    // Only the depth is used and the call's result is not checked, so a failed read leaves depth 0
    // and therefore alpha 255.
    XGetWindowAttributes(dpy(display_), window, &attributes);
    XImage* image = XGetImage(dpy(display_), window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return {-1, -1, -1, -1};
    unsigned long value = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    int alpha = attributes.depth == 32 ? static_cast<int>((value >> 24) & 0xFF) : 255;
    return {static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF),
            static_cast<int>(value & 0xFF), alpha};
}

// Uses the same channel split as pixel, over one XGetImage of the whole region. The result is
// row-major at index row * width + column. A failed image gives an empty vector rather than -1
// entries.
std::vector<std::array<int, 4>> XClient::pixels(WindowId window, int x, int y, int width, int height) {
    std::vector<std::array<int, 4>> out;
    XWindowAttributes attributes{};
    XGetWindowAttributes(dpy(display_), window, &attributes);
    XImage* image = XGetImage(dpy(display_), window, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (image == nullptr) return out;
    out.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            unsigned long value = XGetPixel(image, column, row);
            int alpha = attributes.depth == 32 ? static_cast<int>((value >> 24) & 0xFF) : 255;
            out.push_back({static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                           static_cast<int>(value & 0xFF), alpha});
        }
    }
    XDestroyImage(image);
    return out;
}

// Writes text as an 8-bit STRING property on the root, then syncs so the server holds it before
// the next client connects and reads it.
void XClient::set_resources(const std::string& text) {
    XChangeProperty(dpy(display_), DefaultRootWindow(dpy(display_)), XA_RESOURCE_MANAGER, XA_STRING, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    XSync(dpy(display_), False);
}

// Sends the WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, with a timestamp of
// CurrentTime, straight to the window. With an empty event mask, XSendEvent delivers it to the
// window's creating client. XFlush pushes it out now instead of waiting for a later request.
void XClient::request_close(WindowId window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(dpy(display_), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy(display_), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy(display_), window, False, NoEventMask, &event);
    XFlush(dpy(display_));
}

WindowId XClient::root() { return DefaultRootWindow(dpy(display_)); }

namespace {

// Builds envp from environ without any DISPLAY= entry and appends DISPLAY=display_name, so the
// child uses that server whatever this process's DISPLAY says. The char* arrays point into
// env_strings and args, which stay unchanged until posix_spawnp returns. The function does not
// wait; the caller must reap the child.
pid_t spawn_on(const std::string& display_name, const std::vector<std::string>& argv) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env_strings.emplace_back(*e);
    env_strings.push_back("DISPLAY=" + display_name);
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Copied because posix_spawnp takes non-const char* while argv is const.
    std::vector<std::string> args = argv;
    std::vector<char*> arg_pointers;
    for (std::string& a : args) arg_pointers.push_back(a.data());
    arg_pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, arg_pointers[0], &actions, nullptr, arg_pointers.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

// If xcompmgr cannot start, spawn_on throws and no destructor runs for a compositor that never
// existed.
Compositor::Compositor(const std::string& display_name) {
    pid_ = spawn_on(display_name, {"xcompmgr"});
    // The compositor redirects the windows once it runs; give it that moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Stops xcompmgr and reaps it, as for the Xvfb process.
Compositor::~Compositor() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

// Splits each step on spaces into separate xdotool arguments, dropping empty pieces from doubled
// or edge spaces, and runs all steps in one xdotool process, waiting for it to end. Example:
// {"mousemove 10 20", "mousedown 1"} runs xdotool mousemove 10 20 mousedown 1.
bool pointer(const std::string& display_name, const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {"xdotool"};
    for (const std::string& step : steps) {
        std::size_t start = 0;
        while (start < step.size()) {
            std::size_t end = step.find(' ', start);
            if (end == std::string::npos) end = step.size();
            if (end > start) argv.push_back(step.substr(start, end - start));
            start = end + 1;
        }
    }
    pid_t pid = spawn_on(display_name, argv);
    int status = 0;
    waitpid(pid, &status, 0);
    // Returns false if xdotool was ended by a signal or exited non-zero.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vorn::test
