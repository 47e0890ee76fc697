/*
 * Owns one OpenGL texture name per Texture object. upload creates and fills the name under a
 * current context, id hands it to the toolkit's renderer, and the destructor and move assignment
 * delete it. A move leaves its source holding name 0, and copies are deleted, so a name is deleted
 * by one object only.
 */
#include "ui/texture.h"

#include <GLFW/glfw3.h>

// Windows' gl.h stops at OpenGL 1.1; the value is the same in every version since 1.2.
#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif

#include <cstdint>
#include <utility>

namespace vorn::ui {

Texture::~Texture() {
    if (name_ != 0) glDeleteTextures(1, &name_);
}

Texture::Texture(Texture&& other) noexcept
    : name_(std::exchange(other.name_, 0)), width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)) {}

// The self-check keeps a self-move from deleting the very name it would then keep; otherwise the
// old texture is deleted before the other's is taken over.
Texture& Texture::operator=(Texture&& other) noexcept {
    if (this != &other) {
        if (name_ != 0) glDeleteTextures(1, &name_);
        name_ = std::exchange(other.name_, 0);
        width_ = std::exchange(other.width_, 0);
        height_ = std::exchange(other.height_, 0);
    }
    return *this;
}

Result<Texture> Texture::upload(const std::uint8_t* premultiplied_rgba, int width, int height) {
    // Bad input is refused before any OpenGL call, so a null pointer or a size of 0 never reaches
    // the driver.
    if (premultiplied_rgba == nullptr || width <= 0 || height <= 0)
        return Error::format("cannot upload a texture of {} x {} pixels", width, height);
    // Every call below needs a current context; without one they would act on nothing.
    if (glfwGetCurrentContext() == nullptr) return Error("cannot upload a texture without a current OpenGL context");
    GLint max_size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    // Both sides are checked against the limit: with a limit of 4096, a 5000 x 100 texture is
    // refused.
    if (width > max_size || height > max_size)
        return Error::format("a texture of {} x {} pixels exceeds the renderer's limit of {}", width, height,
                             max_size);

    // Pending errors from earlier calls are drained first, so the glGetError after glTexImage2D
    // reports only this upload.
    while (glGetError() != GL_NO_ERROR) {
    }
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    Texture texture;
    glGenTextures(1, &texture.name_);
    glBindTexture(GL_TEXTURE_2D, texture.name_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Rows are read tightly packed; an alignment of 4 always fits, since a row is width x 4 bytes.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, premultiplied_rgba);
    GLenum failure = glGetError();
    // The binding is restored before the error check, so a failed upload also leaves the
    // renderer's texture bound; the local Texture then deletes its name as it goes out of scope.
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    if (failure != GL_NO_ERROR)
        return Error::format("cannot upload a texture of {} x {} pixels (OpenGL error {:#x})", width, height, failure);
    texture.width_ = width;
    texture.height_ = height;
    return texture;
}

// The name is widened through intptr_t into the pointer-sized ImTextureID.
ImTextureID Texture::id() const { return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(name_)); }

}  // namespace vorn::ui
