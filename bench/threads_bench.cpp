// load_image of a large EXR with the OpenEXR library's worker threads against
// the same load on the calling thread alone. Each timed iteration runs both,
// one after the other on the same cached file, so that the ratio holds even
// on a machine whose load changes during the run. Unlike the other load
// benchmarks this one times the wall clock: threads spend more CPU time to
// take less of it.
//
// The pool is resized between the two loads, outside the timing: the library
// starts and stops its threads there, and a program keeps one pool for its
// whole run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfThreading.h>
#include <benchmark/benchmark.h>

#include "picture/loading.h"
#include "photo.h"

namespace {

using namespace trovix::bench;

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The photo as half-float RGBA, opaque, the way renderers and cameras'
// raw converters write EXR.
bool write_exr(const std::string& path, Size size, Imf::Compression compression) {
    const Bytes rgb = photo_rgb(size);
    std::vector<Imf::Rgba> pixels(std::size_t(size.width) * size.height);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = Imf::Rgba(rgb[3 * i] / 255.0f, rgb[3 * i + 1] / 255.0f, rgb[3 * i + 2] / 255.0f, 1.0f);
    }
    try {
        Imf::RgbaOutputFile out(path.c_str(), size.width, size.height, Imf::WRITE_RGBA, 1, Imath::V2f(0, 0), 1,
                                Imf::INCREASING_Y, compression);
        out.setFrameBuffer(pixels.data(), 1, size.width);
        out.writePixels(size.height);
    } catch (...) {
        return false;
    }
    return true;
}

struct Subject {
    const char* name;
    Imf::Compression compression;
};

const Subject subjects[] = {
    {"exr_24mp_zip", Imf::ZIP_COMPRESSION},
    {"exr_24mp_piz", Imf::PIZ_COMPRESSION},
};

void threads_against_one(benchmark::State& state, const std::string& path) {
    const int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    double threaded_total = 0, alone_total = 0, threaded_cpu = 0, alone_cpu = 0;
    auto load = [&](int threads, double& wall, double& cpu) {
        Imf::setGlobalThreadCount(threads);
        const double start = wall_seconds(), start_cpu = cpu_seconds();
        auto picture = trovix::load_image(path);
        wall = wall_seconds() - start;
        cpu = cpu_seconds() - start_cpu;
        if (picture) benchmark::DoNotOptimize(picture->pixels.data());
        return picture.has_value();
    };
    for (auto _ : state) {
        double threaded = 0, alone = 0, threaded_c = 0, alone_c = 0;
        if (!load(workers, threaded, threaded_c) || !load(0, alone, alone_c)) {
            state.SkipWithError("load_image failed");
            return;
        }
        state.SetIterationTime(threaded);
        threaded_total += threaded, alone_total += alone;
        threaded_cpu += threaded_c, alone_cpu += alone_c;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["threads"] = workers;
    state.counters["threads_ms"] = threaded_total / runs * 1e3;
    state.counters["alone_ms"] = alone_total / runs * 1e3;
    state.counters["ratio"] = threaded_total / alone_total;
    state.counters["threads_cpu_ms"] = threaded_cpu / runs * 1e3;
    state.counters["alone_cpu_ms"] = alone_cpu / runs * 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TempFolder folder("trovix-threads-bench");
    for (const Subject& subject : subjects) {
        const std::string path = folder / (std::string(subject.name) + ".exr");
        if (!write_exr(path, mp24, subject.compression)) {
            std::fprintf(stderr, "could not write %s\n", path.c_str());
            return 1;
        }
        benchmark::RegisterBenchmark((std::string("threads_vs_one/") + subject.name).c_str(),
                                     [path](benchmark::State& state) { threads_against_one(state, path); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
    }
    // Each load sizes the pool before the decoder's first file, so the
    // decoder keeps the size given instead of choosing its own.
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
