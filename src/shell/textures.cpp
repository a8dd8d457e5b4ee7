#include "shell/textures.h"

#include <cstdint>

#include "shell/reduce.h"

namespace trovix::shell {

FrameTextures::FrameTextures(const GlFunctions& gl) : gl_(gl) {
    GLint max_size = 0;
    gl_.get_integerv(GL_MAX_TEXTURE_SIZE, &max_size);
    // OpenGL 3 promises at least 1024.
    max_side_ = static_cast<std::size_t>(max_size >= 1024 ? max_size : 1024);
}

FrameTextures::~FrameTextures() { release_frame_textures(); }

Texture FrameTextures::make_texture(std::string_view, Picture picture) {
    Texture texture{nullptr, picture.width, picture.height};
    if (picture.width == 0 || picture.height == 0) return texture;

    const PixelSize size{picture.width, picture.height};
    const PixelSize fitted = fitted_size(size, max_side_);
    const std::uint8_t* pixels = picture.pixels.data();
    PixelBuffer reduced;
    if (fitted != size) {
        auto result = reduce_by_area(pixels, size, fitted);
        // Without memory for the smaller copy the picture is shown as nothing
        // rather than ending the program over a picture.
        if (!result) return texture;
        reduced = std::move(*result);
        pixels = reduced.data();
    }

    GLuint name = 0;
    gl_.gen_textures(1, &name);
    gl_.bind_texture(GL_TEXTURE_2D, name);
    gl_.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl_.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl_.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl_.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl_.pixel_storei(GL_UNPACK_ALIGNMENT, 4);
    gl_.pixel_storei(GL_UNPACK_ROW_LENGTH, 0);
    gl_.tex_image_2d(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(fitted.width),
                     static_cast<GLsizei>(fitted.height), 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    made_.push_back(name);
    texture.id = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(name));
    return texture;
}

void FrameTextures::release_frame_textures() {
    if (made_.empty()) return;
    gl_.delete_textures(static_cast<GLsizei>(made_.size()), made_.data());
    made_.clear();
}

void premultiplied_blending(const ImDrawList*, const ImDrawCmd*) {
    gl_functions().blend_func_separate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
}

}  // namespace trovix::shell
