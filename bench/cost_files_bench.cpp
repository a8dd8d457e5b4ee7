// Files whose size, not their picture, could set what loading them costs: a
// tiny picture padded or followed by a gigabyte, a gigabyte of zeros, headers
// over the budget in front of 900 MB; each against a normal file of the same
// format (the same picture where there is one, else 1 × 1).

#include <benchmark/benchmark.h>

#include "testdata/cost_bombs_files.h"
#include "cost.h"

namespace {

const bool registered = [] {
    trovix::bench::register_against_baselines(trovix::cost_bombs::all());
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
