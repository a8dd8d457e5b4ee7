// PNG files whose cost comes from chunks the picture does not need (ten
// 40 MB text chunks, a colour profile or compressed text larger than a tiny
// picture) or from wide gray samples (16384² at 8 and 16 bits); each against
// the same picture without the chunks, or at fewer bits.


#include <benchmark/benchmark.h>

#include "testdata/cost_bombs_png.h"
#include "cost.h"

namespace {

const bool registered = [] {
    trovix::bench::register_against_baselines(trovix::cost_bombs::png_chunks::all());
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
