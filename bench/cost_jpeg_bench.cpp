// JPEG files whose decode once cost far more than their picture: sequential
// files whose scans are repeated, against the same file without repeats, and
// a small file claiming a side past the dimension limit, against a plain file
// of its scan (a refused file is timed up to its refusal).

#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "testdata/cost_bombs_jpeg.h"
#include "cost.h"

namespace {

const bool registered = [] {
    const std::filesystem::path folder = trovix::bench::cost_folder();
    const auto bombs = trovix::cost_bombs::jpeg_bombs();
    std::map<std::string, std::string> paths;
    for (const auto& bomb : bombs) {
        const std::string path = (folder / (std::string(bomb.name) + ".jpg")).string();
        if (bomb.make(path)) paths[bomb.name] = path;
    }
    for (const auto& bomb : bombs) {
        if (bomb.baseline != nullptr && paths.contains(bomb.name) && paths.contains(bomb.baseline)) {
            trovix::bench::register_cost(bomb.name, paths[bomb.name], paths[bomb.baseline]);
        }
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
