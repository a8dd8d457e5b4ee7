#include "shell/shell.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include <SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <gdk/gdk.h>
#include <imgui.h>

#include "fatal.h"
#include "shell/events.h"
#include "shell/folder_chooser.h"
#include "shell/fonts.h"
#include "shell/gl.h"
#include "shell/memory.h"
#include "shell/scale.h"
#include "shell/textures.h"
#include "shell/x11_placement.h"

namespace trovix::shell {
namespace {

enum class DisplayServer { x11, wayland };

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

class Shell {
public:
    Shell(SDL_Window* window, DisplayServer server, float x11_scale)
        : window_(window), server_(server), x11_scale_(x11_scale), textures_(gl_functions()) {
        // What stays the same from frame to frame is handed over once.
        frame_.textures = &textures_;
        frame_.premultiplied_blending = premultiplied_blending;
        frame_.choose_folder = choose_folder;
    }

    void load_fonts() {
        fonts_scale_ = current_scale();
        monospace_ = build_fonts(fonts_scale_).monospace;
    }

    void set_app(std::unique_ptr<App> app) { app_ = std::move(app); }

    App& app() { return *app_; }
    std::unique_ptr<App> take_app() { return std::move(app_); }

    // Draws and presents one frame; true when the frame asked for another.
    bool draw_frame(const PressedKeys& keys);

    // Once the window has been left alone: the kept texture store and the
    // heap's free pages go back to the system.
    void give_back_memory() {
        textures_.release_kept_texture();
        // The renderer lets a deleted store go once a command follows.
        gl_functions().clear(GL_COLOR_BUFFER_BIT);
        shell::give_back_memory();
    }

private:
    // Physical pixels per point right now.
    float current_scale() const {
        if (server_ == DisplayServer::x11) return x11_scale_;
        int points_width = 0, points_height = 0, pixel_width = 0, pixel_height = 0;
        SDL_GetWindowSize(window_, &points_width, &points_height);
        SDL_GL_GetDrawableSize(window_, &pixel_width, &pixel_height);
        if (points_width <= 0 || pixel_width <= 0) return fonts_scale_;
        return static_cast<float>(pixel_width) / static_cast<float>(points_width);
    }

    void start_toolkit_frame();

    SDL_Window* window_;
    DisplayServer server_;
    float x11_scale_;
    float fonts_scale_ = 1.0f;
    FrameTextures textures_;
    std::unique_ptr<App> app_;
    ImFont* monospace_ = nullptr;
    FrameContext frame_;
};

void Shell::start_toolkit_frame() {
    const float scale = current_scale();
    if (scale != fonts_scale_) {
        // The window moved to a monitor of another scale: rasterise anew so
        // that text stays sharp there.
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        monospace_ = build_fonts(scale).monospace;
        ImGui_ImplOpenGL3_CreateFontsTexture();
        fonts_scale_ = scale;
    }
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    // The pointer as the window's own events left it. On X11 the backend asks
    // for SDL's global pointer position, which SDL 2.26 updates only from
    // XInput2 raw events; pointers moved by other means (remote desktops,
    // synthetic input) would leave Dear ImGui with a stale position.
    int pointer_x = 0, pointer_y = 0;
    SDL_GetMouseState(&pointer_x, &pointer_y);
    io.MousePos = SDL_GetMouseFocus() == window_
                      ? ImVec2(static_cast<float>(pointer_x), static_cast<float>(pointer_y))
                      : ImVec2(-FLT_MAX, -FLT_MAX);
    if (server_ == DisplayServer::x11 && x11_scale_ != 1.0f) {
        // The SDL backend measures in X11 pixels; the screen works in points.
        io.DisplaySize = ImVec2(io.DisplaySize.x / x11_scale_, io.DisplaySize.y / x11_scale_);
        io.DisplayFramebufferScale = ImVec2(x11_scale_, x11_scale_);
        if (io.MousePos.x != -FLT_MAX) io.MousePos = ImVec2(io.MousePos.x / x11_scale_, io.MousePos.y / x11_scale_);
    }
    ImGui::NewFrame();
}

bool Shell::draw_frame(const PressedKeys& keys) {
    const GlFunctions& gl = gl_functions();
    int pixel_width = 0, pixel_height = 0;
    SDL_GL_GetDrawableSize(window_, &pixel_width, &pixel_height);
    gl.viewport(0, 0, pixel_width, pixel_height);
    const auto color = app_->clear_color();
    const float alpha = color[3] / 255.0f;
    // Cleared premultiplied, as the rest of the frame is blended.
    gl.clear_color(color[0] / 255.0f * alpha, color[1] / 255.0f * alpha, color[2] / 255.0f * alpha, alpha);
    gl.clear(GL_COLOR_BUFFER_BIT);

    start_toolkit_frame();
    frame_.keys = keys;
    frame_.monospace_font = monospace_;
    frame_.repaint_requested = false;
    app_->update(frame_);
    ImGui::Render();
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    SDL_GL_SwapWindow(window_);
    textures_.release_frame_textures();
    // Mesa's software renderer keeps what the last drawing commands used,
    // the picture's texture store among them, until the next command starts;
    // clearing the presented back buffer lets the store go now, so that an
    // idle window does not hold it.
    gl.clear(GL_COLOR_BUFFER_BIT);
    return frame_.repaint_requested;
}

void process(EventBatch& batch, SDL_Event& event) {
    batch.add(event);
    ImGui_ImplSDL2_ProcessEvent(&event);
    // The program reads no dropped files; SDL leaves the text to the receiver.
    if (event.type == SDL_DROPFILE || event.type == SDL_DROPTEXT) SDL_free(event.drop.file);
}

}  // namespace

WindowOptions default_window_options() { return {}; }

tl::expected<void, RunError> run_native(std::string_view title, const WindowOptions& options,
                                        StateCreator create_state) {
    const DisplayServer server = connect_display();
    struct SdlQuit {
        ~SdlQuit() { SDL_Quit(); }
    } sdl_quit;
    // The folder chooser's GTK must open on the display server the window is
    // on; with both DISPLAY and WAYLAND_DISPLAY set GTK would pick Wayland.
    // GDK reads this once, at the chooser's first gtk_init_check, so it must
    // come before the first frame, the earliest the chooser can open.
    gdk_set_allowed_backends(server == DisplayServer::x11 ? "x11" : "wayland");
    const float x11_scale = server == DisplayServer::x11 ? scale_from_dpi(read_x11_xft_dpi()) : 1.0f;

    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    if (options.transparent) SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 8);

    const auto size = creation_size(options, server, x11_scale);
    const std::string title_text(title);
    SDL_Window* window = SDL_CreateWindow(title_text.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                          size[0], size[1], window_flags(options));
    if (window == nullptr) return failure("Couldn't create the window");
    struct WindowOwner {
        SDL_Window* window;
        ~WindowOwner() { SDL_DestroyWindow(window); }
    } window_owner{window};

    SDL_GLContext context = SDL_GL_CreateContext(window);
    if (context == nullptr) return failure("Couldn't create the OpenGL context");
    struct ContextOwner {
        SDL_GLContext context;
        ~ContextOwner() { SDL_GL_DeleteContext(context); }
    } context_owner{context};
    if (SDL_GL_MakeCurrent(window, context) != 0) return failure("Couldn't use the OpenGL context");
    // Without vertical sync frames still come only on demand.
    if (options.vsync) static_cast<void>(SDL_GL_SetSwapInterval(1));
    if (!load_gl_functions(gl_functions())) {
        return tl::unexpected(RunError{"The OpenGL context lacks a function the window needs"});
    }

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    struct ImGuiOwner {
        ~ImGuiOwner() { ImGui::DestroyContext(); }
    } imgui_owner;
    ImGuiIO& io = ImGui::GetIO();
    // Nothing of the toolkit's state survives the run.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    ImGui::StyleColorsDark();

    Shell shell(window, server, x11_scale);
    if (!ImGui_ImplSDL2_InitForOpenGL(window, context)) return failure("Couldn't start the toolkit");
    struct SdlBackendOwner {
        ~SdlBackendOwner() { ImGui_ImplSDL2_Shutdown(); }
    } sdl_backend_owner;
    if (!ImGui_ImplOpenGL3_Init("#version 130")) {
        return tl::unexpected(RunError{"Couldn't start the toolkit's OpenGL renderer"});
    }
    struct GlBackendOwner {
        ~GlBackendOwner() { ImGui_ImplOpenGL3_Shutdown(); }
    } gl_backend_owner;

    CreationContext creation;
    shell.load_fonts();
    shell.set_app(create_state(creation));

    // The first frame is drawn while the window is hidden, so that it never
    // shows an empty surface.
    bool repaint = shell.draw_frame(PressedKeys{});
    // After everything the start-up and the first frame allocate (the font
    // atlas among them), so that the room it sets aside is free for the
    // blocks of the frames.
    keep_large_blocks();
    if (server == DisplayServer::x11) leave_placement_to_window_manager(window);
    SDL_ShowWindow(window);

    IdleTrim idle_trim;
    for (;;) {
        EventBatch batch;
        SDL_Event event;
        if (!repaint) {
            // Sleeps until the system has something: an idle window costs
            // nothing. After frames that left large blocks free it wakes once
            // more, when nothing has come for a while, to give them back.
            bool woken = false;
            if (const auto limit = idle_trim.wait_limit_ms()) {
                woken = SDL_WaitEventTimeout(&event, *limit) != 0;
                if (!woken) {
                    shell.give_back_memory();
                    idle_trim.trimmed();
                }
            }
            if (!woken && SDL_WaitEvent(&event) == 0) return failure("Couldn't wait for events");
            process(batch, event);
        }
        while (SDL_PollEvent(&event) != 0) process(batch, event);
        if (batch.close_requested && shell.app().on_close_requested()) break;
        if (!repaint && !batch.needs_frame) continue;
        repaint = shell.draw_frame(batch.keys);
        if (batch.needs_follow_up) repaint = shell.draw_frame(PressedKeys{}) || repaint;
        idle_trim.frame_drawn(held_free_bytes());
    }

    shell.app().on_exit();
    // The state goes before the window, as its owner's last act.
    shell.take_app().reset();
    return {};
}

}  // namespace trovix::shell
