#include "ui/textures.h"

#include <algorithm>
#include <cmath>

// These formulas are fixed to 32-bit floating point in the order written;
// the build keeps the compiler from fusing a multiply and an add here.
namespace vorn::ui {
namespace {

// Limits to 0..255, then cuts toward zero.
std::uint8_t sat(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

// The whole number nearest to v, halves away from zero.
float nearest(float v) { return std::round(v); }

Rgba premultiply(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    if (a == 0) return {0, 0, 0, 0};
    if (a == 255) return {r, g, b, a};
    const float scale = static_cast<float>(a) / 255.0f;
    auto channel = [scale](std::uint8_t v) { return static_cast<std::uint8_t>(std::trunc(static_cast<float>(v) * scale + 0.5f)); };
    return {channel(r), channel(g), channel(b), a};
}

void append(std::vector<std::uint8_t>& out, const Rgba& pixel) { out.insert(out.end(), pixel.begin(), pixel.end()); }

// One soft highlight added onto a colour, with truncation.
Rgba highlight(Rgba base, float x, float y, float cx, float cy, float radius, float strength, Rgba colour) {
    const float dx = x - cx;
    const float dy = y - cy;
    const float d = std::sqrt(dx * dx + dy * dy);
    if (!(d < radius)) return base;
    float f = d / -radius + 1.0f;
    f = f * f * strength;
    for (int i = 0; i < 3; ++i) base[i] = sat(f * static_cast<float>(colour[i]) + static_cast<float>(base[i]));
    return base;
}

}  // namespace

Rgba premultiply_logo_pixel(Rgba pixel) { return premultiply(pixel[0], pixel[1], pixel[2], pixel[3]); }

std::vector<std::uint8_t> logo_pixels(const RgbaImage& image) {
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4)
        append(out, premultiply_logo_pixel({image.rgba[i], image.rgba[i + 1], image.rgba[i + 2], image.rgba[i + 3]}));
    return out;
}

Rgba backdrop_pixel(int x, int y) {
    const float t = static_cast<float>(y) / 259.0f;
    Rgba pixel = {sat(nearest(t * -15.0f + 19.0f)), sat(nearest(7.0f - (t + t))), sat(nearest(t * -4.0f + 11.0f)), 255};
    const float fx = static_cast<float>(x);
    const float fy = static_cast<float>(y);
    pixel = highlight(pixel, fx, fy, 225.0f, 62.4f, 207.0f, 0.22f, {225, 29, 72, 255});
    pixel = highlight(pixel, fx, fy, 99.0f, 228.8f, 153.0f, 0.1f, {245, 158, 11, 255});
    return pixel;
}

std::vector<std::uint8_t> backdrop_pixels() {
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(BACKDROP_WIDTH) * BACKDROP_HEIGHT * 4);
    for (int y = 0; y < BACKDROP_HEIGHT; ++y)
        for (int x = 0; x < BACKDROP_WIDTH; ++x) append(out, backdrop_pixel(x, y));
    return out;
}

Rgba glass_pixel(int row) {
    const float fade = std::max(static_cast<float>(row) / -255.0f / 0.18f + 1.0f, 0.0f);
    const std::uint8_t alpha = sat(nearest(fade * 26.0f + 16.0f));
    // The tint is scaled by alpha a second time, on purpose: the glass only darkens.
    Rgba pixel = premultiply(158, 198, 230, alpha);
    for (int i = 0; i < 3; ++i) pixel[i] = static_cast<std::uint8_t>(pixel[i] * alpha / 255);
    return pixel;
}

std::vector<std::uint8_t> glass_pixels() {
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(GLASS_WIDTH) * GLASS_HEIGHT * 4);
    for (int row = 0; row < GLASS_HEIGHT; ++row)
        for (int x = 0; x < GLASS_WIDTH; ++x) append(out, glass_pixel(row));
    return out;
}

Result<RgbaImage> logo_image(std::span<const std::uint8_t> png) {
    auto decoded = decode_image(png);
    if (!decoded) return std::move(decoded).error().context(LOGO_INVALID);
    // In place: the picture is large, and a second copy of it would only be let go again.
    PixelBuffer& rgba = decoded->rgba;
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        const Rgba pixel = premultiply_logo_pixel({rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]});
        std::copy(pixel.begin(), pixel.end(), rgba.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return decoded;
}

}  // namespace vorn::ui
