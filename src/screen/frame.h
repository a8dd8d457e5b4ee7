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
#include "screen/accessible.h"

namespace trovix {

enum class Key { x, c };

// The keys that had at least one press event among this frame's input.
// X and C: auto-repeats included, releases not, modifiers ignored, matched by
// their meaning on the user's layout (by their place where it has no Latin
// letters). The rest move and use the keyboard focus between the buttons.
struct PressedKeys {
    bool x = false;
    bool c = false;
    // Steps of the focus: +1 for each Tab, -1 for each Shift+Tab.
    int focus_steps = 0;
    // Return, keypad Enter or space: presses the focused button.
    bool activate = false;
    // Escape: gives the focus up.
    bool escape = false;
    bool pressed(Key key) const { return key == Key::x ? x : c; }
};

// Buttons pressed since the last frame by other means than the pointer and
// the keyboard: a screen reader's action. Each acts as one click.
struct ButtonActions {
    bool source = false;
    bool destination = false;
    bool pressed(FolderButton button) const { return button == FolderButton::source ? source : destination; }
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
    ButtonActions actions;
    // The keyboard focus: none until the first Tab. The shell keeps it from
    // frame to frame; update moves it.
    std::optional<FolderButton> focus;
    // Filled by update with what it drew, when not null.
    AccessibleTree* accessible = nullptr;
    // Set by update to ask the shell for one more frame right after this one.
    bool repaint_requested = false;
};

}  // namespace trovix
