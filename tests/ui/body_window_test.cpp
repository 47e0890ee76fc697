#include "ui/launcher_app.h"
#include "ui/panel.h"
#include "ui/shell.h"
#include "ui/textures.h"
#include "ui/widgets.h"

#include "support/temp_dir.h"
#include "x11_display.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

namespace vorn::ui {
namespace {

using namespace std::chrono_literals;
using test::PrivateDisplay;
using test::ScopedEnv;
using test::TempDir;

// Runs the real application object and lets the test look at the window in
// one frame, then closes it.
struct Watched : App {
    std::unique_ptr<App> inner;
    int frames = 0;
    int look_at = 5;
    std::function<void(Frame&)> look = [](Frame&) {};
    std::function<void(Frame&)> drawn = [](Frame&) {};

    void logic(Frame& frame) override {
        inner->logic(frame);
        if (++frames == look_at) {
            look(frame);
            frame.close();
        }
        frame.request_repaint_after(20ms);
    }
    void draw(Frame& frame) override {
        inner->draw(frame);
        drawn(frame);
    }
    std::array<float, 4> clear_color() override { return inner->clear_color(); }
};

class BodyWindow : public ::testing::Test {
protected:
    PrivateDisplay display;
    test::XClient x{display.name()};
    TempDir root{"vorn-body-window"};
    ScopedEnv home{"HOME", (root / "home").c_str()};
    ScopedEnv config_home{"XDG_CONFIG_HOME", (root / "config").c_str()};
    ScopedEnv data_home{"XDG_DATA_HOME", (root / "data").c_str()};
};

// Where the backdrop (450 x 260, stretched twice) is the same in the four
// texels that window pixel (x, y) is filtered from, its exact colour.
std::array<int, 4> flat_backdrop(int x, int y) {
    const int tx = x / 2 - (x % 2 == 0 ? 1 : 0);
    const int ty = y / 2 - (y % 2 == 0 ? 1 : 0);
    const Rgba texel = backdrop_pixel(tx, ty);
    for (auto [dx, dy] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1}})
        EXPECT_EQ(backdrop_pixel(tx + dx, ty + dy), texel) << "the backdrop is not flat at " << x << ", " << y;
    return {texel[0], texel[1], texel[2], texel[3]};
}

// Premultiplied `top` over `below`, rounded to the nearest.
std::array<int, 4> over(Rgba top, std::array<int, 4> below) {
    std::array<int, 4> out{};
    for (int c = 0; c < 4; ++c)
        out[c] = top[c] + static_cast<int>(std::lround(below[c] * (255 - top[3]) / 255.0));
    return out;
}

TEST_F(BodyWindow, IdleWindowShowsBackdropGlassAndTheInstallButton) {
    std::array<int, 4> corner{}, backdrop{}, glass{}, button{};
    ImRect install;
    auto created = run("Body Test", launcher_window_options(), [&](CreationContext& context) -> Result<std::unique_ptr<App>> {
        auto inner = LauncherApp::create(context);
        if (!inner) return std::move(inner).error();
        auto app = std::make_unique<Watched>();
        app->inner = std::move(*inner);
        app->drawn = [&](Frame& frame) {
            if (const WidgetInfo* w = frame.state().widgets.find(INSTALL_LABEL)) install = w->rect;
        };
        // The window shows the frame before this one.
        app->look = [&](Frame&) {
            auto windows = x.windows_of(getpid());
            if (windows.size() != 1) return;
            corner = x.pixel(windows[0], 0, 0);
            backdrop = x.pixel(windows[0], 880, 490);
            glass = x.pixel(windows[0], 856, 288);
            button = x.pixel(windows[0], static_cast<int>(install.Min.x) + 6, static_cast<int>(install.GetCenter().y));
        };
        return std::unique_ptr<App>(std::move(app));
    });
    ASSERT_TRUE(created) << created.error().full();
    // No client in the default folder: one primary button, centred under the panel's content.
    EXPECT_FLOAT_EQ(install.GetWidth(), 190);
    EXPECT_FLOAT_EQ(install.GetCenter().x, 450);

    EXPECT_EQ(corner, (std::array<int, 4>{0, 0, 0, 0})) << "outside the rounded backdrop";
    EXPECT_EQ(backdrop, flat_backdrop(880, 490)) << "in the right margin, beside the panel";
    // In the panel's right margin, where the glass holds its lowest tint (row 60 of 256).
    EXPECT_EQ(glass, over(glass_pixel(60), flat_backdrop(856, 288)));
    EXPECT_EQ(button, (std::array<int, 4>{225, 29, 72, 255})) << "#E11D48, opaque";
}

// Xvfb returns from a swap at once: an animation that asks for every frame
// must still not draw faster than the monitor refreshes.
TEST_F(BodyWindow, FramesAskedForWithoutPauseComeAtTheRefreshRate) {
    struct Count {
        int frames = 0;
        int refresh = 60;
        std::chrono::steady_clock::duration elapsed{};
    } count;
    struct Spinning : App {
        Count& count;
        std::chrono::steady_clock::time_point start;
        explicit Spinning(Count& c) : count(c) {}
        void logic(Frame& frame) override {
            if (count.frames++ == 0) {
                start = std::chrono::steady_clock::now();
                const GLFWvidmode* mode = glfwGetVideoMode(glfwGetPrimaryMonitor());
                if (mode != nullptr && mode->refreshRate > 0) count.refresh = mode->refreshRate;
            }
            count.elapsed = std::chrono::steady_clock::now() - start;
            if (count.elapsed >= 1s) frame.close();
            frame.request_repaint();
        }
        void draw(Frame&) override {}
        std::array<float, 4> clear_color() override { return {0, 0, 0, 0}; }
    };
    auto ran = run("Body Test", launcher_window_options(), [&](CreationContext&) -> Result<std::unique_ptr<App>> {
        return std::unique_ptr<App>(std::make_unique<Spinning>(count));
    });
    ASSERT_TRUE(ran) << ran.error().full();
    const double seconds = std::chrono::duration<double>(count.elapsed).count();
    // The first frame and the closing one come on top of the paced ones.
    EXPECT_LE(count.frames, static_cast<int>(seconds * count.refresh) + 2)
        << count.frames << " frames in " << seconds << " s at " << count.refresh << " Hz";
    EXPECT_GE(count.frames, 10) << "frames keep coming";
}

}  // namespace
}  // namespace vorn::ui
