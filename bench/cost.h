#pragma once
// What a hostile file costs load_image against an ordinary file it is held
// to: each repetition loads both, alternately, on the same warm page cache,
// and reports their times, the ratio, and how far the hostile file's load
// raised the peak resident size of a fresh child process. The files are made
// once per run by the generators shared with the tests, in a scratch folder
// (sparse files cost no disk).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "picture/loading.h"

namespace trovix::bench {

// The scratch folder of this run, removed with everything in it at exit.
inline std::filesystem::path cost_folder() {
    struct Scratch {
        std::filesystem::path folder =
            std::filesystem::temp_directory_path() / ("trovix-cost-" + std::to_string(::getpid()));
        Scratch() { std::filesystem::create_directories(folder); }
        ~Scratch() {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    };
    static const Scratch scratch;
    return scratch.folder;
}

inline double load_ms(const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    auto picture = load_image(path);
    benchmark::DoNotOptimize(picture);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The peak resident size that one load adds, measured in a fresh child so
// that earlier loads do not hide it.
inline double peak_mib(const std::string& path) {
    int ends[2];
    if (::pipe(ends) != 0) return -1;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        rusage before, after;
        ::getrusage(RUSAGE_SELF, &before);
        auto picture = load_image(path);
        benchmark::DoNotOptimize(picture);
        ::getrusage(RUSAGE_SELF, &after);
        const long grown = after.ru_maxrss - before.ru_maxrss;
        (void)!::write(ends[1], &grown, sizeof grown);
        ::_exit(0);
    }
    ::close(ends[1]);
    long grown = -1;
    if (::read(ends[0], &grown, sizeof grown) != sizeof grown) grown = -1;
    ::close(ends[0]);
    int status;
    ::waitpid(child, &status, 0);
    return grown < 0 ? -1 : static_cast<double>(grown) / 1024.0;
}

// Registers cost/<name>: the file at `path` against the one at `baseline`,
// held to at most `goal` times its time (0: reported without a goal).
inline void register_cost(const std::string& name, const std::string& path, const std::string& baseline,
                          double goal = 3.0) {
    benchmark::RegisterBenchmark(("cost/" + name).c_str(),
                                 [path, baseline, goal](benchmark::State& state) {
                                     double file = 0, ordinary = 0;
                                     for (auto _ : state) {
                                         file += load_ms(path);
                                         ordinary += load_ms(baseline);
                                     }
                                     const auto n = static_cast<double>(state.iterations());
                                     state.counters["file_ms"] = file / n;
                                     state.counters["baseline_ms"] = ordinary / n;
                                     state.counters["ratio"] = file / ordinary;
                                     state.counters["peak_mib"] = peak_mib(path);
                                     state.counters["baseline_peak_mib"] = peak_mib(baseline);
                                     state.counters["goal"] = goal;
                                 })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

// Makes every file of `files` (each with a name, an extension and a make
// function) in the scratch folder and registers each hostile one against its
// partner named "<name>-baseline".
template <class Files>
void register_against_baselines(const Files& files) {
    const std::filesystem::path folder = cost_folder();
    auto path_of = [&](const auto& file) { return (folder / (file.name + "." + file.extension)).string(); };
    for (const auto& file : files) file.make(path_of(file));
    for (const auto& file : files) {
        if (file.name.ends_with("-baseline")) continue;
        for (const auto& baseline : files) {
            if (baseline.name == file.name + "-baseline") register_cost(file.name, path_of(file), path_of(baseline));
        }
    }
}

}  // namespace trovix::bench
