// The heap policy of the window: a large block freed at the end of one frame
// is had again by the next without page faults, and is given back on trim;
// and the idle trim is asked for only after frames that left much free.

#include "shell/memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace trovix::shell {
namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

struct TrimStep {
    enum { frame, trim } what;
    std::size_t free_bytes;
};

struct TrimCase {
    const char* name;
    std::vector<TrimStep> steps;
    bool expect_limit;
};

void PrintTo(const TrimCase& c, std::ostream* out) { *out << c.name; }

class IdleTrimTest : public testing::TestWithParam<TrimCase> {};

TEST_P(IdleTrimTest, WaitsWithALimitOnlyWhileMuchIsFree) {
    IdleTrim idle;
    for (const TrimStep& step : GetParam().steps) {
        if (step.what == TrimStep::frame) idle.frame_drawn(step.free_bytes);
        else idle.trimmed();
    }
    if (GetParam().expect_limit) {
        EXPECT_EQ(idle.wait_limit_ms(), IdleTrim::quiet_ms);
    } else {
        EXPECT_EQ(idle.wait_limit_ms(), std::nullopt);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdleTrimTest,
    testing::Values(TrimCase{"no_frame", {}, false},
                    TrimCase{"picture_freed", {{TrimStep::frame, 192 * mib}}, true},
                    TrimCase{"just_below", {{TrimStep::frame, IdleTrim::worth_trimming - 1}}, false},
                    TrimCase{"exactly_worth", {{TrimStep::frame, IdleTrim::worth_trimming}}, true},
                    TrimCase{"trimmed", {{TrimStep::frame, 192 * mib}, {TrimStep::trim, 0}}, false},
                    TrimCase{"frame_after_trim",
                             {{TrimStep::frame, 192 * mib}, {TrimStep::trim, 0}, {TrimStep::frame, 96 * mib}},
                             true},
                    TrimCase{"latest_frame_decides", {{TrimStep::frame, 192 * mib}, {TrimStep::frame, mib}}, false}),
    [](const testing::TestParamInfo<TrimCase>& info) { return std::string(info.param.name); });

std::size_t mallinfo_arena() { return mallinfo2().arena; }

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A block of a 24 MP picture's order, written all through as a decoder does.
std::uint8_t* touched_block(std::size_t size) {
    auto* block = static_cast<std::uint8_t*>(std::malloc(size));
    if (block != nullptr) std::memset(block, 0x5A, size);
    // Seen from outside, so that the compiler keeps the allocation and the writes.
    asm volatile("" : : "r"(block) : "memory");
    return block;
}

TEST(KeepLargeBlocks, ReusesAFreedBlockWithoutFaultsAndGivesItBackOnTrim) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator has no glibc heap to tune";
#else
    keep_large_blocks();
    constexpr std::size_t size = 64 * mib;
    std::free(touched_block(size));
    // The freed block stays in the heap, counted as free and still resident.
    EXPECT_GE(held_free_bytes(), size);
    const std::size_t resident_kept = resident_bytes();

    // The next frame's block of the same size lands on pages already there:
    // far fewer faults than the 16,384 pages of 4 KiB a fresh one takes.
    const long before = minor_faults();
    std::uint8_t* again = touched_block(size);
    const long faults = minor_faults() - before;
    ASSERT_NE(again, nullptr);
    std::free(again);
    EXPECT_LT(faults, 1024);

    give_back_memory();
    EXPECT_LE(resident_bytes() + size / 2, resident_kept);
#endif
}

// A frame's picture and texture store freed together leave one span; a
// block that lives on, allocated between two frames, must not be carved out
// of it, or the next pair no longer fits there and the heap grows by one more.
TEST(KeepLargeBlocks, ABlockThatLivesOnLeavesRoomForTheNextFrame) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator has no glibc heap to tune";
#else
    keep_large_blocks();
    constexpr std::size_t size = 48 * mib;
    void* picture = std::malloc(size);
    void* store = std::malloc(size);
    // Something allocated during the frame, above the pair, that stays.
    void* above = std::malloc(300 << 10);
    asm volatile("" : : "r"(picture), "r"(store), "r"(above) : "memory");
    std::free(picture);
    std::free(store);
    const std::size_t heap = mallinfo_arena();
    // Between the frames: blocks that live on, of sizes no bin has yet.
    std::vector<void*> kept;
    for (std::size_t bytes : {200u << 10, 1u << 20, 3u << 20}) kept.push_back(std::malloc(bytes));
    picture = std::malloc(size);
    store = std::malloc(size);
    asm volatile("" : : "r"(picture), "r"(store) : "memory");
    EXPECT_EQ(mallinfo_arena(), heap);
    for (void* p : kept) std::free(p);
    std::free(picture);
    std::free(store);
    std::free(above);
#endif
}

}  // namespace
}  // namespace trovix::shell
