#include "ui/assets.h"

#include <stb_image.h>

#include <limits>
#include <memory>

namespace vorn::embedded {
extern const unsigned char ICON_PNG[];
extern const std::size_t ICON_PNG_SIZE;
extern const unsigned char FONT_TTF[];
extern const std::size_t FONT_TTF_SIZE;
extern const unsigned char LOGO_PNG[];
extern const std::size_t LOGO_PNG_SIZE;
}  // namespace vorn::embedded

namespace vorn::ui {

Result<RgbaImage> decode_image(std::span<const std::uint8_t> file) {
    if (file.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return Error("image file too large");
    int width = 0;
    int height = 0;
    int channels = 0;
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &width, &height, &channels, 4),
        &stbi_image_free);
    if (!pixels) {
        const char* reason = stbi_failure_reason();
        return Error(reason ? reason : "unknown decoder failure");
    }
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.rgba.assign(pixels.get(), pixels.get() + static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    return image;
}

Result<WindowIcon> window_icon() {
    auto image = decode_image(embedded_icon_png());
    if (!image) return std::move(image).error();
    return WindowIcon{std::move(image->rgba), image->width, image->height};
}

std::span<const std::uint8_t> embedded_icon_png() { return {embedded::ICON_PNG, embedded::ICON_PNG_SIZE}; }

std::span<const std::uint8_t> embedded_logo_png() { return {embedded::LOGO_PNG, embedded::LOGO_PNG_SIZE}; }

std::span<const std::uint8_t> embedded_font_ttf() { return {embedded::FONT_TTF, embedded::FONT_TTF_SIZE}; }

}  // namespace vorn::ui
