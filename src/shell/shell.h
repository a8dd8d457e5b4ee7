#pragma once
// The window shell: one SDL2 window with an OpenGL context, Dear ImGui on top,
// frames drawn on demand. The application object answers the shell's fixed
// questions and builds each frame.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "screen/frame.h"

namespace trovix::shell {

struct WindowOptions {
    // Client-area size in points at start; none lets the shell pick.
    std::optional<std::array<float, 2>> inner_size;
    bool resizable = true;
    bool decorated = true;
    bool maximized = false;
    bool fullscreen = false;
    bool always_on_top = false;
    bool transparent = false;
    bool vsync = true;
};

WindowOptions default_window_options();

class App {
public:
    virtual ~App() = default;
    // Called once per frame with the frame's input.
    virtual void update(FrameContext& frame) = 0;
    // The shell's standard answers. The shell keeps no storage and draws no
    // hidden frame first, so it asks nothing about either.
    virtual bool on_close_requested() { return true; }
    // Straight RGBA, 0..255.
    virtual std::array<unsigned char, 4> clear_color() const { return {12, 12, 12, 180}; }
};

using StateCreator = std::function<std::unique_ptr<App>()>;

struct RunError {
    std::string text;
};

// Opens the window and runs the event loop until the window is closed.
// Returns an error when the window, the OpenGL context or a matching display
// configuration cannot be created. With no display at all it ends the program
// itself with the fatal stop.
tl::expected<void, RunError> run_native(std::string_view title, const WindowOptions& options,
                                        StateCreator create_state);

}  // namespace trovix::shell
