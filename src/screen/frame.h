#pragma once
// What the screen gets from the window shell for one frame, besides Dear
// ImGui's own context: the keys pressed in this frame, a way to make textures,
// the folder chooser, and a way to ask for another frame. Kept free of SDL,
// OpenGL and GTK so that the screen can be driven without a window.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include <imgui.h>

#include "picture/image.h"
#include "path/path.h"

namespace trovix {

enum class Key { x, c };

// The keys that had at least one press event among this frame's input,
// auto-repeats included, releases not, modifiers ignored, matched by their
// meaning on the user's layout.
struct PressedKeys {
    bool x = false;
    bool c = false;
    bool pressed(Key key) const { return key == Key::x ? x : c; }
};

struct Texture {
    ImTextureID id = nullptr;
    std::size_t width = 0;
    std::size_t height = 0;
};

// Textures live for one frame: made during update, freed by the shell once the
// frame has been painted.
class TextureMaker {
public:
    virtual ~TextureMaker() = default;
    // Takes the picture (premultiplied RGBA); the texture is drawn with
    // premultiplied blending and linear filtering. A picture larger than the
    // renderer's largest texture is reduced to fit; the texture's width and
    // height are still the picture's.
    virtual Texture make_texture(std::string_view name, Picture picture) = 0;
};

struct FrameContext {
    PressedKeys keys;
    TextureMaker* textures = nullptr;
    // The monospace text style; null means the default font.
    ImFont* monospace_font = nullptr;
    // A draw-list callback that switches the renderer to premultiplied-alpha
    // blending until ImDrawCallback_ResetRenderState; null where there is no
    // renderer (tests).
    ImDrawCallback premultiplied_blending = nullptr;
    // Opens the folder chooser and returns the chosen folder, or nothing. The
    // shell sets it once for the whole run.
    std::function<std::optional<Path>()> choose_folder;
    // Set by update to ask the shell for one more frame right after this one.
    bool repaint_requested = false;
};

}  // namespace trovix
