// The OpenEXR decoder's work and memory bounded by the picture: headers that
// ask for far more are refused, and files within what real encoders write
// still decode.

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <gtest/gtest.h>

#include "testdata/cost_bombs_exr.h"
#include "picture/formats/exr/exr_reading.h"
#include "picture/formats/format_test_support.h"
#include "picture/convert.h"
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
// blocks in hand are now chosen to stay within 64 MiB, twice the picture
// and two of the file's blocks beside it.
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
    // Three pictures, 64 MiB and two of the file's blocks of 32 lines.
    const long block_kib = 16384 * 32 * 32 * 2 / 1024;
    EXPECT_LE(grown_kib, 3 * picture_kib + 64 * 1024 + 2 * block_kib);
    Imf::setGlobalThreadCount(pool);
}

// R, G, B and A in a pattern that varies along both axes, and `extra` half
// channels of zeros beside them, as render layers are stored.
void write_layers(const std::string& path, int width, int height, int extra, Imf::Compression compression) {
    Imf::Header header(width, height);
    header.compression() = compression;
    const char* shown[] = {"R", "G", "B", "A"};
    for (const char* name : shown) header.channels().insert(name, Imf::Channel(Imf::HALF));
    for (int i = 0; i < extra; ++i) header.channels().insert("layer" + std::to_string(i), Imf::Channel(Imf::HALF));
    std::vector<half> planes(std::size_t(width) * height * 4);
    Imf::FrameBuffer frame;
    for (std::size_t c = 0; c < 4; ++c) {
        half* plane = planes.data() + c * std::size_t(width) * height;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                plane[std::size_t(y) * width + x] = half(float((x * 7 + y * 13 + int(c) * 29) % 97) / 80.0f);
            }
        }
        frame.insert(shown[c], Imf::Slice(Imf::HALF, reinterpret_cast<char*>(plane), 2, 2 * std::size_t(width)));
    }
    Imf::OutputFile out(path.c_str(), header);
    out.setFrameBuffer(frame);
    out.writePixels(height);
}

// What OpenEXR's own reader makes of the file's R, G, B and A, brought to
// 8 bits by the loader's rule for float samples.
std::vector<std::uint8_t> library_rgba(const std::string& path) {
    Imf::InputFile in(path.c_str());
    const Imath::Box2i window = in.header().dataWindow();
    const int width = window.max.x - window.min.x + 1, height = window.max.y - window.min.y + 1;
    std::vector<float> samples(std::size_t(width) * height * 4);
    Imf::FrameBuffer frame;
    const char* shown[] = {"R", "G", "B", "A"};
    for (std::size_t c = 0; c < 4; ++c) {
        frame.insert(shown[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(samples.data() + c), 16, 16 * std::size_t(width)));
    }
    in.setFrameBuffer(frame);
    in.readPixels(window.min.y, window.max.y);
    std::vector<std::uint8_t> rgba(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) rgba[i] = sample_float_to_8(samples[i]);
    return rgba;
}

// Files whose one block takes more memory than the picture and 64 MiB: an
// AOV render of R, G, B, A and 64 half layers in DWAB's blocks of 256 lines,
// and a strip 16 lines high in ZIP's blocks of 16 with 124 layers. Each is
// read a block at a time, with no memory pressure, to the pixels OpenEXR's
// own reader gives.
TEST(ExrBounds, AFileOfBlocksLargerThanItsPictureDecodesABlockAtATime) {
    struct Case {
        const char* name;
        int width, height, extra;
        Imf::Compression compression;
    } cases[] = {
        {"DWAB, 68 channels, 1280 x 256", 1280, 256, 64, Imf::DWAB_COMPRESSION},
        {"ZIP, 128 channels, 16384 x 16", 16384, 16, 124, Imf::ZIP_COMPRESSION},
    };
    for (const Case& c : cases) {
        TemporaryPath file;
        write_layers(file.path(), c.width, c.height, c.extra, c.compression);
        auto decoded = load_straight_rgba(file.path());
        EXPECT_TRUE(decoded) << c.name << ": " << decoded.error().message;
        if (decoded) {
            EXPECT_TRUE(std::ranges::equal(decoded->samples.bytes(), library_rgba(file.path()))) << c.name;
        }
    }
}

}  // namespace
}  // namespace trovix
