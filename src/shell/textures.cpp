#include "shell/textures.h"

#include <cstdint>
#include <utility>

#include "shell/reduce.h"

namespace trovix::shell {

FrameTextures::FrameTextures(const GlFunctions& gl) : gl_(gl) {
    GLint max_size = 0;
    gl_.get_integerv(GL_MAX_TEXTURE_SIZE, &max_size);
    // OpenGL 3 promises at least 1024.
    max_side_ = static_cast<std::size_t>(max_size >= 1024 ? max_size : 1024);
}

FrameTextures::~FrameTextures() {
    release_frame_textures();
    release_kept_texture();
}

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

    GLuint name = take_kept(fitted);
    const auto width = static_cast<GLsizei>(fitted.width), height = static_cast<GLsizei>(fitted.height);
    gl_.pixel_storei(GL_UNPACK_ALIGNMENT, 4);
    gl_.pixel_storei(GL_UNPACK_ROW_LENGTH, 0);
    if (name != 0) {
        gl_.tex_sub_image_2d(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    } else {
        gl_.gen_textures(1, &name);
        gl_.bind_texture(GL_TEXTURE_2D, name);
        gl_.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        gl_.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        gl_.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl_.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        gl_.tex_image_2d(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    }
    made_.push_back({name, fitted});
    texture.id = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(name));
    return texture;
}

GLuint FrameTextures::take_kept(PixelSize size) {
    const Kept kept = std::exchange(kept_, Kept{});
    if (kept.name == 0) return 0;
    if (kept.size == size) {
        gl_.bind_texture(GL_TEXTURE_2D, kept.name);
        return kept.name;
    }
    gl_.delete_textures(1, &kept.name);
    return 0;
}

void FrameTextures::release_frame_textures() {
    // A frame without a picture keeps nothing for the next.
    release_kept_texture();
    if (made_.empty()) return;
    // The first texture is the one a review frame makes; any others go.
    kept_ = made_.front();
    for (auto it = made_.begin() + 1; it != made_.end(); ++it) gl_.delete_textures(1, &it->name);
    made_.clear();
}

void FrameTextures::release_kept_texture() {
    if (kept_.name == 0) return;
    gl_.delete_textures(1, &kept_.name);
    kept_ = Kept{};
}

void premultiplied_blending(const ImDrawList*, const ImDrawCmd*) {
    gl_functions().blend_func_separate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
}

}  // namespace trovix::shell
