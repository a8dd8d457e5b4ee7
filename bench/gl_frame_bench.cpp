// The review frame with a real OpenGL context against load_image alone: a
// hidden SDL window with an OpenGL 3 context, Dear ImGui's SDL and OpenGL 3
// backends, the shell's own FrameTextures (the one upload path: the picture,
// reduced to the largest texture when it is larger, then glTexImage2D), the
// draw lists rendered and presented, then the textures freed. glFinish before
// the clock stops, so that the upload is in the time. Meant for Mesa's
// software renderer under Xvfb; scripts/bench starts one.

#include <cstdio>
#include <string>

#include <SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <benchmark/benchmark.h>
#include <imgui.h>

#include "files/loading.h"
#include "frame_bench.h"
#include "photo.h"
#include "screen/update.h"
#include "shell/gl.h"
#include "shell/textures.h"

namespace {

using namespace trovix;
using namespace trovix::bench;

class GlScreen {
public:
    bool open() {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
        if (SDL_Init(SDL_INIT_VIDEO) != 0) return false;
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        window_ = SDL_CreateWindow("frame bench", 0, 0, 1280, 800, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
        if (window_ == nullptr) return false;
        context_ = SDL_GL_CreateContext(window_);
        if (context_ == nullptr || SDL_GL_MakeCurrent(window_, context_) != 0) return false;
        SDL_GL_SetSwapInterval(0);
        if (!shell::load_gl_functions(shell::gl_functions())) return false;
        finish_ = reinterpret_cast<void (*)()>(SDL_GL_GetProcAddress("glFinish"));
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

    // One frame as the shell draws it; false when the picture was not shown.
    bool frame(MyApp& app) {
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        FrameContext context;
        context.textures = textures_.get();
        context.premultiplied_blending = shell::premultiplied_blending;
        ImGui::NewFrame();
        const std::size_t before = app.current_index;
        update(app, context);
        ImGui::Render();
        const shell::GlFunctions& gl = shell::gl_functions();
        gl.viewport(0, 0, 1280, 800);
        gl.clear_color(0.05f, 0.05f, 0.05f, 1.0f);
        gl.clear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        SDL_GL_SwapWindow(window_);
        finish_();
        textures_->release_frame_textures();
        return app.current_index == before && !context.repaint_requested;
    }

private:
    SDL_Window* window_ = nullptr;
    SDL_GLContext context_ = nullptr;
    void (*finish_)() = nullptr;
    std::unique_ptr<shell::FrameTextures> textures_;
};

double seconds_since(double start) { return cpu_seconds() - start; }

void gl_frame_against_load(benchmark::State& state, GlScreen& screen, ReviewFolder& folder, const std::string& path) {
    MyApp app = folder.review(path, "jpg");
    double frame_total = 0, load_total = 0;
    for (auto _ : state) {
        double start = cpu_seconds();
        const bool shown = screen.frame(app);
        const double frame_time = seconds_since(start);
        if (!shown) {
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
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
