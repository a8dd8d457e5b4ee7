// OpenEXR files whose headers ask for far more work or memory than their
// picture (hundreds of channels, 1 × 1 tiles, thousands of parts, a million
// attributes, offset tables and values of hundreds of megabytes), each
// against the same picture done plainly.

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "../tests/picture/cost_bombs_exr.h"
#include "cost.h"

namespace {

const bool registered = [] {
    const std::filesystem::path folder = trovix::bench::cost_folder();
    const auto files = trovix::cost_bombs::exr::all();
    auto path_of = [&](const trovix::cost_bombs::exr::CostFile& file) { return (folder / (file.name + ".exr")).string(); };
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
