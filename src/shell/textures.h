#pragma once
// Textures that live for one frame.

#include <cstdint>
#include <vector>

#include "screen/frame.h"
#include "shell/gl.h"

namespace trovix::shell {

class FrameTextures final : public TextureMaker {
public:
    // Reads the context's largest texture size; the context must be current.
    explicit FrameTextures(const GlFunctions& gl);
    ~FrameTextures() override;
    FrameTextures(const FrameTextures&) = delete;
    FrameTextures& operator=(const FrameTextures&) = delete;

    Texture make_texture(std::string_view name, Picture picture) override;

    // Deletes every texture made since the last call; called once the frame
    // that drew them has been presented.
    void release_frame_textures();

private:
    const GlFunctions& gl_;
    std::size_t max_side_ = 0;
    std::vector<GLuint> made_;
};

// An ImDrawCallback: blending for premultiplied colour, until the draw list
// resets the render state.
void premultiplied_blending(const ImDrawList* list, const ImDrawCmd* command);

}  // namespace trovix::shell
