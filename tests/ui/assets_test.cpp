/*
 * Checks the embedded assets: the window icon decodes to 1254 by 1254 RGBA pixels with transparent
 * corners and an opaque centre, broken image bytes give an error with text, and the embedded font
 * carries the name DejaVu Sans.
 */
#include "ui/assets.h"

#include <gtest/gtest.h>

namespace vorn::ui {
namespace {

TEST(WindowIcon, DecodesTheBuiltInPictureToRgba) {
    auto icon = window_icon();
    ASSERT_TRUE(icon) << icon.error().full();
    EXPECT_EQ(icon->width, 1254u);
    EXPECT_EQ(icon->height, 1254u);
    ASSERT_EQ(icon->rgba.size(), size_t{1254} * 1254 * 4);
    // Rows are 1254 pixels of four bytes each, alpha last, so (627, 627) is byte (627 * 1254 +
    // 627) * 4 + 3.
    auto alpha = [&](size_t x, size_t y) { return icon->rgba[(y * 1254 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0) << "the corners are transparent";
    EXPECT_EQ(alpha(627, 627), 255) << "the emblem is opaque";
}

TEST(DecodeImage, BrokenFilesGiveTheDecodersReason) {
    auto png = embedded_icon_png();
    const std::vector<std::uint8_t> cases[] = {
        {},
        {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'},
        std::vector<std::uint8_t>(png.begin(), png.begin() + 64),
    };
    for (const auto& bytes : cases) {
        auto decoded = decode_image(bytes);
        ASSERT_FALSE(decoded) << bytes.size();
        EXPECT_FALSE(decoded.error().full().empty());
    }
}

TEST(BuiltInFont, IsDejaVuSans) {
    auto font = embedded_font_ttf();
    ASSERT_GT(font.size(), 100000u);
    std::string_view bytes(reinterpret_cast<const char*>(font.data()), font.size());
    EXPECT_NE(bytes.find("DejaVu Sans"), std::string_view::npos);
}

}  // namespace
}  // namespace vorn::ui
