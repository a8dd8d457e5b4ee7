#pragma once
// The native window and everything that lives as long as it: SDL's video
// subsystem, the window, its OpenGL context, the toolkit's context and its
// SDL and OpenGL backends. Made in that order, torn down in the reverse.

#include <memory>
#include <string_view>

#include <SDL.h>
#include <tl/expected.hpp>

#include "shell/shell.h"

namespace trovix::shell {

enum class DisplayServer { x11, wayland };

class NativeWindow {
public:
    // Connects to the display (ending the program with the fatal stop when
    // there is none), creates the window hidden and the OpenGL context with
    // vertical sync, and starts the toolkit with the dark colour scheme.
    static tl::expected<std::unique_ptr<NativeWindow>, RunError> open(std::string_view title,
                                                                       const WindowOptions& options);
    ~NativeWindow();
    NativeWindow(const NativeWindow&) = delete;
    NativeWindow& operator=(const NativeWindow&) = delete;

    SDL_Window* window() const { return window_; }
    DisplayServer server() const { return server_; }
    // Physical pixels per point on X11, where SDL never scales; 1 on Wayland.
    float x11_scale() const { return x11_scale_; }

    // Shows the window, which has been hidden until its first frame.
    void show();

private:
    NativeWindow(DisplayServer server, float x11_scale) : server_(server), x11_scale_(x11_scale) {}
    tl::expected<void, RunError> create(std::string_view title, const WindowOptions& options);

    DisplayServer server_;
    float x11_scale_;
    SDL_Window* window_ = nullptr;
    SDL_GLContext context_ = nullptr;
    bool toolkit_ = false;
    bool sdl_backend_ = false;
    bool gl_backend_ = false;
};

}  // namespace trovix::shell
