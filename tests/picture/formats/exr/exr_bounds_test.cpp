// The OpenEXR decoder's work and memory bounded by the picture: headers that
// ask for far more are refused, and files within what real encoders write
// still decode.

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <gtest/gtest.h>

#include "testdata/cost_bombs_exr.h"
#include "picture/formats/exr/exr_reading.h"
#include "picture/formats/format_test_support.h"
#include "picture/loading.h"

namespace trovix {
namespace {

using cost_bombs::exr::Part;
using testing::decode_bytes;
using testing::read_bytes;

class TemporaryPath {
public:
    TemporaryPath() {
        const int fd = mkstemps(path_, 4);
        EXPECT_GE(fd, 0);
        close(fd);
    }
    ~TemporaryPath() { unlink(path_); }
    std::string path() const { return path_; }

private:
    char path_[40] = "/tmp/trovix-exr-bounds-XXXXXX.exr";
};

// RGB and `extra` more channels of `type`, 8 × 8, ZIP, by the library's writer.
void write_channels(const std::string& path, int extra, Imf::PixelType type) {
    Imf::Header header(8, 8);
    header.compression() = Imf::ZIP_COMPRESSION;
    for (const char* name : {"R", "G", "B"}) header.channels().insert(name, Imf::Channel(Imf::HALF));
    for (int i = 0; i < extra; ++i) header.channels().insert("extra" + std::to_string(i), Imf::Channel(type));
    Imf::OutputFile out(path.c_str(), header);
    out.setFrameBuffer(Imf::FrameBuffer());
    out.writePixels(8);
}

// Each hostile header beside a file just within what real files hold, which
// must still decode.
TEST(ExrBounds, HeadersAskingForWorkBeyondThePictureAreRefused) {
    using cost_bombs::exr::write;
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
        bool decodes;
    } cases[] = {
        {"RGB and 126 half channels", [](const std::string& p) { write_channels(p, 126, Imf::HALF); }, false},
        {"RGB and 125 half channels", [](const std::string& p) { write_channels(p, 125, Imf::HALF); }, true},
        {"RGB and 13 float channels", [](const std::string& p) { write_channels(p, 13, Imf::FLOAT); }, true},
        {"RGB and 62 float channels", [](const std::string& p) { write_channels(p, 62, Imf::FLOAT); }, true},
        {"200 x 200 in 1 x 1 tiles", [](const std::string& p) { write(p, {Part{200, 200, {"B", "G", "R"}, 1}}); },
         false},
        {"200 x 200 in 8 x 8 tiles", [](const std::string& p) { write(p, {Part{200, 200, {"B", "G", "R"}, 8}}); },
         true},
        {"1 x 16384 a line a block", [](const std::string& p) { write(p, {Part{1, 16384}}); }, true},
        {"300 parts", [](const std::string& p) { write(p, std::vector<Part>(300)); }, false},
        {"8 parts", [](const std::string& p) { write(p, std::vector<Part>(8)); }, true},
        {"20000 attributes", [](const std::string& p) { write(p, {Part{1, 1, {"B", "G", "R"}, 0, 20000}}); }, false},
        {"1000 attributes", [](const std::string& p) { write(p, {Part{1, 1, {"B", "G", "R"}, 0, 1000}}); }, true},
        {"a 17 MB comment", [](const std::string& p) { write(p, {Part{1, 1, {"B", "G", "R"}, 0, 0, 17 << 20}}); },
         false},
        {"a 1 MB comment", [](const std::string& p) { write(p, {Part{1, 1, {"B", "G", "R"}, 0, 0, 1 << 20}}); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryPath file;
        c.make(file.path());
        auto decoded = decode_bytes("exr", read_bytes(file.path()));
        EXPECT_EQ(decoded.has_value(), c.decodes) << (decoded ? "" : decoded.error().message);
    }
}

// A header claiming 6000 × 6000 in 1 × 1 tiles before a 400 MB hole, where
// its offset table would be: refused from the header, before any of the
// table's 288 MB is read or held. Measured in a child, whose peak resident
// size no earlier test has raised.
TEST(ExrBounds, AnOffsetTableBeyondThePictureIsNotRead) {
    TemporaryPath file;
    cost_bombs::exr::write_claim(file.path(), 6000, 6000, 400'000'000);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        auto picture = load_straight_rgba(file.path());
        getrusage(RUSAGE_SELF, &after);
        const long grown_kib = !picture && picture.error().kind == LoadErrorKind::decoding
                                   ? after.ru_maxrss - before.ru_maxrss
                                   : -1;
        (void)!write(ends[1], &grown_kib, sizeof grown_kib);
        _exit(0);
    }
    close(ends[1]);
    long grown_kib = -1;
    EXPECT_EQ(read(ends[0], &grown_kib, sizeof grown_kib), static_cast<ssize_t>(sizeof grown_kib));
    close(ends[0]);
    waitpid(child, nullptr, 0);
    EXPECT_GE(grown_kib, 0) << "not refused as damaged";
    EXPECT_LT(grown_kib, 64 * 1024);
}

// How far one load in a child raises its peak resident size, in KiB; -1
// when the load fails.
long load_growth_kib(const std::string& path) {
    int ends[2];
    if (pipe(ends) != 0) return -2;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return -2;
    if (child == 0) {
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        auto picture = load_straight_rgba(path);
        getrusage(RUSAGE_SELF, &after);
        const long grown_kib = picture ? after.ru_maxrss - before.ru_maxrss : -1;
        (void)!write(ends[1], &grown_kib, sizeof grown_kib);
        _exit(0);
    }
    close(ends[1]);
    long grown_kib = -2;
    if (read(ends[0], &grown_kib, sizeof grown_kib) != static_cast<ssize_t>(sizeof grown_kib)) grown_kib = -2;
    close(ends[0]);
    waitpid(child, nullptr, 0);
    return grown_kib;
}

// Render layers in a wide picture a few blocks high: each block of all the
// channels is larger than the picture shown. With the library's pool of two
// threads the C++ reader held four DWAA blocks of 32 MiB and their
// decompressors' planes, about 280 MiB beside a picture of 24 MiB; the
// blocks in hand are now chosen to stay within 64 MiB and twice the picture
// beside it.
TEST(ExrBounds, ManyChannelsTakeFewerThreadsNotMoreMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own memory hides the decoder's";
#endif
    // The decoder's own pool, whose tasks a forked child runs itself (the
    // library's would leave the writer waiting for threads the child lacks).
    exr::library_pool_threads();
    const int pool = Imf::globalThreadCount();
    Imf::setGlobalThreadCount(2);
    TemporaryPath layers;
    // Written in a child, so that no heap the writer leaves behind is
    // reused by the load and hides its memory.
    std::fflush(nullptr);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        cost_bombs::exr::write_channels(layers.path(), 16384, 128, 29, Imf::DWAA_COMPRESSION);
        _exit(0);
    }
    waitpid(writer, nullptr, 0);
    const long picture_kib = 16384 * 128 * 12 / 1024;
    const long grown_kib = load_growth_kib(layers.path());
    EXPECT_GE(grown_kib, picture_kib) << "not decoded";
    EXPECT_LE(grown_kib, 3 * picture_kib + 64 * 1024);
    Imf::setGlobalThreadCount(pool);
}

// A picture too short for even one block of its channels within that memory
// is refused as a memory limit, from its header: 16 lines of ZIP in RGB and
// 125 half channels take 64 MiB a block, beside a picture of 3 MiB.
TEST(ExrBounds, APictureShorterThanOneBlocksMemoryIsAMemoryLimit) {
    TemporaryPath strip;
    cost_bombs::exr::write_channels(strip.path(), 16384, 16, 125, Imf::ZIP_COMPRESSION);
    auto refused = decode_bytes("exr", read_bytes(strip.path()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, LoadErrorKind::memory_limit) << refused.error().message;
}

}  // namespace
}  // namespace trovix
