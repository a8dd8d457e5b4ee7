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
    // Part of the window's description; this shell reads no dropped files either way.
    bool drag_and_drop = false;
};

WindowOptions default_window_options();

class App {
public:
    virtual ~App() = default;
    // Called once per frame with the frame's input.
    virtual void update(FrameContext& frame) = 0;
    // The shell's standard answers.
    virtual bool on_close_requested() { return true; }
    // The standard answer to how often to save; this shell keeps no storage, so it never asks.
    virtual std::chrono::seconds auto_save_interval() const { return std::chrono::seconds(30); }
    // When true, one hidden frame is drawn before the first visible one.
    virtual bool warm_up_enabled() const { return false; }
    // Straight RGBA, 0..255.
    virtual std::array<unsigned char, 4> clear_color() const { return {12, 12, 12, 180}; }
    virtual void on_exit() {}
};

// What the shell hands the state creator: empty, as the window offers the
// state nothing at creation; a parameter so that it can without a new signature.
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
