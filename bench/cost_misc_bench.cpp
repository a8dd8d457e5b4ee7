// The smaller formats' hostile files (GIF frames past their screen, text
// headers of a gibibyte, run-length streams past the row's end, WebP and DDS
// headers that claim more than the picture), each against the same picture
// done plainly, which follows it in the list.

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "../tests/picture/cost_bombs_misc.h"
#include "cost.h"

namespace {

const bool registered = [] {
    const std::filesystem::path folder = trovix::bench::cost_folder();
    const auto files = trovix::cost_bombs::misc::all();
    for (std::size_t i = 0; i + 1 < files.size(); i += 2) {
        const auto& file = files[i];
        const auto& baseline = files[i + 1];
        const std::string path = (folder / (file.name + "." + file.extension)).string();
        const std::string baseline_path = (folder / (baseline.name + "." + baseline.extension)).string();
        file.make(path);
        baseline.make(baseline_path);
        trovix::bench::register_cost(file.name, path, baseline_path);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
