// A whole review frame without a display against load_image alone: the
// listing of a 1,000-file source folder, load_image of the shown picture, a
// texture made and freed through a fake TextureMaker, and Dear ImGui's draw
// lists built in a context without a window. Each timed iteration runs the
// frame and then load_image alone on the same file, so the ratio holds on a
// machine whose load changes during the run. The bare library decode is timed
// beside them for the plot of frame time against picture size.

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "bare.h"
#include "picture/loading.h"
#include "frame_bench.h"
#include "headless_screen.h"
#include "photo.h"

namespace {

using namespace trovix;
using namespace trovix::bench;

double seconds_since(double start) { return cpu_seconds() - start; }

const FrameSubject subjects[] = {
    {"jpeg_1mp", "jpg", {1224, 816}, write_jpeg, bare_jpeg},
    {"jpeg_6mp", "jpg", {3000, 2000}, write_jpeg, bare_jpeg},
    {"jpeg_12mp", "jpg", mp12, write_jpeg, bare_jpeg},
    {"jpeg_24mp", "jpg", mp24, write_jpeg, bare_jpeg},
    {"png_1mp", "png", {1224, 816}, write_png, bare_png},
    {"png_6mp", "png", {3000, 2000}, write_png, bare_png},
    {"png_12mp", "png", mp12, write_png, bare_png},
    {"png_24mp", "png", mp24, write_png, bare_png},
};

void frame_against_load(benchmark::State& state, ReviewFolder& folder, const std::string& path,
                        const FrameSubject& subject) {
    static HeadlessScreen screen(ImVec2(1280, 800));
    MyApp app = folder.review(path, subject.extension);
    double frame_total = 0, load_total = 0, bare_total = 0;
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
        start = cpu_seconds();
        subject.bare_decode(path);
        bare_total += seconds_since(start);
        state.SetIterationTime(frame_time);
        frame_total += frame_time;
        load_total += load_time;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["megapixels"] = subject.size.megapixels();
    state.counters["frame_ms"] = frame_total / runs * 1e3;
    state.counters["load_ms"] = load_total / runs * 1e3;
    state.counters["bare_ms"] = bare_total / runs * 1e3;
    state.counters["ratio"] = frame_total / load_total;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TempFolder pictures("trovix-frame-pictures");
    ReviewFolder folder;
    for (const FrameSubject& subject : subjects) {
        const std::string path = pictures / (std::string(subject.name) + "." + subject.extension);
        if (!subject.write(path, subject.size)) {
            std::fprintf(stderr, "could not write %s\n", path.c_str());
            return 1;
        }
        benchmark::RegisterBenchmark((std::string("frame_vs_load_image/") + subject.name).c_str(),
                                     [&folder, path, &subject](benchmark::State& state) {
                                         frame_against_load(state, folder, path, subject);
                                     })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(1.0);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
