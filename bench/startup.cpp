// startup ROUNDS SCRATCH PROBE LAUNCHER [CLIENT]: starts the plain OpenGL
// window PROBE and the launcher LAUNCHER (with empty settings, and, when
// CLIENT names an installed client folder, with settings pointing at it)
// one after the other, ROUNDS times, on the X display it is given, and prints
// for each the median time from exec to the first frame that shows the
// window's final pixels, the CPU time of all its threads until then, and its
// resident memory once idle, with the launcher's figures beside the probe's.
//
// The window's pixels are read back every few milliseconds; the final
// picture is the one that then stays unchanged for STABLE. Each launcher run
// gets fresh settings and home folders under SCRATCH. With
// VORN_BENCH_STARTUP_TRACE set, every change of a picture is shown as it is seen.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto POLL = std::chrono::milliseconds(4);
constexpr auto STABLE = std::chrono::milliseconds(1500);
constexpr auto GIVE_UP = std::chrono::seconds(30);

struct Sample {
    double first_frame_ms = 0;  // exec to the first frame with the final pixels
    double cpu_ms = 0;          // all threads, until that frame was seen
    double mapped_ms = 0;       // exec to the window being shown
    double rss_mib = 0;         // idle, after the picture has settled
    double pss_mib = 0;
};

struct Case {
    std::string name;
    std::string program;
    std::optional<fs::path> client;  // settings naming this client folder
    std::vector<Sample> samples;
};

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "bench startup: %s\n", text.c_str());
    std::exit(1);
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double cpu_ms_of(pid_t pid) {
    clockid_t clock{};
    timespec now{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &now) != 0) return -1;
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// VmRSS from status and Pss from smaps_rollup, in MiB.
std::pair<double, double> memory_of(pid_t pid) {
    auto field = [](const fs::path& file, const std::string& key) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
        return 0.0;
    };
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    return {field(proc / "status", "VmRSS:"), field(proc / "smaps_rollup", "Pss:")};
}

std::optional<long> window_pid(Display* display, Window window, Atom pid_atom) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) != Success)
        return std::nullopt;
    std::optional<long> pid;
    if (data != nullptr && format == 32 && count == 1) pid = *reinterpret_cast<long*>(data);
    if (data != nullptr) XFree(data);
    return pid;
}

// The shown top-level window of `pid`, if there is one yet.
std::optional<Window> find_window(Display* display, pid_t pid, Atom pid_atom) {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        if (window_pid(display, children[i], pid_atom) != pid) continue;
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
            found = children[i];
    }
    if (children != nullptr) XFree(children);
    return found;
}

// A digest of the window's pixels; none while they cannot be read.
std::optional<std::uint64_t> picture_of(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes)) return std::nullopt;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    std::uint64_t hash = 1469598103934665603ull;
    const auto* bytes = reinterpret_cast<const unsigned char*>(image->data);
    const std::size_t size = static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height);
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
    XDestroyImage(image);
    return hash;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

void write_settings(const fs::path& config_home, const fs::path& client) {
    const fs::path file = config_home / "VORN" / "config" / "launcher.json";
    fs::create_directories(file.parent_path());
    std::ofstream out(file);
    out << fmt::format("{{\n  \"install_dir\": \"{}\",\n  \"game_exe\": \"{}\",\n  \"language\": \"ru\"\n}}",
                       client.string(), (client / "system" / "l2.exe").string());
}

Sample run_once(Display* display, const Case& c, const fs::path& scratch, int round) {
    const fs::path home = scratch / fmt::format("{}-{}", round, c.name);
    fs::remove_all(home);
    fs::create_directories(home / "config");
    fs::create_directories(home / "data");
    if (c.client) write_settings(home / "config", *c.client);
    const std::string log = (home / "program.log").string();
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);

    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) fail("cannot fork");
    if (pid == 0) {
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        if (std::freopen(log.c_str(), "w", stdout) == nullptr || std::freopen(log.c_str(), "a", stderr) == nullptr)
            _exit(126);
        execl(c.program.c_str(), c.program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }

    Sample sample;
    std::optional<Window> window;
    std::optional<std::uint64_t> last;
    Clock::time_point changed = start;
    while (true) {
        if (ms_since(start) > std::chrono::duration<double, std::milli>(GIVE_UP).count()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            fail(fmt::format("{} showed no settled window within {} s; see {}", c.name, GIVE_UP.count(), log));
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) fail(fmt::format("{} ended early; see {}", c.name, log));
        if (!window) {
            window = find_window(display, pid, pid_atom);
            if (window) sample.mapped_ms = ms_since(start);
        }
        if (window) {
            const double at = ms_since(start);
            const double cpu = cpu_ms_of(pid);
            if (auto picture = picture_of(display, *window); picture && picture != last) {
                last = picture;
                changed = Clock::now();
                sample.first_frame_ms = at;
                sample.cpu_ms = cpu;
                if (std::getenv("VORN_BENCH_STARTUP_TRACE"))
                    std::fprintf(stderr, "  %s: picture changed at %.0f ms, cpu %.0f ms\n", c.name.c_str(), at, cpu);
            } else if (last && Clock::now() - changed >= STABLE) {
                break;
            }
        }
        std::this_thread::sleep_for(POLL);
    }
    std::tie(sample.rss_mib, sample.pss_mib) = memory_of(pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    fs::remove_all(home);
    return sample;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <typename Field>
std::vector<double> figures(const Case& c, Field field) {
    std::vector<double> out;
    for (const Sample& s : c.samples) out.push_back(s.*field);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || argc > 6) {
        std::fprintf(stderr, "usage: startup ROUNDS SCRATCH PROBE LAUNCHER [CLIENT]\n");
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const fs::path scratch = argv[2];
    std::vector<Case> cases = {{"probe", argv[3], std::nullopt, {}}, {"launcher, empty settings", argv[4], std::nullopt, {}}};
    if (argc == 6) cases.push_back({"launcher, installed client", argv[4], fs::absolute(argv[5]), {}});

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) fail("cannot open the display");
    // A window may go away between listing it and reading it.
    XSetErrorHandler(ignore_x_errors);
    // The pointer starts in the middle of the screen, over the window: a
    // button's hover would then animate and delay the settled picture.
    const Window root = DefaultRootWindow(display);
    XWarpPointer(display, None, root, 0, 0, 0, 0, DisplayWidth(display, DefaultScreen(display)) - 1,
                 DisplayHeight(display, DefaultScreen(display)) - 1);
    XSync(display, False);

    double load = 0;
    if (std::ifstream in("/proc/loadavg"); in) in >> load;
    fmt::print("bench startup: {} rounds, {} cores, load average {:.1f} at start\n", rounds,
               std::thread::hardware_concurrency(), load);
    std::fflush(stdout);  // or each child takes a copy of the buffer along
    for (int round = 1; round <= rounds; ++round)
        for (Case& c : cases) c.samples.push_back(run_once(display, c, scratch, round));

    const Case& probe = cases.front();
    const double probe_frame = median(figures(probe, &Sample::first_frame_ms));
    const double probe_cpu = median(figures(probe, &Sample::cpu_ms));
    const double probe_rss = median(figures(probe, &Sample::rss_mib));
    for (const Case& c : cases) {
        const auto frames = figures(c, &Sample::first_frame_ms);
        const double frame = median(frames);
        const double cpu = median(figures(c, &Sample::cpu_ms));
        const double rss = median(figures(c, &Sample::rss_mib));
        std::string line = fmt::format(
            "bench startup: {}: first frame {:.0f} ms (range {:.0f}-{:.0f}, shown at {:.0f}), cpu {:.0f} ms, "
            "idle rss {:.1f} MiB, pss {:.1f} MiB",
            c.name, frame, *std::min_element(frames.begin(), frames.end()),
            *std::max_element(frames.begin(), frames.end()), median(figures(c, &Sample::mapped_ms)), cpu, rss,
            median(figures(c, &Sample::pss_mib)));
        if (&c != &probe)
            line += fmt::format("; to the probe: time {:.2f}x, cpu {:.2f}x, rss {:+.1f} MiB", frame / probe_frame,
                                cpu / probe_cpu, rss - probe_rss);
        fmt::print("{} (median of {})\n", line, c.samples.size());
    }
    XCloseDisplay(display);
    return 0;
}
