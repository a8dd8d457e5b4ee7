// What a screen reader costs the frames: the screen's account of what it drew
// and its hand-over to the accessibility bridge (a copy and a comparison),
// against an empty frame (no folder chosen) without them. Frames with and
// without alternate within each timed iteration, so that the ratio holds on a
// machine whose load changes during the run. The bridge has no bus here, so
// only the frame loop's share is measured, which is all that the frames pay:
// the bus is served on the bridge's own thread.

#include <cstdint>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "bare.h"
#include "headless_screen.h"
#include "shell/accessibility.h"

namespace {

using namespace trovix;
using namespace trovix::bench;

// The empty source and destination folders of the richest screen without a
// picture: the rows with their paths and the count.
void snapshot_against_empty_frame(benchmark::State& state, bool folders) {
    static HeadlessScreen screen(ImVec2(500, 500));
    const std::filesystem::path base = std::filesystem::temp_directory_path() / "trovix-accessible-bench";
    std::filesystem::create_directories(base / "source");
    std::filesystem::create_directories(base / "a-destination-folder-with-a-longer-name");
    MyApp empty;
    MyApp app;
    if (folders) {
        app.source_folder = (base / "source").string();
        app.destination_folder = (base / "a-destination-folder-with-a-longer-name").string();
    }
    shell::AccessibilityBridge bridge("Trovix Mk 3!", [](FolderButton) {});
    AccessibleTree tree;
    const shell::WindowFacts facts;
    double empty_total = 0, told_total = 0, plain_total = 0;
    for (auto _ : state) {
        double start = cpu_seconds();
        screen.frame(empty);
        empty_total += cpu_seconds() - start;

        start = cpu_seconds();
        screen.frame(app);
        plain_total += cpu_seconds() - start;

        start = cpu_seconds();
        screen.frame(app, &tree);
        bridge.publish(tree.items(), facts);
        const double told = cpu_seconds() - start;
        told_total += told;
        state.SetIterationTime(told);
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["empty_frame_us"] = empty_total / runs * 1e6;
    state.counters["snapshot_us"] = (told_total - plain_total) / runs * 1e6;
    state.counters["snapshot_percent_of_empty_frame"] = (told_total - plain_total) / empty_total * 100.0;
    std::filesystem::remove_all(base);
}

}  // namespace

BENCHMARK_CAPTURE(snapshot_against_empty_frame, start, false)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK_CAPTURE(snapshot_against_empty_frame, folders_chosen, true)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

BENCHMARK_MAIN();
