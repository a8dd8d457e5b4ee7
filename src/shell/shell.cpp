#include "shell/shell.h"

#include <cfloat>
#include <string>

#include <SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include "shell/accessibility.h"
#include "shell/events.h"
#include "shell/folder_chooser.h"
#include "shell/fonts.h"
#include "shell/gl.h"
#include "shell/memory.h"
#include "shell/session_bus.h"
#include "shell/textures.h"
#include "shell/window.h"

namespace trovix::shell {
namespace {

// The application's frames in an open window: the state, the textures and
// fonts the frames use, and the event loop that decides when a frame is due.
class Shell {
public:
    Shell(NativeWindow& native, std::string_view title, const StateCreator& create_state);

    // The first frame, hidden, then the window shown; true when that frame
    // asked for another.
    bool start();
    // Waits for events and draws the frames they ask for until the window
    // may close.
    tl::expected<void, RunError> run_until_closed(bool repaint);
    // The screen reader's side closes, then the state goes, before the window.
    void finish();

private:
    // Draws and presents one frame; true when the frame asked for another.
    bool draw_frame(const PressedKeys& keys, const ButtonActions& actions = {});
    // The frame of a batch of events and, when its input needs one, the
    // frame after it; true when they asked for another.
    bool draw_frames(const EventBatch& batch);
    void start_toolkit_frame();
    // Sleeps until the system has something: an idle window costs nothing.
    // After frames that left large blocks free it wakes once more, when
    // nothing has come for a while, to give them back. False when waiting fails.
    bool wait_for_events(EventBatch& batch);
    // Once the window has been left alone: the kept texture store and the
    // heap's free pages go back to the system.
    void give_back_memory();
    // Physical pixels per point right now.
    float current_scale() const;
    // Hands what the frame drew to the screen reader's side.
    void publish_accessible();

    NativeWindow& native_;
    float fonts_scale_ = 1.0f;
    ImFont* monospace_ = nullptr;
    FrameTextures textures_;
    FrameContext frame_;
    IdleTrim idle_trim_;
    std::unique_ptr<App> app_;
    // A screen reader's action on a button comes back to the loop as an event of this type.
    Uint32 button_action_event_ = 0;
    AccessibleTree accessible_;
    std::optional<AccessibilityBridge> accessibility_;
};

void process(EventBatch& batch, SDL_Event& event) {
    batch.add(event);
    ImGui_ImplSDL2_ProcessEvent(&event);
    // The program reads no dropped files; SDL leaves the text to the receiver.
    if (event.type == SDL_DROPFILE || event.type == SDL_DROPTEXT) SDL_free(event.drop.file);
}

Shell::Shell(NativeWindow& native, std::string_view title, const StateCreator& create_state)
    : native_(native), textures_(gl_functions()) {
    // What stays the same from frame to frame is handed over once.
    frame_.textures = &textures_;
    frame_.accessible = &accessible_;
    frame_.premultiplied_blending = premultiplied_blending;
    frame_.choose_folder = choose_folder;
    fonts_scale_ = current_scale();
    monospace_ = build_fonts(fonts_scale_).monospace;
    app_ = create_state();

    const Uint32 registered = SDL_RegisterEvents(1);
    if (registered != static_cast<Uint32>(-1)) {
        button_action_event_ = registered;
        accessibility_.emplace(std::string(title), [registered](FolderButton button) {
            SDL_Event event{};
            event.type = registered;
            event.user.code = static_cast<Sint32>(button);
            // Safe from any thread; it wakes the loop.
            SDL_PushEvent(&event);
        });
    }
}

bool Shell::start() {
    // The first frame is drawn while the window is hidden, so that it never
    // shows an empty surface.
    const bool repaint = draw_frame(PressedKeys{});
    native_.show();
    // After everything the start-up and the first frame allocate (the font
    // atlas among them), so that the room it sets aside is free for the
    // blocks of the frames.
    keep_large_blocks();
    return repaint;
}

tl::expected<void, RunError> Shell::run_until_closed(bool repaint) {
    for (;;) {
        EventBatch batch(button_action_event_);
        if (!repaint && !wait_for_events(batch)) {
            return tl::unexpected(RunError{std::string("Couldn't wait for events: ") + SDL_GetError()});
        }
        SDL_Event event;
        while (SDL_PollEvent(&event) != 0) process(batch, event);
        if (batch.close_requested && app_->on_close_requested()) return {};
        if (repaint || batch.needs_frame) repaint = draw_frames(batch);
    }
}

void Shell::finish() {
    accessibility_.reset();
    app_.reset();
}

bool Shell::wait_for_events(EventBatch& batch) {
    SDL_Event event;
    bool woken = false;
    if (const auto limit = idle_trim_.wait_limit_ms()) {
        woken = SDL_WaitEventTimeout(&event, *limit) != 0;
        if (!woken) give_back_memory();
    }
    if (!woken && SDL_WaitEvent(&event) == 0) return false;
    process(batch, event);
    return true;
}

void Shell::give_back_memory() {
    textures_.release_kept_texture();
    // The renderer lets a deleted store go once a command follows.
    gl_functions().clear(GL_COLOR_BUFFER_BIT);
    shell::give_back_memory();
    idle_trim_.trimmed();
}

float Shell::current_scale() const {
    if (native_.server() == DisplayServer::x11) return native_.x11_scale();
    int points_width = 0, points_height = 0, pixel_width = 0, pixel_height = 0;
    SDL_GetWindowSize(native_.window(), &points_width, &points_height);
    SDL_GL_GetDrawableSize(native_.window(), &pixel_width, &pixel_height);
    if (points_width <= 0 || pixel_width <= 0) return fonts_scale_;
    return static_cast<float>(pixel_width) / static_cast<float>(points_width);
}

void Shell::publish_accessible() {
    if (!accessibility_) return;
    WindowFacts facts;
    facts.active = (SDL_GetWindowFlags(native_.window()) & SDL_WINDOW_INPUT_FOCUS) != 0;
    SDL_GetWindowPosition(native_.window(), &facts.x, &facts.y);
    const ImGuiIO& io = ImGui::GetIO();
    facts.width = io.DisplaySize.x;
    facts.height = io.DisplaySize.y;
    facts.scale = current_scale();
    accessibility_->publish(accessible_.items(), facts);
}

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
    io.MousePos = SDL_GetMouseFocus() == native_.window()
                      ? ImVec2(static_cast<float>(pointer_x), static_cast<float>(pointer_y))
                      : ImVec2(-FLT_MAX, -FLT_MAX);
    const float x11_scale = native_.x11_scale();
    if (native_.server() == DisplayServer::x11 && x11_scale != 1.0f) {
        // The SDL backend measures in X11 pixels; the screen works in points.
        io.DisplaySize = ImVec2(io.DisplaySize.x / x11_scale, io.DisplaySize.y / x11_scale);
        io.DisplayFramebufferScale = ImVec2(x11_scale, x11_scale);
        if (io.MousePos.x != -FLT_MAX) io.MousePos = ImVec2(io.MousePos.x / x11_scale, io.MousePos.y / x11_scale);
    }
    ImGui::NewFrame();
}

bool Shell::draw_frame(const PressedKeys& keys, const ButtonActions& actions) {
    const GlFunctions& gl = gl_functions();
    int pixel_width = 0, pixel_height = 0;
    SDL_GL_GetDrawableSize(native_.window(), &pixel_width, &pixel_height);
    gl.viewport(0, 0, pixel_width, pixel_height);
    const auto color = app_->clear_color();
    const float alpha = color[3] / 255.0f;
    // Cleared premultiplied, as the rest of the frame is blended.
    gl.clear_color(color[0] / 255.0f * alpha, color[1] / 255.0f * alpha, color[2] / 255.0f * alpha, alpha);
    gl.clear(GL_COLOR_BUFFER_BIT);

    start_toolkit_frame();
    frame_.keys = keys;
    frame_.actions = actions;
    frame_.monospace_font = monospace_;
    frame_.repaint_requested = false;
    app_->update(frame_);
    ImGui::Render();
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    SDL_GL_SwapWindow(native_.window());
    publish_accessible();
    textures_.release_frame_textures();
    // Mesa's software renderer keeps what the last drawing commands used
    // until the next command starts; clearing the presented back buffer lets
    // a released texture store go now, so that an idle window does not hold it.
    gl.clear(GL_COLOR_BUFFER_BIT);
    return frame_.repaint_requested;
}

bool Shell::draw_frames(const EventBatch& batch) {
    bool repaint = draw_frame(batch.keys, batch.actions);
    if (batch.needs_follow_up) repaint = draw_frame(PressedKeys{}) || repaint;
    idle_trim_.frame_drawn(held_free_bytes());
    return repaint;
}

}  // namespace

WindowOptions default_window_options() { return {}; }

tl::expected<void, RunError> run_native(std::string_view title, const WindowOptions& options,
                                        StateCreator create_state) {
    keep_libraries_from_starting_a_bus();
    auto native = NativeWindow::open(title, options);
    if (!native) return tl::unexpected(native.error());
    Shell shell(**native, title, create_state);
    auto closed = shell.run_until_closed(shell.start());
    shell.finish();
    return closed;
}

}  // namespace trovix::shell
