// What the window is handed from before it opens: the icon's pictures for the
// window system, a font atlas rasterised ahead, and what the window lets go of
// once the window system and the renderer hold their own copies.
#include "ui/fonts.h"
#include "ui/launcher_app.h"
#include "ui/shell.h"

#include "support/temp_dir.h"
#include "toolkit_harness.h"
#include "x11_display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace vorn::ui {
namespace {

using test::PrivateDisplay;
using test::ScopedEnv;
using test::TempDir;

// Builds a width × height icon with every pixel set to the given RGBA bytes.
WindowIcon filled(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> pixel) {
    WindowIcon icon{{}, width, height};
    // Appends four bytes for each pixel; width * height is computed in uint32_t.
    for (std::uint32_t i = 0; i < width * height; ++i) icon.rgba.insert(icon.rgba.end(), pixel.begin(), pixel.end());
    return icon;
}

TEST(WindowIconImages, LargeIconsAreGivenAsSmallCopiesThatKeepTheirColour) {
    struct Case {
        std::uint32_t width, height;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    };
    // An icon larger than 256 gets one copy for each longer side of 256, 128, 64, 48, 32 and 16,
    // with the shorter side scaled in proportion; an icon of 256 or smaller comes back alone at
    // its own size.
    const Case cases[] = {
        {1254, 1254, {{256, 256}, {128, 128}, {64, 64}, {48, 48}, {32, 32}, {16, 16}}},
        {1000, 500, {{256, 128}, {128, 64}, {64, 32}, {48, 24}, {32, 16}, {16, 8}}},
        {256, 256, {{256, 256}}},
        {20, 10, {{20, 10}}},
    };
    for (const Case& c : cases) {
        const auto images = window_icon_images(filled(c.width, c.height, {200, 40, 90, 255}));
        ASSERT_EQ(images.size(), c.sizes.size()) << c.width << " x " << c.height;
        for (std::size_t i = 0; i < images.size(); ++i) {
            EXPECT_EQ(images[i].width, c.sizes[i].first);
            EXPECT_EQ(images[i].height, c.sizes[i].second);
            // Each image is tightly packed RGBA, four bytes per pixel.
            ASSERT_EQ(images[i].rgba.size(), std::size_t{images[i].width} * images[i].height * 4);
            // A single-colour source must scale to exactly the same colour.
            for (std::size_t p = 0; p < images[i].rgba.size(); p += 4)
                ASSERT_EQ((std::array<std::uint8_t, 4>{images[i].rgba[p], images[i].rgba[p + 1], images[i].rgba[p + 2],
                                                       images[i].rgba[p + 3]}),
                          (std::array<std::uint8_t, 4>{200, 40, 90, 255}))
                    << "image " << i << ", byte " << p;
        }
    }
}

TEST(WindowIconImages, TransparentPixelsLendNoColourToTheirNeighbours) {
    // Columns alternate between opaque red and fully transparent black: the
    // scaled pixels are red at half alpha, not a darkened red.
    WindowIcon icon{{}, 512, 512};
    for (std::uint32_t y = 0; y < 512; ++y)
        for (std::uint32_t x = 0; x < 512; ++x) {
            const std::array<std::uint8_t, 4> red{255, 0, 0, 255};
            const std::array<std::uint8_t, 4> clear{0, 0, 0, 0};
            // Odd columns are transparent and even ones are opaque red.
            const auto& p = x % 2 ? clear : red;
            icon.rgba.insert(icon.rgba.end(), p.begin(), p.end());
        }
    const auto images = window_icon_images(icon);
    ASSERT_FALSE(images.empty());
    for (const WindowIcon& image : images) {
        for (std::size_t p = 0; p < image.rgba.size(); p += 4) {
            // Red stays 255 while alpha averages to about 128, which holds only if colour is
            // weighted by alpha; a plain average of 255 and 0 would give red near 128.
            ASSERT_EQ(image.rgba[p], 255) << image.width;
            ASSERT_EQ(image.rgba[p + 1], 0);
            ASSERT_NEAR(image.rgba[p + 3], 128, 1) << image.width;
        }
    }
}

// The folder and the system's texts can be in any language written in
// Cyrillic: every size carries the whole Cyrillic block.
TEST(Fonts, CyrillicFolderNamesOfOtherLanguagesKeepTheirGlyphs) {
    test::HeadlessToolkit toolkit;
    const char* const names[] = {"Ukrainian: ґєії ҐЄІЇ", "Belarusian: ў Ў", "Kazakh: әғқңөұүһі ӘҒҚҢӨҰҮҺІ",
                                 "Tatar, Bashkir: җҗҙҫ", "Serbian, Macedonian: ђјљњћџѓќѕ"};
    // Where folder names are drawn: the body rows and the notice line, and the tooltips' default size.
    for (float size : {OUTSIDE_TEXT_POINTS, toolkit.text_styles().body}) {
        // A null result means the size has no font.
        ImFont* f = font(size);
        ASSERT_NE(f, nullptr) << size;
        for (const char* text : names) {
            const char* p = text;
            const char* end = text + std::char_traits<char>::length(text);
            while (p < end) {
                unsigned c = 0;
                // Decodes one UTF-8 code point into c and moves p past its bytes.
                p += ImTextCharFromUtf8(&c, p, end);
                EXPECT_NE(f->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
                    << text << " at " << size << " pt lacks U+" << std::hex << c;
            }
        }
    }
}

TEST(Fonts, AnAtlasMadeAheadIsKeptWhenItFitsAndMadeAgainWhenNot) {
    const std::vector<float> sizes = {13.0f, 11.5f};
    struct Case {
        float scale;
        float default_ahead;  // 11.5 gets the glyphs of every script with it, and as no default only its own
        bool kept;
    };
    // Three cases: an atlas made at scale 1 with 13 as the default is kept, the same atlas under a
    // window scale of 2 is made again, and one made with 11.5 as the default has the wrong ranges
    // and is made again.
    for (const Case& c : {Case{1.0f, 13.0f, true}, Case{2.0f, 13.0f, false}, Case{1.0f, 11.5f, false}}) {
        const float scale = c.scale;
        auto ahead = prepare_font_atlas(sizes, c.default_ahead, 1.0f);
        ASSERT_TRUE(ahead) << ahead.error().full();
        ImFontAtlas* atlas = ahead->get();
        // Fonts[1] is the 11.5 size; its glyph count before build_fonts shows whether it was
        // rasterised again.
        const int glyphs_ahead = atlas->Fonts[1]->Glyphs.Size;
        ImGuiContext* context = ImGui::CreateContext(atlas);
        // The creation context carries the window's scale, which build_fonts uses to size the
        // fonts.
        CreationContext creation(context, [] {}, scale);
        auto built = build_fonts(creation, sizes, 13.0f);
        ASSERT_TRUE(built) << built.error().full();
        ASSERT_EQ(atlas->Fonts.Size, 2);
        // Whether the atlas was kept or made again, the second font ends with only its own text
        // ranges.
        EXPECT_EQ(atlas->Fonts[1]->ConfigData->GlyphRanges, own_text_glyph_ranges()) << c.default_ahead;
        if (c.kept) {
            EXPECT_EQ(atlas->Fonts[1]->Glyphs.Size, glyphs_ahead) << "not rasterised again";
        }
        EXPECT_EQ(ImGui::GetIO().FontDefault, atlas->Fonts[0]);
        EXPECT_FLOAT_EQ(atlas->Fonts[0]->FontSize, 13.0f * scale) << "rasterised at the window's scale";
        EXPECT_NE(font(11.5f), nullptr);
        EXPECT_NE(atlas->Fonts[1]->FindGlyphNoFallback(ICON_GLOBE), nullptr);
        ImGui::DestroyContext(context);
    }
    // A zero font size or a zero scale is refused.
    EXPECT_FALSE(prepare_font_atlas(std::vector<float>{13.0f, 0.0f}, 13.0f, 1.0f));
    EXPECT_FALSE(prepare_font_atlas(sizes, 13.0f, 0.0f));
}

// An app that draws nothing and clears to transparent black; only logic is forwarded to a hook.
struct IdleApp : App {
    std::function<void(Frame&)> on_logic;
    void logic(Frame& frame) override { on_logic(frame); }
    void draw(Frame&) override {}
    std::array<float, 4> clear_color() override { return {0, 0, 0, 0}; }
};

// Once the window system holds the icon and the renderer the atlas, the
// window keeps neither: together they are tens of megabytes for the whole run.
TEST(StartupWork, TheWindowLetsGoOfTheIconAndTheAtlasPixelsOnceTheyAreHeld) {
    PrivateDisplay display;
    WindowOptions options = launcher_window_options();
    // The weak_ptr watches the icon without keeping it alive, so once options has given away the
    // last strong reference, its expiry shows that the window released the icon.
    auto icon = std::make_shared<const WindowIcon>(filled(600, 600, {10, 20, 30, 255}));
    std::weak_ptr<const WindowIcon> watched = icon;
    options.icon = std::move(icon);
    int frames = 0;
    bool icon_kept = true;
    bool atlas_pixels_kept = true;
    auto ran = run("Startup Test", std::move(options), [&](CreationContext& context) -> Result<std::unique_ptr<App>> {
        if (auto built = build_launcher_fonts(context, TextStyles{}); !built) return std::move(built).error();
        auto app = std::make_unique<IdleApp>();
        app->on_logic = [&](Frame& frame) {
            icon_kept = !watched.expired();
            ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
            // Both of the atlas's CPU pixel buffers must be gone once the texture is uploaded.
            atlas_pixels_kept = atlas.TexPixelsRGBA32 != nullptr || atlas.TexPixelsAlpha8 != nullptr;
            // Three frames give the shell time to release both.
            if (++frames == 3) frame.close();
            else frame.request_repaint();
        };
        return std::unique_ptr<App>(std::move(app));
    });
    ASSERT_TRUE(ran) << ran.error().full();
    EXPECT_EQ(frames, 3);
    EXPECT_FALSE(icon_kept);
    EXPECT_FALSE(atlas_pixels_kept);
}

// The whole road in: the work started ahead gives the same textures and fonts
// as the window's own making.
TEST(StartupWork, TheLauncherWindowTakesWhatWasMadeAhead) {
    PrivateDisplay display;
    // A temporary HOME and XDG config folder, so the startup work finds no real user files.
    TempDir root("vorn-startup-work");
    ScopedEnv home{"HOME", (root / "home").c_str()};
    ScopedEnv config_home{"XDG_CONFIG_HOME", (root / "config").c_str()};
    // Starts the work ahead of the window; its results are taken below with get() and
    // prepared_fonts().
    StartupWork work = start_startup_work();
    auto icon = work.icon.get();
    ASSERT_TRUE(icon) << icon.error().full();
    // The icon comes at 1254 pixels wide, and its first scaled copy is 256 wide.
    EXPECT_EQ(icon->icon.width, 1254u);
    ASSERT_FALSE(icon->images.empty());
    EXPECT_EQ(icon->images.front().width, 256u);
    WindowOptions options = launcher_window_options();
    options.icon = std::make_shared<const WindowIcon>(std::move(icon->icon));
    options.icon_images = std::make_shared<const std::vector<WindowIcon>>(std::move(icon->images));
    ImFontAtlas* made_ahead = nullptr;
    bool checked = false;
    auto fonts = work.prepared_fonts();
    auto ran = run(
        "Startup Test", std::move(options),
        [&](CreationContext& context) -> Result<std::unique_ptr<App>> {
            // The atlas that is current when the creator starts is the one made ahead.
            made_ahead = ImGui::GetIO().Fonts;
            auto app = LauncherApp::create(context, &work.logo);
            if (!app) return app;
            auto& launcher = static_cast<LauncherApp&>(**app);
            // The logo texture must exist and keep the logo's width of 1672.
            EXPECT_TRUE(launcher.logo_texture && *launcher.logo_texture);
            EXPECT_EQ(launcher.logo_texture->width(), 1672);
            // Creating the launcher must keep the atlas made ahead rather than replace it.
            EXPECT_EQ(ImGui::GetIO().Fonts, made_ahead);
            // 14.95 of the themed Body and Button styles, and 11, 11.5, 13, 15, 18.
            EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 6) << "one font per distinct size, and no other";
            checked = true;
            auto wrapped = std::make_unique<IdleApp>();
            wrapped->on_logic = [](Frame& frame) { frame.close(); };
            return std::unique_ptr<App>(std::move(wrapped));
        },
        [&fonts] { return fonts(); });
    ASSERT_TRUE(ran) << ran.error().full();
    EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace vorn::ui
