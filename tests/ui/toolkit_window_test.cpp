/*
 * Opens the real launcher window on a private X display and reads its pixels back. DrawingApp
 * draws whatever a test assigns to on_draw and asks for a repaint every 20 ms, so frames keep
 * coming without input. On its fifth logic call it runs at_frame and then closes, so run_app
 * returns only after the test's capture. The tests cover premultiplied anti-aliased edges, texture
 * upload and sampling, upload's argument checks, and a 2x DPI setting that doubles the framebuffer
 * while layout stays in logical pixels.
 */
#include "ui/fonts.h"
#include "ui/launcher_app.h"
#include "ui/paint.h"
#include "ui/shell.h"
#include "ui/texture.h"

#include "x11_display.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace vorn::ui {
namespace {

using test::PrivateDisplay;

struct DrawingApp : App {
    std::function<void(Frame&)> on_draw = [](Frame&) {};
    std::function<void()> at_frame = [] {};
    int frames = 0;

    void logic(Frame& frame) override {
        // The capture runs before close(), so the window still exists when its pixels are read.
        if (++frames == 5) {
            at_frame();
            frame.close();
        }
        frame.request_repaint_after(std::chrono::milliseconds(20));
    }
    void draw(Frame& frame) override { on_draw(frame); }
    // A transparent clear makes undrawn pixels read (0, 0, 0, 0), which the scaled-monitor test
    // expects outside its square.
    std::array<float, 4> clear_color() override { return {0, 0, 0, 0}; }
};

// create runs inside the factory before the app is moved out, so it can still set up *app with the
// live creation context, for example to upload a texture or set on_draw.
Result<void> run_app(std::unique_ptr<DrawingApp> app, std::function<void(CreationContext&, DrawingApp&)> create = {}) {
    return run("Toolkit Test", launcher_window_options(), [&](CreationContext& context) -> Result<std::unique_ptr<App>> {
        if (create) create(context, *app);
        return std::unique_ptr<App>(std::move(app));
    });
}

class ToolkitWindow : public ::testing::Test {
protected:
    PrivateDisplay display;
    test::XClient x{display.name()};

    std::optional<test::WindowId> own_window() {
        auto windows = x.windows_of(getpid());
        // Anything other than exactly one window gives nullopt. The capture then stays empty, and
        // the size checks after run_app fail.
        if (windows.size() != 1) return std::nullopt;
        return windows[0];
    }
};

// A premultiplied pixel never has more colour than coverage.
TEST_F(ToolkitWindow, AntiAliasedEdgesLeaveNoColourWithoutAlpha) {
    std::vector<std::array<int, 4>> pixels;
    auto app = std::make_unique<DrawingApp>();
    // An opaque rounded square, a half-transparent premultiplied bar and a stroked outline, so
    // there are edges at several alphas.
    app->on_draw = [](Frame&) {
        ImDrawList* list = ImGui::GetWindowDrawList();
        fill_rounded_rect(list, ImRect(20, 20, 220, 220), 16, Colour{200, 100, 50, 255});
        fill_rounded_rect(list, ImRect(40, 240, 200, 250), 5, premultiply(200, 100, 50, 128));
        stroke_outside(list, ImRect(60, 60, 180, 180), 11, 2, premultiply(251, 113, 133, 90));
    };
    app->at_frame = [&] {
        if (auto window = own_window()) pixels = x.pixels(*window, 0, 0, 260, 270);
    };
    ASSERT_TRUE(run_app(std::move(app)));
    ASSERT_EQ(pixels.size(), 260u * 270u);
    int edge = 0;
    int invalid = 0;
    // Rows are 260 pixels wide, so i % 260 is x and i / 260 is y.
    for (size_t i = 0; i < pixels.size(); ++i) {
        auto [r, g, b, a] = pixels[i];
        if (a > 0 && a < 255) ++edge;
        if (std::max({r, g, b}) > a) {
            // Every invalid pixel is counted, but only the first five are reported.
            if (++invalid <= 5)
                ADD_FAILURE() << "pixel " << i % 260 << "," << i / 260 << " is (" << r << "," << g << "," << b << ","
                              << a << ")";
        }
    }
    EXPECT_EQ(invalid, 0);
    EXPECT_GT(edge, 100) << "the edges are anti-aliased";
}

TEST_F(ToolkitWindow, UploadedTextureIsCompleteAndSampledAsGiven) {
    std::array<std::array<int, 4>, 3> seen{};
    auto app = std::make_unique<DrawingApp>();
    auto texture = std::make_shared<Texture>();
    auto created = run_app(std::move(app), [&](CreationContext&, DrawingApp& a) {
        // Four premultiplied texels: red, green, blue and half-transparent grey.
        const std::uint8_t texels[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 64, 64, 64, 128};
        // A 2 by 2 texture, stored row by row: red and green on top, blue and grey below.
        auto uploaded = Texture::upload(texels, 2, 2);
        ASSERT_TRUE(uploaded) << uploaded.error().full();
        EXPECT_EQ(uploaded->width(), 2);
        EXPECT_EQ(uploaded->height(), 2);
        *texture = std::move(*uploaded);
        a.on_draw = [texture](Frame&) {
            // Each texel covers 100 by 100 pixels of the 200-pixel square. So (150, 150) falls on
            // red, (250, 150) on green and (250, 250) on grey.
            image_rounded_rect(ImGui::GetWindowDrawList(), texture->id(), ImRect(100, 100, 300, 300), 0);
        };
        // The texture is captured by value so that the lambda and the test share one object
        // through the shared_ptr.
        a.at_frame = [&, texture] {
            if (auto window = own_window()) {
                seen[0] = x.pixel(*window, 150, 150);
                seen[1] = x.pixel(*window, 250, 250);
                seen[2] = x.pixel(*window, 250, 150);
            }
            *texture = Texture();  // while the OpenGL context is still there
        };
    });
    ASSERT_TRUE(created) << created.error().full();
    // Near the texel centres, within the filtering; an incomplete texture would read black.
    const std::array<std::array<int, 4>, 3> expected = {
        std::array<int, 4>{255, 0, 0, 255}, std::array<int, 4>{64, 64, 64, 128}, std::array<int, 4>{0, 255, 0, 255}};
    for (int i = 0; i < 3; ++i)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(seen[i][c], expected[i][c], 3) << "sample " << i << " channel " << c;
}

TEST(Texture, UploadNeedsPixelsASizeAndAContext) {
    const std::uint8_t texel[] = {0, 0, 0, 0};
    // Each bad argument fails on its own: no pixels, zero width, negative height.
    EXPECT_FALSE(Texture::upload(nullptr, 1, 1));
    EXPECT_FALSE(Texture::upload(texel, 0, 1));
    EXPECT_FALSE(Texture::upload(texel, 1, -1));
    // Valid arguments still fail here, because this plain TEST opens no window and so has no
    // current OpenGL context.
    auto no_context = Texture::upload(texel, 1, 1);
    ASSERT_FALSE(no_context);
    EXPECT_NE(no_context.error().full().find("OpenGL context"), std::string::npos) << no_context.error().full();
    Texture empty;
    EXPECT_FALSE(empty);
}

TEST_F(ToolkitWindow, ScaledMonitorKeepsLogicalPixelsAndSharpText) {
    // A DPI of 192 gives a pixel scale of 2, which the create lambda checks.
    x.set_resources("Xft.dpi:\t192\n");
    test::WindowFacts facts;
    ImVec2 display_size;
    ImVec2 framebuffer_scale;
    float raster_size = 0;
    float logical_size = 0;
    std::array<int, 4> inside{};
    std::array<int, 4> outside{};
    auto app = std::make_unique<DrawingApp>();
    app->on_draw = [&](Frame&) {
        display_size = ImGui::GetIO().DisplaySize;
        framebuffer_scale = ImGui::GetIO().DisplayFramebufferScale;
        // The font's FontSize is its raster size, 26 at scale 2, while GetFontSize after PushFont
        // gives the layout size of 13.
        raster_size = font(13.0f) ? font(13.0f)->FontSize : 0;
        ImGui::PushFont(font(13.0f));
        logical_size = ImGui::GetFontSize();
        ImGui::PopFont();
        fill_rounded_rect(ImGui::GetWindowDrawList(), ImRect(50, 50, 150, 150), 0, ROSE_600);
    };
    app->at_frame = [&] {
        if (auto window = own_window()) {
            facts = x.facts(*window);
            inside = x.pixel(*window, 290, 290);   // logical (145, 145)
            outside = x.pixel(*window, 310, 310);  // logical (155, 155)
        }
    };
    auto ran = run_app(std::move(app), [](CreationContext& context, DrawingApp&) {
        EXPECT_FLOAT_EQ(context.pixel_scale(), 2.0f);
        auto built = build_fonts(context, std::vector<float>{13.0f}, 13.0f);
        EXPECT_TRUE(built) << built.error().full();
    });
    ASSERT_TRUE(ran) << ran.error().full();
    // The physical window is the logical 900 by 520 size doubled.
    EXPECT_EQ(facts.width, 1800);
    EXPECT_EQ(facts.height, 1040);
    EXPECT_FLOAT_EQ(display_size.x, 900);
    EXPECT_FLOAT_EQ(display_size.y, 520);
    EXPECT_FLOAT_EQ(framebuffer_scale.x, 2);
    EXPECT_FLOAT_EQ(raster_size, 26) << "rasterised at the framebuffer's scale";
    EXPECT_FLOAT_EQ(logical_size, 13) << "and laid out in points";
    // Inside the square the colour is exact, with no blending; outside it is the transparent
    // clear.
    EXPECT_EQ(inside, (std::array<int, 4>{225, 29, 72, 255}));
    EXPECT_EQ(outside, (std::array<int, 4>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace vorn::ui
