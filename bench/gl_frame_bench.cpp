// The review frame with a real OpenGL context against load_image alone: a
// hidden SDL window with an OpenGL 3 context, Dear ImGui's SDL and OpenGL 3
// backends, the shell's own FrameTextures (the one upload path: the picture,
// reduced to the largest texture when it is larger, then glTexImage2D), the
// draw lists rendered and presented, then the textures freed. glFinish before
// the clock stops, so that the upload is in the time. Meant for Mesa's
// software renderer under Xvfb; scripts/bench starts one.
//
// The floor is the least any program must do for the same frame in the same
// context: the bare library decode into RGBA, one glTexImage2D of that size,
// one textured quad of the size the review draws, swap and glFinish, the
// texture freed. The real frame is timed against it, and a key press against
// two of it: X draws the frame that acts on the key, then the frame of the
// next picture.

#include <cstdio>
#include <string>

#include <SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <benchmark/benchmark.h>
#include <imgui.h>

#include "bare.h"
#include "picture/loading.h"
#include "frame_bench.h"
#include "photo.h"
#include "screen/update.h"
#include "shell/gl.h"
#include "shell/memory.h"
#include "shell/textures.h"

namespace {

using namespace trovix;
using namespace trovix::bench;

class GlScreen {
public:
    bool open() {
        // As the shell does once it is running.
        shell::keep_large_blocks();
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
        if (SDL_Init(SDL_INIT_VIDEO) != 0) return false;
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        window_ = SDL_CreateWindow("frame bench", 0, 0, width, height, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        if (window_ == nullptr) return false;
        context_ = SDL_GL_CreateContext(window_);
        if (context_ == nullptr || SDL_GL_MakeCurrent(window_, context_) != 0) return false;
        SDL_GL_SetSwapInterval(0);
        if (!shell::load_gl_functions(shell::gl_functions())) return false;
        finish_ = reinterpret_cast<void (*)()>(SDL_GL_GetProcAddress("glFinish"));
        if (!look_up(enable_, "glEnable") || !look_up(disable_, "glDisable") || !look_up(begin_, "glBegin") ||
            !look_up(end_, "glEnd") || !look_up(tex_coord_, "glTexCoord2f") || !look_up(vertex_, "glVertex2f")) {
            return false;
        }
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        if (!ImGui_ImplSDL2_InitForOpenGL(window_, context_) || !ImGui_ImplOpenGL3_Init("#version 130")) return false;
        textures_ = std::make_unique<shell::FrameTextures>(shell::gl_functions());
        return finish_ != nullptr;
    }

    ~GlScreen() {
        textures_.reset();
        if (ImGui::GetCurrentContext() != nullptr) {
            ImGui_ImplOpenGL3_Shutdown();
            ImGui_ImplSDL2_Shutdown();
            ImGui::DestroyContext();
        }
        if (context_ != nullptr) SDL_GL_DeleteContext(context_);
        if (window_ != nullptr) SDL_DestroyWindow(window_);
        SDL_Quit();
    }

    // One frame as the shell draws it, with the keys of its input; whether
    // it asked for another.
    bool frame(MyApp& app, const PressedKeys& keys = {}) {
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        FrameContext context;
        context.keys = keys;
        context.textures = textures_.get();
        context.premultiplied_blending = shell::premultiplied_blending;
        ImGui::NewFrame();
        update(app, context);
        ImGui::Render();
        const shell::GlFunctions& gl = shell::gl_functions();
        gl.viewport(0, 0, width, height);
        gl.clear_color(0.05f, 0.05f, 0.05f, 1.0f);
        gl.clear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        SDL_GL_SwapWindow(window_);
        finish_();
        textures_->release_frame_textures();
        // As the shell does, so that the renderer lets the texture store go.
        gl.clear(GL_COLOR_BUFFER_BIT);
        return context.repaint_requested;
    }

    // The floor frame: the bare decode into RGBA, one upload, one quad where
    // and as large as the review draws the picture (400 points wide at the
    // panel's margin, in proportion), presented and finished.
    bool floor_frame(const std::string& path) {
        BarePixels pixels = bare_jpeg_pixels(path, TJPF_RGBA, 4);
        if (pixels.buffer == nullptr) return false;
        const shell::GlFunctions& gl = shell::gl_functions();
        GLuint name = 0;
        gl.gen_textures(1, &name);
        gl.bind_texture(GL_TEXTURE_2D, name);
        gl.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        gl.tex_parameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        gl.tex_image_2d(GL_TEXTURE_2D, 0, GL_RGBA8, pixels.width, pixels.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                        pixels.buffer->data());
        gl.viewport(0, 0, width, height);
        gl.clear_color(0.05f, 0.05f, 0.05f, 1.0f);
        gl.clear(GL_COLOR_BUFFER_BIT);
        const float left = 8, top = 100, right = left + 400, bottom = top + 400.0f * pixels.height / pixels.width;
        const auto x = [](float pixel) { return pixel / width * 2 - 1; };
        const auto y = [](float pixel) { return 1 - pixel / height * 2; };
        enable_(GL_TEXTURE_2D);
        begin_(GL_TRIANGLE_STRIP);
        tex_coord_(0, 0);
        vertex_(x(left), y(top));
        tex_coord_(1, 0);
        vertex_(x(right), y(top));
        tex_coord_(0, 1);
        vertex_(x(left), y(bottom));
        tex_coord_(1, 1);
        vertex_(x(right), y(bottom));
        end_();
        disable_(GL_TEXTURE_2D);
        SDL_GL_SwapWindow(window_);
        finish_();
        gl.delete_textures(1, &name);
        return true;
    }

private:
    static constexpr int width = 1280;
    static constexpr int height = 800;

    template <class Function>
    static bool look_up(Function& slot, const char* name) {
        slot = reinterpret_cast<Function>(SDL_GL_GetProcAddress(name));
        return slot != nullptr;
    }

    // Fixed-function drawing, which the compatibility context llvmpipe gives
    // for a 3.0 request has: the fewest calls that put a texture on screen.
    void (*enable_)(GLenum) = nullptr;
    void (*disable_)(GLenum) = nullptr;
    void (*begin_)(GLenum) = nullptr;
    void (*end_)() = nullptr;
    void (*tex_coord_)(GLfloat, GLfloat) = nullptr;
    void (*vertex_)(GLfloat, GLfloat) = nullptr;

    SDL_Window* window_ = nullptr;
    SDL_GLContext context_ = nullptr;
    void (*finish_)() = nullptr;
    std::unique_ptr<shell::FrameTextures> textures_;
};

double seconds_since(double start) { return cpu_seconds() - start; }

void gl_frame_against_load(benchmark::State& state, GlScreen& screen, ReviewFolder& folder, const std::string& path) {
    MyApp app = folder.review(path, "jpg");
    double frame_total = 0, load_total = 0;
    const std::size_t shown_index = app.current_index;
    for (auto _ : state) {
        double start = cpu_seconds();
        const bool again = screen.frame(app);
        const double frame_time = seconds_since(start);
        if (again || app.current_index != shown_index) {
            state.SkipWithError("the picture was not shown");
            return;
        }
        start = cpu_seconds();
        auto picture = load_image(app.images[app.current_index]);
        benchmark::DoNotOptimize(picture);
        picture = {};
        const double load_time = seconds_since(start);
        state.SetIterationTime(frame_time);
        frame_total += frame_time;
        load_total += load_time;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["frame_ms"] = frame_total / runs * 1e3;
    state.counters["load_ms"] = load_total / runs * 1e3;
    state.counters["ratio"] = frame_total / load_total;
}

void gl_frame_against_floor(benchmark::State& state, GlScreen& screen, ReviewFolder& folder,
                            const std::string& path) {
    MyApp app = folder.review(path, "jpg");
    const std::size_t shown_index = app.current_index;
    double frame_total = 0, floor_total = 0;
    for (auto _ : state) {
        double start = cpu_seconds();
        const bool again = screen.frame(app);
        const double frame_time = seconds_since(start);
        start = cpu_seconds();
        const bool floor_drawn = screen.floor_frame(path);
        const double floor_time = seconds_since(start);
        if (again || app.current_index != shown_index || !floor_drawn) {
            state.SkipWithError("the picture was not shown");
            return;
        }
        state.SetIterationTime(frame_time);
        frame_total += frame_time;
        floor_total += floor_time;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["frame_ms"] = frame_total / runs * 1e3;
    state.counters["floor_ms"] = floor_total / runs * 1e3;
    state.counters["ratio"] = frame_total / floor_total;
}

// X on the first of two copies of the picture: the frame that takes the key
// (still drawing the first, then asking for another) and the frame of the
// second, against two floor frames.
void key_to_picture_against_floor(benchmark::State& state, GlScreen& screen, const std::string& path) {
    TempFolder source("trovix-gl-key-source");
    TempFolder destination("trovix-gl-key-destination");
    for (const char* name : {"a.jpg", "b.jpg"}) {
        if (::link(path.c_str(), (source / name).c_str()) != 0) std::abort();
    }
    MyApp app;
    app.source_folder = Path(source.path());
    app.destination_folder = Path(destination.path());
    double key_total = 0, floor_total = 0;
    for (auto _ : state) {
        app.current_index = 0;
        double start = cpu_seconds();
        const bool again = screen.frame(app, PressedKeys{.x = true});
        const bool settled = again && !screen.frame(app);
        const double key_time = seconds_since(start);
        start = cpu_seconds();
        const bool floors_drawn = screen.floor_frame(path) && screen.floor_frame(path);
        const double floor_time = seconds_since(start);
        if (!settled || app.current_index != 1 || app.images.size() != 2 || !floors_drawn) {
            state.SkipWithError("X did not lead to the second picture");
            return;
        }
        state.SetIterationTime(key_time);
        key_total += key_time;
        floor_total += floor_time;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["key_ms"] = key_total / runs * 1e3;
    state.counters["floors_ms"] = floor_total / runs * 1e3;
    state.counters["ratio"] = key_total / floor_total;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    GlScreen screen;
    if (!screen.open()) {
        std::fprintf(stderr, "no OpenGL window: %s\n", SDL_GetError());
        return 1;
    }
    TempFolder pictures("trovix-gl-frame-pictures");
    ReviewFolder folder;
    const std::string path = pictures / "jpeg_24mp.jpg";
    if (!write_jpeg(path, mp24)) return 1;
    benchmark::RegisterBenchmark("gl_frame_vs_load_image/jpeg_24mp",
                                 [&](benchmark::State& state) { gl_frame_against_load(state, screen, folder, path); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    benchmark::RegisterBenchmark("gl_frame_vs_floor/jpeg_24mp",
                                 [&](benchmark::State& state) { gl_frame_against_floor(state, screen, folder, path); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    benchmark::RegisterBenchmark("gl_key_to_picture_vs_floor/jpeg_24mp",
                                 [&](benchmark::State& state) { key_to_picture_against_floor(state, screen, path); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
