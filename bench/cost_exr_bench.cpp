// OpenEXR files whose headers ask for far more work or memory than their
// picture (hundreds of channels, 1 × 1 tiles, thousands of parts, a million
// attributes, offset tables and values of hundreds of megabytes), each
// against the same picture done plainly.

#include <benchmark/benchmark.h>

#include "testdata/cost_bombs_exr.h"
#include "cost.h"

namespace {

const bool registered = [] {
    trovix::bench::register_against_baselines(trovix::cost_bombs::exr::all());
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
