// TIFF and OpenEXR files whose cost could come from the file rather than the
// picture: over-budget headers in front of 900 MB, refused from the header,
// against the same header claiming 1 × 1; a few kilobytes of CCITT G4 that are
// 16384 × 9000 bilevel pixels against the same picture as 8-bit gray.

#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "testdata/cost_bombs_tiffexr.h"
#include "cost.h"

namespace {

const bool registered = [] {
    const std::filesystem::path folder = trovix::bench::cost_folder();
    std::map<std::string, std::string> paths;
    for (const auto& bomb : trovix::cost_bombs::tiff_exr()) {
        const std::string path = (folder / (std::string(bomb.name) + "." + bomb.extension)).string();
        if (bomb.make(path)) paths[bomb.name] = path;
    }
    const std::pair<const char*, const char*> against[] = {
        {"tiff_over_budget_padded_900mb", "tiff_modest_padded_900mb"},
        {"exr_over_budget_padded_900mb", "exr_modest_padded_900mb"},
        {"tiff_g4_bilevel_16384x9000", "tiff_gray8_deflate_16384x9000"},
    };
    for (const auto& [name, baseline] : against) {
        if (paths.contains(name) && paths.contains(baseline)) {
            trovix::bench::register_cost(name, paths[name], paths[baseline]);
        }
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
