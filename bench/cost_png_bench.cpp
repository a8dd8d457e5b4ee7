// PNG files whose cost comes from chunks the picture does not need (ten
// 40 MB text chunks, a colour profile or compressed text larger than a tiny
// picture) or from wide gray samples (16384² at 8 and 16 bits); each against
// the same picture without the chunks, or at fewer bits.

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "../tests/picture/cost_bombs_png.h"
#include "cost.h"

namespace {

const bool registered = [] {
    const std::filesystem::path folder = trovix::bench::cost_folder();
    const auto files = trovix::cost_bombs::png_chunks::all();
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
