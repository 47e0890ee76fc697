#pragma once

#include "core/result.h"

#include <imgui.h>

#include <cstdint>

// An OpenGL texture uploaded for the toolkit to paint with; the texture is
// deleted with its handle, which needs the window's OpenGL context current.
namespace vorn::ui {

class Texture {
public:
    Texture() = default;  // no texture
    ~Texture();
    Texture(Texture&& other) noexcept;
    Texture& operator=(Texture&& other) noexcept;
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    // Uploads width x height premultiplied RGBA pixels, rows top to bottom,
    // with linear filtering both ways, clamp-to-edge wrapping and no mipmaps
    // (the default minification filter would leave a texture without mipmaps
    // incomplete, sampling black). Needs a current OpenGL context.
    static Result<Texture> upload(const std::uint8_t* premultiplied_rgba, int width, int height);

    // What the toolkit's OpenGL renderer takes: the texture's name.
    ImTextureID id() const;
    int width() const { return width_; }
    int height() const { return height_; }
    explicit operator bool() const { return name_ != 0; }

private:
    unsigned name_ = 0;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace vorn::ui
