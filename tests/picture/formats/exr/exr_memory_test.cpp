// Memory that runs out while an OpenEXR file is decoded, on the calling
// thread or a worker, ends the load with an error, never the program. In a
// program of its own, so that no earlier test leaves free heap that the
// decoder's buffers could take without new address space.

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/ImfTiledOutputFile.h>
#include <gtest/gtest.h>

#include "picture/formats/exr/exr_reading.h"
#include "picture/loading.h"

namespace trovix {
namespace {

std::size_t address_space_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A file the test writes, removed when the test ends.
class TemporaryExr {
public:
    TemporaryExr() {
        char name[] = "/tmp/trovix-exr-memory-XXXXXX.exr";
        const int fd = mkstemps(name, 4);
        if (fd >= 0) close(fd);
        path_ = name;
    }
    ~TemporaryExr() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Samples that vary along both axes and across channels, so that the lossy
// and predicting compressions have real work to do.
float sample(int x, int y, int c) { return static_cast<float>((x * 7 + y * 13 + c * 29) % 97) / 64.0f; }

// Every named channel in `type`, written by the library.
void write_channels(const std::string& path, Imf::Compression compression, Imf::PixelType type,
                    const std::vector<std::string>& names, int width, int height, int tile = 0) {
    Imf::Header header(width, height);
    header.compression() = compression;
    for (const std::string& name : names) header.channels().insert(name, Imf::Channel(type));
    const std::size_t bytes = type == Imf::HALF ? 2 : 4;
    std::vector<std::vector<char>> planes;
    Imf::FrameBuffer frame;
    for (std::size_t c = 0; c < names.size(); ++c) {
        planes.emplace_back(std::size_t(width) * height * bytes);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const float value = sample(x, y, static_cast<int>(c));
                char* at = planes.back().data() + (std::size_t(y) * width + x) * bytes;
                if (type == Imf::HALF) {
                    const half h(value);
                    std::memcpy(at, &h, 2);
                } else {
                    std::memcpy(at, &value, 4);
                }
            }
        }
        frame.insert(names[c], Imf::Slice(type, planes.back().data(), bytes, bytes * width));
    }
    if (tile != 0) {
        header.setTileDescription(Imf::TileDescription(tile, tile));
        Imf::TiledOutputFile out(path.c_str(), header);
        out.setFrameBuffer(frame);
        out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
    } else {
        Imf::OutputFile out(path.c_str(), header);
        out.setFrameBuffer(frame);
        out.writePixels(height);
    }
}

// Luminance and chroma, read through the library's RGBA reader.
void write_luminance(const std::string& path, int width, int height) {
    std::vector<Imf::Rgba> pixels(std::size_t(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            pixels[std::size_t(y) * width + x] = Imf::Rgba(sample(x, y, 0), sample(x, y, 1), sample(x, y, 2), 1.0f);
        }
    }
    Imf::RgbaOutputFile out(path.c_str(), width, height, Imf::WRITE_YC, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y,
                            Imf::PIZ_COMPRESSION);
    out.setFrameBuffer(pixels.data(), 1, width);
    out.writePixels(height);
}

std::vector<std::string> many_channels() {
    std::vector<std::string> names = {"A", "B", "G", "R"};
    for (int i = 0; names.size() < 32; ++i) names.push_back("extra" + std::to_string(i));
    return names;
}

// How a load in a child ended: its exit status, or the signal that ended it.
struct Ending {
    bool exited;
    int code;  // the exit status, or the signal
};

Ending in_child(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
    return {false, WIFSIGNALED(status) ? WTERMSIG(status) : -1};
}

// What a load in a child of its own came to.
enum Outcome { decoded = 0, memory_limit = 1, other_kind = 2, setup_failed = 3 };

constexpr const char* file_variable = "TROVIX_EXR_MEMORY_FILE";
constexpr const char* spare_variable = "TROVIX_EXR_MEMORY_SPARE";

// In the child, a fresh run of this test binary: no heap, arena or thread
// stack left over from the test that started it. The pool is sized to two
// threads before the limit and started again, under it, by the first load;
// stacks are unmapped as their threads end (the tunable the parent sets), so
// that the new ones take new address space.
[[noreturn]] void load_as_child(const char* file, const char* spare);

// Every thread's stack asked for from here on is far beyond the address space
// left: no thread can start.
void no_thread_starts() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{1} << 40);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
    const rlim_t limit = address_space_bytes() + (256u << 20);
    rlimit cap{limit, limit};
    setrlimit(RLIMIT_AS, &cap);
}

// In a fresh child where no thread can start, the files (one a line) all
// load, the pool starting none at the first; then, with threads to be had
// again, it starts its threads at a later file.
[[noreturn]] void load_without_threads(const std::string& files) {
    alarm(60);
    no_thread_starts();
    std::size_t from = 0;
    for (std::size_t end; (end = files.find('\n', from)) != std::string::npos; from = end + 1) {
        if (!load_straight_rgba(files.substr(from, end - from))) _exit(other_kind);
        if (exr::library_pool_threads() != 0) _exit(setup_failed + 1);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{1} << 20);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const unsigned cores = std::thread::hardware_concurrency();
    if (exr::library_pool_threads() != (cores > 1 ? static_cast<int>(cores) : 0)) _exit(setup_failed + 2);
    _exit(decoded);
}

[[noreturn]] void load_as_child(const char* file, const char* spare) {
    if (std::strcmp(spare, "no threads") == 0) load_without_threads(file);
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    Imf::setGlobalThreadCount(2);
    malloc_trim(0);
    alarm(60);
    if (std::strcmp(spare, "none") != 0) {
        const rlim_t limit = address_space_bytes() + std::stoull(spare);
        rlimit cap{limit, limit};
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(setup_failed);
    }
    auto picture = load_straight_rgba(file);
    _exit(picture ? decoded : picture.error().kind == LoadErrorKind::memory_limit ? memory_limit : other_kind);
}

// This test again in a child of its own, loading `file` with `spare` bytes
// of address space to spare (or "none" for no limit): its exit status.
int run_child(const std::string& file, const std::string& spare) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        setenv(file_variable, file.c_str(), 1);
        setenv(spare_variable, spare.c_str(), 1);
        setenv("GLIBC_TUNABLES", "glibc.pthread.stack_cache_size=0", 1);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        execl("/proc/self/exe", "exr_memory_test", filter.c_str(), static_cast<char*>(nullptr));
        _exit(setup_failed);
    }
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return status;
}

class ExrMemorySteps : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* file = std::getenv(file_variable)) {
            if (const char* spare = std::getenv(spare_variable)) load_as_child(file, spare);
        }
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "the address sanitizer's shadow memory is beyond any limit on address space";
#endif
    }
};

// Each of the decoder's paths that decodes on worker threads (the C
// library's blocks spread over threads of its own, the C++ library's on its
// pool), loaded in children under address-space limits from the size of the
// child up: memory runs out for the pool's stacks as it starts, for the
// picture, and for the blocks on whichever thread, at one limit or another.
// No load ends the program, and every refusal is a memory limit, never a
// damaged file.
TEST_F(ExrMemorySteps, EveryReaderRunningOutOfMemoryOnItsThreadsIsAMemoryLimit) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> write;
        std::size_t step = 3u << 20, top = 48u << 20;
    };
    const std::vector<std::string> rgb = {"B", "G", "R"};
    const std::vector<Case> cases = {
        {"C reader, ZIP scan lines, float",
         [&](const std::string& p) { write_channels(p, Imf::ZIP_COMPRESSION, Imf::FLOAT, rgb, 512, 256); }},
        {"C reader, two ZIP tiles of 512 x 512, float",
         [&](const std::string& p) { write_channels(p, Imf::ZIP_COMPRESSION, Imf::FLOAT, rgb, 1024, 512, 512); }},
        {"C reader, PIZ tiles, half", [&](const std::string& p) {
             write_channels(p, Imf::PIZ_COMPRESSION, Imf::HALF, {"A", "B", "G", "R"}, 512, 512, 128);
         }},
        // Finer steps: without the decoder's check of the memory its blocks
        // take, the library crashed at some of these, where a small buffer
        // of its own could not be had, and failed as damaged at others.
        {"C++ reader, DWAA, 32 half channels",
         [&](const std::string& p) { write_channels(p, Imf::DWAA_COMPRESSION, Imf::HALF, many_channels(), 512, 512); },
         1u << 20},
        {"C++ reader, B44, float",
         [&](const std::string& p) { write_channels(p, Imf::B44_COMPRESSION, Imf::FLOAT, {"A", "B", "G", "R"}, 256, 256); }},
        {"C++ RGBA reader, luminance and chroma", [&](const std::string& p) { write_luminance(p, 512, 512); }},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        TemporaryExr file;
        c.write(file.path());
        const int unlimited = run_child(file.path(), "none");
        ASSERT_TRUE(WIFEXITED(unlimited) && WEXITSTATUS(unlimited) == decoded) << "does not load: " << unlimited;
        int loaded = 0, refused = 0;
        std::string steps;
        // Steps of a few MiB, each case's offset by a part of one, over the
        // pool's two stacks, the picture and the blocks in hand.
        for (std::size_t spare = i * (1u << 20) / 4; spare <= c.top; spare += c.step) {
            const int status = run_child(file.path(), std::to_string(spare));
            const std::string at = std::to_string(spare >> 10) + " KiB";
            ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status) << " with " << at << " to spare";
            EXPECT_TRUE(WEXITSTATUS(status) == decoded || WEXITSTATUS(status) == memory_limit)
                << "outcome " << WEXITSTATUS(status) << " with " << at << " to spare";
            (WEXITSTATUS(status) == decoded ? loaded : refused) += 1;
            steps += " " + at + (WEXITSTATUS(status) == decoded ? ": decoded" : ": refused");
        }
        EXPECT_GT(loaded, 0) << steps;
        EXPECT_GT(refused, 0) << steps;
    }
}

// No thread can start (every stack asked for is far beyond the address space
// left): the library's pool starts none and the C reader's own threads fail
// as they start, and every file is still decoded, on the calling thread, to
// the same picture. Later, with threads to be had again, the pool has its
// threads back.
TEST_F(ExrMemorySteps, ThreadsThatCannotStartLeaveTheWorkToTheCallingThread) {
    TemporaryExr dwa, zip;
    write_channels(dwa.path(), Imf::DWAA_COMPRESSION, Imf::HALF, many_channels(), 256, 256);
    write_channels(zip.path(), Imf::ZIP_COMPRESSION, Imf::FLOAT, {"B", "G", "R"}, 512, 256);
    const int pool = Imf::globalThreadCount();
    Imf::setGlobalThreadCount(2);
    std::vector<std::vector<std::uint8_t>> expected;
    for (const std::string& path : {dwa.path(), zip.path()}) {
        auto picture = load_straight_rgba(path);
        ASSERT_TRUE(picture.has_value());
        expected.emplace_back(picture->samples.bytes().begin(), picture->samples.bytes().end());
    }
    // 0 when both decode as the parent decoded them, a code for each fault.
    auto same = [&](const std::string& path, std::size_t which) {
        auto picture = load_straight_rgba(path);
        if (!picture) return 10;
        auto bytes = picture->samples.bytes();
        return std::equal(bytes.begin(), bytes.end(), expected[which].begin(), expected[which].end()) ? 0 : 11;
    };
    auto stacks_of = [](std::size_t bytes) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, bytes);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    };
    // A fresh process, its pool never started: the first file finds no
    // thread to be had.
    const int fresh = run_child(dwa.path() + "\n" + zip.path() + "\n", "no threads");
    ASSERT_TRUE(WIFEXITED(fresh)) << "killed by signal " << WTERMSIG(fresh);
    EXPECT_EQ(WEXITSTATUS(fresh), decoded);
    // A forked child has to start its pool's threads again, and starts none.
    Ending ending = in_child([&] {
        no_thread_starts();
        if (const int threads = exr::library_pool_threads(); threads != 0) return 20 + threads;
        if (const int dwa_same = same(dwa.path(), 0); dwa_same != 0) return dwa_same;
        if (const int zip_same = same(zip.path(), 1); zip_same != 0) return zip_same;
        // Threads to be had again: the pool tries again, no sooner than a
        // second after the start that failed.
        stacks_of(std::size_t{1} << 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        if (const int threads = exr::library_pool_threads(); threads != 2) return 40 + threads;
        return same(dwa.path(), 0);
    });
    ASSERT_TRUE(ending.exited) << "killed by signal " << ending.code;
    EXPECT_EQ(ending.code, 0);
    // With its pool running, the C reader's own threads cannot start.
    ending = in_child([&] {
        if (exr::library_pool_threads() != 2) return 30;
        no_thread_starts();
        return same(zip.path(), 1);
    });
    ASSERT_TRUE(ending.exited) << "killed by signal " << ending.code;
    EXPECT_EQ(ending.code, 0);
    Imf::setGlobalThreadCount(pool);
}

}  // namespace
}  // namespace trovix
