// load_image of a large EXR with the OpenEXR library's worker threads against
// the same load on the calling thread alone, and of a large JPEG with restart
// intervals, decoded in bands on worker threads, against the same file
// decoded whole and against the same photo without restart intervals. Each timed iteration runs both,
// one after the other on the same cached file, so that the ratio holds even
// on a machine whose load changes during the run. Unlike the other load
// benchmarks this one times the wall clock: threads spend more CPU time to
// take less of it.
//
// The pool is resized between the two loads, outside the timing: the library
// starts and stops its threads there, and a program keeps one pool for its
// whole run.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <OpenEXR/ImfThreading.h>
#include <benchmark/benchmark.h>

#include "testdata/cost_bombs_jpeg.h"
#include "picture/formats/jpeg/jpeg_decoder.h"
#include "testdata/jpeg_pieces.h"
#include "picture/loading.h"
#include "photo.h"

namespace {

using namespace trovix::bench;

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Subject {
    const char* name;
    Imf::Compression compression;
};

const Subject subjects[] = {
    {"exr_24mp_zip", Imf::ZIP_COMPRESSION},
    {"exr_24mp_piz", Imf::PIZ_COMPRESSION},
};

// One side of a comparison: `prepare` runs untimed before each `run`.
struct Side {
    std::function<bool()> run;
    std::function<void()> prepare = [] {};
};

// Times `threaded_side` and `alone_side` alternately, once each per
// iteration; the manual time is the threaded one.
void against(benchmark::State& state, int workers, const Side& threaded_side, const Side& alone_side) {
    double threaded_total = 0, alone_total = 0, threaded_cpu = 0, alone_cpu = 0;
    auto timed = [](const Side& side, double& wall, double& cpu) {
        side.prepare();
        const double start = wall_seconds(), start_cpu = cpu_seconds();
        const bool ok = side.run();
        wall = wall_seconds() - start;
        cpu = cpu_seconds() - start_cpu;
        return ok;
    };
    for (auto _ : state) {
        double threaded = 0, alone = 0, threaded_c = 0, alone_c = 0;
        if (!timed(threaded_side, threaded, threaded_c) || !timed(alone_side, alone, alone_c)) {
            state.SkipWithError("the load failed");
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

bool load(const std::string& path) {
    auto picture = trovix::load_image(path);
    if (picture) benchmark::DoNotOptimize(picture->pixels.data());
    return picture.has_value();
}

void threads_against_one(benchmark::State& state, const std::string& path) {
    const int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    against(state, workers, Side{[&] { return load(path); }, [&] { Imf::setGlobalThreadCount(workers); }},
            Side{[&] { return load(path); }, [] { Imf::setGlobalThreadCount(0); }});
}

// The JPEG decode of a file with restart intervals, in bands on worker
// threads against the same file decoded whole on the calling thread.
bool decode_jpeg_file(const std::string& path, unsigned pieces) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    trovix::Source source = trovix::Source::from_fd(fd);
    auto image = trovix::decode_jpeg_in_pieces(source, trovix::allocation_budget, pieces);
    ::close(fd);
    if (image) benchmark::DoNotOptimize(image->samples.data());
    return image.has_value();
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
    // JPEG: the same 24 MP photo with one restart interval per MCU row
    // (libjpeg's jpeg_set_defaults and restart_in_rows = 1, as cjpeg -restart
    // 1 writes it), split in bands, and without, split in two where a worker
    // passes over the upper part.
    const std::string restart = folder / "jpeg_24mp_restart_rows.jpg", plain = folder / "jpeg_24mp.jpg";
    if (!trovix::cost_bombs::write_jpeg_file(restart, trovix::cost_bombs::photo_24mp(true)) ||
        !trovix::cost_bombs::write_jpeg_file(plain, trovix::cost_bombs::photo_24mp(false))) {
        std::fprintf(stderr, "could not write the JPEGs\n");
        return 1;
    }
    const int pieces = static_cast<int>(trovix::jpeg_default_pieces());
    auto compare = [pieces](const char* name, Side threaded, Side alone) {
        benchmark::RegisterBenchmark(name, [pieces, threaded, alone](benchmark::State& state) {
            against(state, pieces, threaded, alone);
        })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
    };
    compare("jpeg_bands_vs_whole/jpeg_24mp_restart_rows", Side{[=] { return decode_jpeg_file(restart, pieces); }},
            Side{[=] { return decode_jpeg_file(restart, 1); }});
    compare("jpeg_split_vs_whole/jpeg_24mp", Side{[=] { return decode_jpeg_file(plain, pieces); }},
            Side{[=] { return decode_jpeg_file(plain, 1); }});
    compare("load_image_restart_vs_plain/jpeg_24mp", Side{[=] { return load(restart); }},
            Side{[=] { return load(plain); }});
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
