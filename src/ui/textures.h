#pragma once

#include "core/result.h"
#include "ui/assets.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

// The pixels of the window's three textures, as pure functions so that they
// can be checked without a window. Pixels are red, green, blue, alpha with
// premultiplied alpha, rows top to bottom.
namespace vorn::ui {

inline constexpr int BACKDROP_WIDTH = 450;
inline constexpr int BACKDROP_HEIGHT = 260;
inline constexpr int GLASS_WIDTH = 2;
inline constexpr int GLASS_HEIGHT = 256;

using Rgba = std::array<std::uint8_t, 4>;

// One decoded logo pixel (not premultiplied) in the form the texture holds.
Rgba premultiply_logo_pixel(Rgba pixel);

// The logo texture's pixels from a decoded picture.
std::vector<std::uint8_t> logo_pixels(const RgbaImage& image);

// The dark window background with its two soft highlights.
Rgba backdrop_pixel(int x, int y);
std::vector<std::uint8_t> backdrop_pixels();

// The near-black tint behind the window body; both pixels of a row are equal.
Rgba glass_pixel(int row);
std::vector<std::uint8_t> glass_pixels();

inline constexpr char LOGO_INVALID[] = "embedded logo.png is not a valid image";

// The built-in logo, decoded and premultiplied; the error names the decoder's reason.
Result<RgbaImage> logo_image(std::span<const std::uint8_t> png);

}  // namespace vorn::ui
