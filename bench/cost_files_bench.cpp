// Files whose size, not their picture, could set what loading them costs: a
// tiny picture padded or followed by a gigabyte, a gigabyte of zeros, headers
// over the budget in front of 900 MB; each against a normal file of the same
// format (the same picture where there is one, else 1 × 1).

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "../tests/picture/cost_bombs_files.h"
#include "cost.h"

namespace {

const bool registered = [] {
    const std::filesystem::path folder = trovix::bench::cost_folder();
    const auto files = trovix::cost_bombs::all();
    auto path_of = [&](const trovix::cost_bombs::CostFile& file) {
        return (folder / (file.name + "." + file.extension)).string();
    };
    for (const auto& file : files) file.make(path_of(file));
    for (const auto& file : files) {
        if (file.name.ends_with("-baseline")) continue;
        for (const auto& baseline : files) {
            if (baseline.name == file.name + "-baseline") {
                trovix::bench::register_cost(file.name, path_of(file), path_of(baseline));
            }
        }
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
