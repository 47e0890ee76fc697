#include "ui/frame.h"
#include "ui/theme.h"

#include "support/process.h"
#include "support/temp_dir.h"
#include "toolkit_harness.h"
#include "x11_display.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

namespace vorn::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto WINDOW_TIMEOUT = 20s;
constexpr auto EXIT_TIMEOUT = 20s;
// Sanitized launchers draw their first frames several times slower, and the
// toolkit only sees the pointer's state at each frame: pauses between pointer
// steps and before the first one grow by this much.
#if defined(__SANITIZE_ADDRESS__)
constexpr double PACE = 4.0;
#else
constexpr double PACE = 1.0;
#endif

std::string pause(double seconds) { return "sleep " + std::to_string(seconds * PACE); }

// The tested launcher's site.
constexpr const char* SITE = "https://127.0.0.1:9";

// Where the frame puts a widget, from the same drawing code in the headless
// toolkit: the real window lays out with the same fonts and theme.
ImVec2 centre_in_window(const std::string& label) {
    ui::Style style = ui::default_dark_style();
    ui::apply_theme(style);
    ui::set_current_style(style);
    HeadlessToolkit toolkit;
    ui::FrameContent content;
    content.site_base = SITE;
    toolkit.frame([&](ui::Frame& f) { ui::window_frame(f, content); });
    const ui::WidgetInfo* widget = toolkit.widgets().find(label);
    ui::set_current_style(ui::default_dark_style());
    EXPECT_NE(widget, nullptr) << label;
    return widget ? widget->rect.GetCenter() : ImVec2(-100, -100);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The real launcher on a display of its own with a compositor, over a root
// window of one known colour.
class FrameWindow : public ::testing::Test {
protected:
    TempDir root{"vorn-frame"};
    PrivateDisplay display;
    XClient x{display.name()};
    std::unique_ptr<Compositor> compositor;
    std::array<int, 4> desktop{};

    void SetUp() override {
        compositor = std::make_unique<Compositor>(display.name());
        fs::create_directories(root / "bin");
    }

    // A fake browser opener that records its arguments, one per line.
    fs::path fake_opener() {
        fs::path script = root / "bin" / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (root / "opened").string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        return root / "opened";
    }

    std::unique_ptr<ChildProcess> start(std::optional<std::string> path = std::nullopt) {
        EnvChanges env = {{"NO_COLOR", "1"}};
        if (path) env["PATH"] = *path;
        return start_launcher(root.path(), display.name(), env);
    }

    // Waits for the window and for its first frames to be on the screen.
    std::optional<WindowId> window_of(ChildProcess& launcher) {
        auto window = x.wait_for_window(launcher.pid(), WINDOW_TIMEOUT);
        if (!window) return window;
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            // What the compositor paints where no window is.
            auto far = x.pixels(x.root(), 1279, 799, 1, 1);
            if (!far.empty()) desktop = far[0];
            WindowFacts f = x.facts(*window);
            auto centre = x.pixels(x.root(), f.x + 450, f.y + 260, 1, 1);
            if (!centre.empty() && centre[0] != desktop) break;
            std::this_thread::sleep_for(50ms);
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(0.3 * PACE));
        return window;
    }

    bool click(WindowId window, ImVec2 at) {
        WindowFacts f = x.facts(window);
        int px = f.x + static_cast<int>(std::lround(at.x));
        int py = f.y + static_cast<int>(std::lround(at.y));
        // The toolkit sees only the button's state at each frame: the press
        // is held long enough for a slow frame to see it.
        return pointer(display.name(), {"mousemove " + std::to_string(px) + " " + std::to_string(py), pause(0.4),
                                        "mousemove_relative 1 0", pause(0.3), "mousedown 1", pause(0.4), "mouseup 1",
                                        pause(0.2)});
    }

    void close(ChildProcess& launcher, WindowId window) {
        x.request_close(window);
        EXPECT_EQ(launcher.wait_for(EXIT_TIMEOUT), 0) << launcher.stderr_text();
    }
};

TEST_F(FrameWindow, CornersOutsideTheBackdropShowTheDesktop) {
    auto launcher = start();
    auto window = window_of(*launcher);
    ASSERT_TRUE(window) << launcher->stderr_text();
    WindowFacts f = x.facts(*window);
    auto screen = x.pixels(x.root(), f.x, f.y, 900, 520);
    ASSERT_EQ(screen.size(), 900u * 520u);
    auto at = [&](int px, int py) { return screen[static_cast<std::size_t>(py) * 900 + static_cast<std::size_t>(px)]; };
    // Every pixel of each corner square whose centre lies more than a pixel
    // outside the radius-16 arc is the desktop, untouched.
    int checked = 0;
    for (int dy = 0; dy < 16; ++dy) {
        for (int dx = 0; dx < 16; ++dx) {
            float distance = std::hypot(16.0f - (static_cast<float>(dx) + 0.5f), 16.0f - (static_cast<float>(dy) + 0.5f));
            if (distance <= 17.0f) continue;
            ++checked;
            for (auto [px, py] : {std::pair{dx, dy}, std::pair{899 - dx, dy}, std::pair{dx, 519 - dy},
                                  std::pair{899 - dx, 519 - dy}})
                ASSERT_EQ(at(px, py), desktop) << px << ", " << py;
        }
    }
    EXPECT_GT(checked, 20);
    // Inside the backdrop the desktop does not show.
    EXPECT_NE(at(450, 260), desktop);
    EXPECT_NE(at(20, 20), desktop);
    close(*launcher, *window);
}

TEST_F(FrameWindow, DragOnTheTitleBarMovesTheWindow) {
    auto launcher = start();
    auto window = window_of(*launcher);
    ASSERT_TRUE(window) << launcher->stderr_text();
    WindowFacts before = x.facts(*window);
    int px = before.x + 640;
    int py = before.y + 19;
    ASSERT_TRUE(pointer(display.name(), {"mousemove " + std::to_string(px) + " " + std::to_string(py), pause(0.3),
                                         "mousedown 1", pause(0.2),
                                         "mousemove " + std::to_string(px + 60) + " " + std::to_string(py + 40), pause(0.2),
                                         "mousemove " + std::to_string(px + 120) + " " + std::to_string(py + 80),
                                         pause(0.3), "mouseup 1", pause(0.2)}));
    WindowFacts after = x.facts(*window);
    EXPECT_EQ(after.x - before.x, 120);
    EXPECT_EQ(after.y - before.y, 80);
    close(*launcher, *window);
}

TEST_F(FrameWindow, CloseButtonEndsTheLauncherWithZero) {
    ImVec2 close_button = centre_in_window("×");
    auto launcher = start();
    auto window = window_of(*launcher);
    ASSERT_TRUE(window) << launcher->stderr_text();
    ASSERT_TRUE(click(*window, close_button));
    EXPECT_EQ(launcher->wait_for(EXIT_TIMEOUT), 0) << launcher->stderr_text();
}

TEST_F(FrameWindow, LinkOpensItsAddressWithTheBrowserOpener) {
    fs::path opened = fake_opener();
    ImVec2 account = centre_in_window("👤 Личный кабинет");
    ImVec2 site = centre_in_window("🌐 Сайт");
    auto launcher = start((root / "bin").string() + ":" + std::getenv("PATH"));
    auto window = window_of(*launcher);
    ASSERT_TRUE(window) << launcher->stderr_text();
    ASSERT_TRUE(click(*window, account));
    ASSERT_TRUE(click(*window, site));
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until && read_text(opened).size() < 40;)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(read_text(opened), fmt::format("{0}/account\n{0}\n", SITE));
    EXPECT_TRUE(launcher->running()) << "a link leaves the window open";
    close(*launcher, *window);
}

TEST_F(FrameWindow, LinkWithoutABrowserOpenerChangesNothing) {
    ImVec2 signup = centre_in_window("⚔️ Регистрация");
    // Only what the launcher itself starts from PATH: no opener, no picker.
    fs::create_directories(root / "empty-bin");
    auto launcher = start((root / "empty-bin").string());
    auto window = window_of(*launcher);
    ASSERT_TRUE(window) << launcher->stderr_text();
    ASSERT_TRUE(click(*window, signup));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(launcher->running());
    std::string err = launcher->stderr_text();
    EXPECT_EQ(err, "");
    EXPECT_EQ(launcher->stdout_text().find("xdg-open"), std::string::npos) << "the failure goes unreported";
    close(*launcher, *window);
}

// Xvfb alone has no window manager to minimise a window; openbox is a small one.
TEST_F(FrameWindow, MinimiseButtonIconifiesTheWindowUnderAWindowManager) {
    if (std::system("command -v openbox >/dev/null 2>&1") != 0) GTEST_SKIP() << "openbox is not installed";
    ImVec2 minimise = centre_in_window("—");
    EnvChanges wm_env = {{"DISPLAY", display.name()}, {"HOME", root.path().string()}};
    ChildProcess wm({"openbox"}, wm_env, root.path());
    std::this_thread::sleep_for(500ms);
    auto launcher = start();
    auto window = window_of(*launcher);
    ASSERT_TRUE(window) << launcher->stderr_text();
    ASSERT_TRUE(click(*window, minimise));
    bool iconic = false;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until && !iconic;) {
        auto state = x.cardinal_property(*window, "WM_STATE", 1);
        iconic = !state.empty() && state[0] == 3;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(iconic) << "WM_STATE is IconicState";
    EXPECT_TRUE(launcher->running());
    close(*launcher, *window);
}

}  // namespace
}  // namespace vorn::test
