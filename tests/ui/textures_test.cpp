/*
 * Checks the launcher's generated textures and how the logo is decoded. The backdrop and glass
 * tests sample pixels at chosen coordinates, then check the whole buffer's size, its exact
 * capacity and its SHA-256 digest, so a change to any single pixel fails. The logo tests check
 * premultiplication rounding on single pixels. They then decode the embedded picture and check
 * that a short invalid byte sequence gives a two-part error.
 */
#include "ui/textures.h"

#include "support/digest.h"

#include <gtest/gtest.h>

namespace vorn::ui {
namespace {

// Views the bytes as chars without copying them; the hex digest is compared whole, so one changed
// byte anywhere changes the result.
std::string digest(const std::vector<std::uint8_t>& pixels) {
    return test::sha256_hex(std::string_view(reinterpret_cast<const char*>(pixels.data()), pixels.size()));
}

TEST(Backdrop, PixelsFollowTheGradientAndBothHighlights) {
    struct Case {
        int x, y;
        Rgba expected;
    };
    // Corners and interior points; the far right of the top row, (449, 0), gives the same colour
    // as (0, 0).
    const Case cases[] = {
        {0, 0, {19, 7, 11, 255}},     {225, 62, {64, 13, 25, 255}}, {99, 229, {30, 20, 8, 255}},
        {449, 259, {4, 5, 7, 255}},   {449, 0, {19, 7, 11, 255}},
    };
    for (const auto& c : cases) EXPECT_EQ(backdrop_pixel(c.x, c.y), c.expected) << "x " << c.x << ", y " << c.y;

    auto pixels = backdrop_pixels();
    // 450 by 260 pixels at four bytes each is 468000 bytes.
    ASSERT_EQ(pixels.size(), 450u * 260u * 4u);
    // Capacity equal to size means the buffer was never grown or over-reserved while it was
    // filled.
    EXPECT_EQ(pixels.capacity(), pixels.size()) << "reserved at its final size";
    // Every pixel, as an independent float32 evaluation of the formulas gives them.
    EXPECT_EQ(digest(pixels), "47e60c63d2108119a4801931689e456ec743e2c01d94dca9fb361a1eac2f38cb");
}

TEST(Glass, RowsFadeFromTheTopEdgeToAFaintTint) {
    struct Case {
        int row;
        Rgba expected;
    };
    // Rows 0 to 45 fade from the edge, and from row 46 on every row is the same faint tint.
    const Case cases[] = {{0, {4, 5, 6, 42}}, {45, {0, 0, 1, 17}}, {46, {0, 0, 0, 16}}, {255, {0, 0, 0, 16}}};
    for (const auto& c : cases) EXPECT_EQ(glass_pixel(c.row), c.expected) << "row " << c.row;
    // Checks every remaining row up to the last one, 255, not just the sampled ones.
    for (int row = 46; row < 256; ++row) EXPECT_EQ(glass_pixel(row), (Rgba{0, 0, 0, 16})) << "row " << row;

    auto pixels = glass_pixels();
    ASSERT_EQ(pixels.size(), 2u * 256u * 4u);
    EXPECT_EQ(pixels.capacity(), pixels.size());
    // Each row is two RGBA pixels, 8 bytes. Row 3, for example, compares bytes 24 to 27 with bytes
    // 28 to 31.
    for (std::size_t row = 0; row < 256; ++row)
        EXPECT_TRUE(std::equal(pixels.begin() + row * 8, pixels.begin() + row * 8 + 4, pixels.begin() + row * 8 + 4))
            << "both pixels of row " << row;
    EXPECT_EQ(digest(pixels), "90776bd9a75e8349bee96c3f0f1324aee3fa4f2168b31779c366aff812c827ab");
}

TEST(Logo, PixelsArePremultiplied) {
    struct Case {
        Rgba pixel;
        Rgba expected;
    };
    // Channels are scaled by alpha/255 and rounded to nearest. For example, 198 * 42 / 255 = 32.6
    // gives 33, 158 * 42 / 255 = 26.02 gives 26, and 2 * 1 / 255 gives 0.
    const Case cases[] = {
        {{158, 198, 230, 42}, {26, 33, 38, 42}},
        {{200, 100, 50, 0}, {0, 0, 0, 0}},
        {{200, 100, 50, 255}, {200, 100, 50, 255}},
        {{255, 255, 255, 128}, {128, 128, 128, 128}},
        {{1, 2, 255, 1}, {0, 0, 1, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(premultiply_logo_pixel(c.pixel), c.expected);
}

TEST(Logo, BuiltInPictureDecodesAtItsSizeAndBrokenBytesAreFatalWithTheReason) {
    auto logo = logo_image(embedded_logo_png());
    ASSERT_TRUE(logo) << logo.error().full();
    EXPECT_EQ(logo->width, 1672u);
    EXPECT_EQ(logo->height, 941u);
    ASSERT_EQ(logo->rgba.size(), 1672u * 941u * 4u);
    std::size_t opaque = 0, clear = 0;
    // Alpha is byte 3 of each pixel; premultiplied means no colour byte exceeds it.
    for (std::size_t i = 0; i < logo->rgba.size(); i += 4) {
        const auto a = logo->rgba[i + 3];
        for (int c = 0; c < 3; ++c) ASSERT_LE(logo->rgba[i + c], a) << "pixel " << i / 4 << " is not premultiplied";
        opaque += a == 255;
        clear += a == 0;
    }
    EXPECT_GT(opaque, 0u) << "the artwork has a solid part";
    EXPECT_GT(clear, 0u) << "and a transparent background";

    // A short byte sequence that is not a complete image.
    const std::uint8_t broken[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};
    auto failed = logo_image(broken);
    ASSERT_FALSE(failed);
    // Two entries: the fixed message about the embedded logo, then the decoder's own reason.
    ASSERT_EQ(failed.error().chain().size(), 2u);
    EXPECT_EQ(failed.error().message(), "embedded logo.png is not a valid image");
    EXPECT_FALSE(failed.error().chain()[1].empty()) << "the decoder's reason follows";
}

}  // namespace
}  // namespace vorn::ui
