#include "ui/assets.h"

#include "platform/memory.h"

#include <png.h>

#include <cstring>

namespace vorn::embedded {
extern const unsigned char ICON_PNG[];
extern const std::size_t ICON_PNG_SIZE;
extern const unsigned char FONT_TTF[];
extern const std::size_t FONT_TTF_SIZE;
extern const unsigned char LOGO_PNG[];
extern const std::size_t LOGO_PNG_SIZE;
}  // namespace vorn::embedded

namespace vorn::ui {
namespace {

// Far beyond any picture built in; a file that claims more is refused before
// its buffer is made.
constexpr std::uint32_t MAX_IMAGE_SIDE = 16384;

}  // namespace

Result<RgbaImage> decode_image(std::span<const std::uint8_t> file) {
    // Rows are inflated straight into the picture's own buffer: a 1254 x 1254
    // icon is one 6 MB allocation, not the three of a whole-file decoder.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    const auto reason = [&image]() -> Error {
        Error error(image.message[0] != '\0' ? image.message : "unknown decoder failure");
        png_image_free(&image);
        return error;
    };
    if (file.empty()) return Error("the image file is empty");
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return reason();
    if (image.width > MAX_IMAGE_SIDE || image.height > MAX_IMAGE_SIDE) {
        png_image_free(&image);
        return Error::format("a picture of {} x {} pixels is larger than {} on a side", image.width, image.height,
                             MAX_IMAGE_SIDE);
    }
    image.format = PNG_FORMAT_RGBA;
    RgbaImage decoded;
    decoded.width = image.width;
    decoded.height = image.height;
    decoded.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr)) return reason();
    return decoded;
}

Result<WindowIcon> window_icon() {
    auto image = decode_image(embedded_icon_png());
    platform::release_read_only_pages(embedded_icon_png().data(), embedded_icon_png().size());
    if (!image) return std::move(image).error();
    return WindowIcon{std::move(image->rgba), image->width, image->height};
}

std::span<const std::uint8_t> embedded_icon_png() { return {embedded::ICON_PNG, embedded::ICON_PNG_SIZE}; }

std::span<const std::uint8_t> embedded_logo_png() { return {embedded::LOGO_PNG, embedded::LOGO_PNG_SIZE}; }

std::span<const std::uint8_t> embedded_font_ttf() { return {embedded::FONT_TTF, embedded::FONT_TTF_SIZE}; }

}  // namespace vorn::ui
