// Loads under a low address-space limit, each in a child process: memory
// that cannot be had is a memory_limit load error, never the end of the
// program. The pictures are sparse files (their pixels a hole, read as
// zeros) or run-length coded, so they cost no disk.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testdata/cost_bombs_misc.h"
#include "picture/loading.h"

namespace trovix {
namespace {

namespace fs = std::filesystem;
using cost_bombs::Bytes;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

// Runs `body` in a child whose address space may grow by `headroom` bytes
// past what it has; returns the child's wait status. The child's exit code
// is what `body` returns.
int status_of_child(std::uint64_t headroom, const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        long pages = 0;
        if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + headroom;
        const rlimit address_space{limit, limit};
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &address_space) != 0) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

class MemoryLimit : public ::testing::Test {
protected:
    void SetUp() override {
        if (address_sanitizer) GTEST_SKIP() << "the address sanitizer reserves more address space than any limit";
        folder_ = fs::temp_directory_path() / ("trovix-memory-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    fs::path folder_;
};

// 4096² RGBA in QOI: one pixel, then runs of 62.
Bytes qoi_4096() {
    Bytes out;
    cost_bombs::put_text(out, "qoif");
    cost_bombs::put32be(out, 4096), cost_bombs::put32be(out, 4096);
    out.insert(out.end(), {4, 0, 0xff, 0x12, 0x34, 0x56, 0x78});
    std::uint64_t left = 4096ull * 4096 - 1;
    for (; left >= 62; left -= 62) out.push_back(0xc0 | 61);
    if (left > 0) out.push_back(static_cast<std::uint8_t>(0xc0 | (left - 1)));
    out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0, 1});
    return out;
}

TEST_F(MemoryLimit, LoadsFailWithMemoryLimitAndTheProgramGoesOn) {
    // Layouts of 128 MiB (16-bit RGBA), 48 MiB (RGB) and 64 MiB (RGBA), each
    // with an RGBA copy and the picture of 64 MiB beside.
    const std::vector<std::string> files = {path("big.ff"), path("big.bmp"), path("big.qoi")};
    cost_bombs::write_padded(files[0], cost_bombs::farbfeld(4096, 4096), 16 + 4096ull * 4096 * 8);
    cost_bombs::write_padded(files[1], cost_bombs::bmp(4096, 4096), 54 + 4096ull * 4096 * 3);
    cost_bombs::write_padded(files[2], qoi_4096());
    // Exit codes: 0 all loaded, 1 some failed with memory_limit and none
    // otherwise, 2 a failure of another kind.
    auto load_all = [&] {
        int code = 0;
        for (const std::string& file : files) {
            auto picture = load_image(file);
            if (picture) continue;
            if (picture.error().kind != LoadErrorKind::memory_limit) return 2;
            code = 1;
        }
        return code;
    };
    std::vector<int> codes;
    for (std::uint64_t headroom_mib : {8, 100, 420}) {
        SCOPED_TRACE(headroom_mib);
        const int status = status_of_child(headroom_mib << 20, load_all);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        ASSERT_LE(WEXITSTATUS(status), 1);
        codes.push_back(WEXITSTATUS(status));
    }
    // The lowest limit does refuse, so the path is taken, and the highest
    // lets everything through.
    EXPECT_EQ(codes.front(), 1);
    EXPECT_EQ(codes.back(), 0);
}

TEST_F(MemoryLimit, WebPBitstreamIsReadNoFurtherThanTheDecoderGets) {
    // A lossless header claiming 4096² over a sparse 130 MB chunk: the
    // decoder gives up within its first window, so nothing near the chunk's
    // size is ever held.
    const std::string file = path("claim.webp");
    constexpr std::uint64_t size = 130'000'000;
    cost_bombs::write_padded(file, cost_bombs::misc::webp_lossless_claim(4096, 4096, size), size);
    const int status = status_of_child(std::uint64_t{112} << 20, [&] {
        auto picture = load_image(file);
        return picture ? 0 : static_cast<int>(picture.error().kind) + 10;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(LoadErrorKind::decoding) + 10);
}

}  // namespace
}  // namespace trovix
