// TIFF files whose layout multiplies the work of their picture (a tile far
// larger than the picture, tiny tiles, a strip per row, samples that are
// never shown, a strip claiming far more bytes than it needs), each against
// the same picture laid out as ordinary encoders write it; a one-pixel
// picture with hundreds of megabytes of private tag data.

#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "testdata/cost_bombs_tiff.h"
#include "cost.h"

namespace {

const bool registered = [] {
    const std::filesystem::path folder = trovix::bench::cost_folder();
    std::map<std::string, std::string> paths;
    const auto files = trovix::cost_bombs::tiff::all();
    for (const auto& file : files) {
        const std::string path = (folder / (file.name + ".tif")).string();
        if (trovix::cost_bombs::tiff::write(path, file)) paths[file.name] = path;
    }
    for (const auto& [name, path] : paths) {
        if (name.ends_with("-baseline") || !paths.contains(name + "-baseline")) continue;
        trovix::bench::register_cost(name, path, paths[name + "-baseline"]);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
