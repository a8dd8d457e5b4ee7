#include "shell/window.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <gdk/gdk.h>
#include <imgui.h>

#include "files/fatal.h"
#include "shell/gl.h"
#include "shell/scale.h"
#include "shell/x11_placement.h"

namespace trovix::shell {
namespace {

tl::unexpected<RunError> failure(std::string what) {
    return tl::unexpected(RunError{what + ": " + SDL_GetError()});
}

// Connects to Wayland or X11. Without either SDL 2 would quietly choose its
// invisible offscreen driver and run forever; the program stops instead.
DisplayServer connect_display() {
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fatal_step("Couldn't connect to a display", program_error("not found", SDL_GetError()));
    }
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver != nullptr && std::strcmp(driver, "x11") == 0) return DisplayServer::x11;
    if (driver != nullptr && std::strcmp(driver, "wayland") == 0) return DisplayServer::wayland;
    fatal_step("Couldn't connect to a display",
               program_error("unsupported", std::string("video driver ") + (driver ? driver : "none")));
}

// The greatest width and the greatest height among the monitors, in pixels;
// nothing when SDL reports none.
std::optional<std::array<int, 2>> largest_monitor() {
    std::optional<std::array<int, 2>> largest;
    const int count = SDL_GetNumVideoDisplays();
    for (int i = 0; i < count; ++i) {
        SDL_Rect bounds;
        if (SDL_GetDisplayBounds(i, &bounds) != 0) continue;
        if (!largest) largest = std::array<int, 2>{0, 0};
        (*largest)[0] = std::max((*largest)[0], bounds.w);
        (*largest)[1] = std::max((*largest)[1], bounds.h);
    }
    return largest;
}

// The size to ask SDL for, in SDL's window units: pixels on X11 (where SDL
// never scales), points on Wayland.
std::array<int, 2> creation_size(const WindowOptions& options, DisplayServer server, float x11_scale) {
    std::array<float, 2> points = options.inner_size.value_or(std::array<float, 2>{800.0f, 600.0f});
    const float to_sdl_units = server == DisplayServer::x11 ? x11_scale : 1.0f;
    if (auto monitor = largest_monitor()) {
        // Monitor bounds are in the same units as the window.
        points[0] = std::min(points[0], static_cast<float>((*monitor)[0]) / to_sdl_units);
        points[1] = std::min(points[1], static_cast<float>((*monitor)[1]) / to_sdl_units);
    }
    return {std::max(1, static_cast<int>(std::lround(points[0] * to_sdl_units))),
            std::max(1, static_cast<int>(std::lround(points[1] * to_sdl_units)))};
}

Uint32 window_flags(const WindowOptions& options) {
    Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN | SDL_WINDOW_ALLOW_HIGHDPI;
    if (options.resizable) flags |= SDL_WINDOW_RESIZABLE;
    if (!options.decorated) flags |= SDL_WINDOW_BORDERLESS;
    if (options.maximized) flags |= SDL_WINDOW_MAXIMIZED;
    if (options.fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    if (options.always_on_top) flags |= SDL_WINDOW_ALWAYS_ON_TOP;
    return flags;
}

void request_context(const WindowOptions& options) {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    if (options.transparent) SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 8);
}

}  // namespace

tl::expected<std::unique_ptr<NativeWindow>, RunError> NativeWindow::open(std::string_view title,
                                                                          const WindowOptions& options) {
    const DisplayServer server = connect_display();
    // The folder chooser's GTK must open on the display server the window is
    // on; with both DISPLAY and WAYLAND_DISPLAY set GTK would pick Wayland.
    // GDK reads this once, at the chooser's first gtk_init_check, so it must
    // come before the first frame, the earliest the chooser can open.
    gdk_set_allowed_backends(server == DisplayServer::x11 ? "x11" : "wayland");
    const float x11_scale = server == DisplayServer::x11 ? scale_from_dpi(read_x11_xft_dpi()) : 1.0f;
    // From here on the destructor undoes whatever was made, SDL_Init included.
    std::unique_ptr<NativeWindow> native(new NativeWindow(server, x11_scale));
    if (auto made = native->create(title, options); !made) return tl::unexpected(made.error());
    return native;
}

tl::expected<void, RunError> NativeWindow::create(std::string_view title, const WindowOptions& options) {
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    request_context(options);
    const auto size = creation_size(options, server_, x11_scale_);
    window_ = SDL_CreateWindow(std::string(title).c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, size[0],
                               size[1], window_flags(options));
    if (window_ == nullptr) return failure("Couldn't create the window");
    context_ = SDL_GL_CreateContext(window_);
    if (context_ == nullptr) return failure("Couldn't create the OpenGL context");
    if (SDL_GL_MakeCurrent(window_, context_) != 0) return failure("Couldn't use the OpenGL context");
    // Without vertical sync frames still come only on demand.
    if (options.vsync) static_cast<void>(SDL_GL_SetSwapInterval(1));
    if (!load_gl_functions(gl_functions())) {
        return tl::unexpected(RunError{"The OpenGL context lacks a function the window needs"});
    }

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    toolkit_ = true;
    ImGuiIO& io = ImGui::GetIO();
    // Nothing of the toolkit's state survives the run.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    ImGui::StyleColorsDark();
    sdl_backend_ = ImGui_ImplSDL2_InitForOpenGL(window_, context_);
    if (!sdl_backend_) return failure("Couldn't start the toolkit");
    gl_backend_ = ImGui_ImplOpenGL3_Init("#version 130");
    if (!gl_backend_) return tl::unexpected(RunError{"Couldn't start the toolkit's OpenGL renderer"});
    return {};
}

NativeWindow::~NativeWindow() {
    if (gl_backend_) ImGui_ImplOpenGL3_Shutdown();
    if (sdl_backend_) ImGui_ImplSDL2_Shutdown();
    if (toolkit_) ImGui::DestroyContext();
    if (context_ != nullptr) SDL_GL_DeleteContext(context_);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    SDL_Quit();
}

void NativeWindow::show() {
    if (server_ == DisplayServer::x11) leave_placement_to_window_manager(window_);
    SDL_ShowWindow(window_);
}

}  // namespace trovix::shell
