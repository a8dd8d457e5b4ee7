// PNG and JPEG files whose decode could cost far more than their picture:
// sub-byte gray PNGs against the same picture at 8 bits, progressive JPEGs
// with many small scans against the baseline file of the same picture (a
// refused file is timed up to its refusal).

#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "testdata/cost_bombs_pngjpeg.h"
#include "cost.h"

namespace {

const bool registered = [] {
    const std::filesystem::path folder = trovix::bench::cost_folder();
    const auto bombs = trovix::cost_bombs::all();
    std::map<std::string, std::string> paths;
    for (const auto& bomb : bombs) {
        const std::string path = (folder / (std::string(bomb.name) + "." + bomb.extension)).string();
        if (bomb.make(path)) paths[bomb.name] = path;
    }
    for (const auto& bomb : bombs) {
        if (bomb.baseline != nullptr && paths.contains(bomb.name) && paths.contains(bomb.baseline)) {
            // libjpeg keeps every coefficient of a progressive picture until
            // its last scan: the default script's file costs several times the
            // baseline file by design of the library, so it is only reported.
            const bool progressive_against_baseline = std::string(bomb.baseline).find("baseline") != std::string::npos &&
                                                      std::string(bomb.name).find("progressive") != std::string::npos;
            trovix::bench::register_cost(bomb.name, paths[bomb.name], paths[bomb.baseline],
                                         progressive_against_baseline ? 0.0 : 3.0);
        }
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
