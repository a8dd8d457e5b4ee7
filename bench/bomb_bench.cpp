// How quickly load_image refuses a decompression bomb, and how much memory
// the refusal costs: each should take well under 10 ms and 64 MiB. The peak
// resident size of the whole process is reported as max_rss_mib; it is a
// ceiling for what any refusal took. The bombs are those of the bomb test.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "testdata/bombs.h"
#include "picture/loading.h"

namespace {

namespace fs = std::filesystem;

double max_rss_mib() {
    rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void refuse(benchmark::State& state, const trovix::bombs::Bomb& bomb) {
    const fs::path path = fs::temp_directory_path() /
                          ("trovix-bomb-bench-" + std::to_string(::getpid()) + "-" + bomb.name + "." + bomb.extension);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bomb.bytes.data()), static_cast<std::streamsize>(bomb.bytes.size()));
    bool refused = true;
    for (auto _ : state) {
        auto picture = trovix::load_image(path.string());
        refused = refused && !picture && picture.error().kind == bomb.refusal;
        benchmark::DoNotOptimize(picture);
    }
    fs::remove(path);
    if (!refused) state.SkipWithError("not refused as expected");
    state.counters["max_rss_mib"] = max_rss_mib();
}

const bool registered = [] {
    for (const trovix::bombs::Bomb& bomb : trovix::bombs::all()) {
        benchmark::RegisterBenchmark((std::string("refuse/") + bomb.name).c_str(), refuse, bomb)
            ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
