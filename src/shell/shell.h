#pragma once
// The window shell: one SDL2 window with an OpenGL context, Dear ImGui on top,
// frames drawn on demand. The application object answers the shell's fixed
// questions and builds each frame.

#include <array>
#include <chrono>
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
    bool drag_and_drop = false;  // dropped files are ignored
};

WindowOptions default_window_options();

class App {
public:
    virtual ~App() = default;
    // Called once per frame with the frame's input.
    virtual void update(FrameContext& frame) = 0;
    // The shell's standard answers.
    virtual bool on_close_requested() { return true; }
    virtual std::chrono::seconds auto_save_interval() const { return std::chrono::seconds(30); }
    virtual bool warm_up_enabled() const { return false; }
    // Straight RGBA, 0..255.
    virtual std::array<unsigned char, 4> clear_color() const { return {12, 12, 12, 180}; }
    virtual void on_exit() {}
};

// What the shell hands the state creator; the program does not use it.
struct CreationContext {};

using StateCreator = std::function<std::unique_ptr<App>(CreationContext&)>;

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
