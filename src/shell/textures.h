#pragma once
// Textures that live for one frame, as far as the screen can tell. Behind
// that, the store of one texture is kept for the next frame's picture of the
// same size, as while the pointer moves over a picture: a software renderer
// zero-fills every new store before the picture is copied in, and a store
// that stays where it is leaves the heap one hole of a picture's size, which
// the next picture fills, however many frames come.

#include <cstdint>
#include <vector>

#include "screen/frame.h"
#include "shell/gl.h"
#include "shell/reduce.h"

namespace trovix::shell {

class FrameTextures final : public TextureMaker {
public:
    // Reads the context's largest texture size; the context must be current.
    explicit FrameTextures(const GlFunctions& gl);
    ~FrameTextures() override;
    FrameTextures(const FrameTextures&) = delete;
    FrameTextures& operator=(const FrameTextures&) = delete;

    Texture make_texture(std::string_view name, Picture picture) override;

    // Gives up every texture made since the last call, keeping the first one
    // for reuse; called once the frame that drew them has been presented.
    void release_frame_textures();

    // Deletes the kept texture too: when the window is left alone, so that
    // an idle window holds no picture's store.
    void release_kept_texture();

private:
    struct Kept {
        GLuint name = 0;
        PixelSize size;
    };

    // The kept texture's name when its store has the given size (it is then
    // bound), or 0 after deleting a kept texture of another size.
    GLuint take_kept(PixelSize size);

    const GlFunctions& gl_;
    std::size_t max_side_ = 0;
    std::vector<Kept> made_;
    Kept kept_;
};

// An ImDrawCallback: blending for premultiplied colour, until the draw list
// resets the render state.
void premultiplied_blending(const ImDrawList* list, const ImDrawCmd* command);

}  // namespace trovix::shell
