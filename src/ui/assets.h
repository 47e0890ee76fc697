#pragma once

#include "core/result.h"
#include "ui/shell.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The pictures and the font built into the executable, and their decoding.
namespace vorn::ui {

// A decoded picture: width x height pixels of red, green, blue, alpha (8 bits
// each, not premultiplied), rows top to bottom.
struct RgbaImage {
    PixelBuffer rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Decodes a PNG file held in memory, whatever its channel layout and depth,
// into 8-bit RGBA. The error carries the decoder's reason.
Result<RgbaImage> decode_image(std::span<const std::uint8_t> file);

// The window icon from the built-in icon.png.
Result<WindowIcon> window_icon();

std::span<const std::uint8_t> embedded_icon_png();
std::span<const std::uint8_t> embedded_logo_png();
std::span<const std::uint8_t> embedded_font_ttf();

}  // namespace vorn::ui
