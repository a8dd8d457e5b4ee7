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

// The files come in pairs, each hostile file before its baseline.
const bool registered = [] {
    const std::filesystem::path folder = trovix::bench::cost_folder();
    const auto files = trovix::cost_bombs::png_chunks::all();
    for (std::size_t i = 0; i + 1 < files.size(); i += 2) {
        const auto& file = files[i];
        const auto& baseline = files[i + 1];
        const std::string path = (folder / (file.name + ".png")).string();
        const std::string baseline_path = (folder / (baseline.name + ".png")).string();
        file.make(path);
        baseline.make(baseline_path);
        trovix::bench::register_cost(file.name, path, baseline_path);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
