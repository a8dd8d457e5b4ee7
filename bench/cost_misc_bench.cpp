// The smaller formats' hostile files (GIF frames past their screen, text
// headers of a gibibyte, run-length streams past the row's end, WebP and DDS
// headers that claim more than the picture), each against the same picture
// done plainly, which follows it in the list.


#include <benchmark/benchmark.h>

#include "testdata/cost_bombs_misc.h"
#include "cost.h"

namespace {

const bool registered = [] {
    trovix::bench::register_against_baselines(trovix::cost_bombs::misc::all());
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
