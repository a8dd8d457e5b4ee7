// Every format's largest path loaded under address-space limits that run out
// at many places inside the decode: from a little above what the process
// holds up to past what the decode takes, coarse steps over the whole and
// fine ones over its first allocations. Whatever runs out, on whichever
// thread, the load ends as a picture or as a memory_limit error: never a
// signal, never an abort, never a failure of another kind (which would call
// a good file damaged because memory was short).
//
// Each load runs in a fresh run of this test binary (forked, then executed
// again), so that its heap holds nothing freed by earlier loads or by the
// making of the files, and the same limit falls at the same place each time.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfTiledOutputFile.h>
#include <Imath/half.h>
#include <gtest/gtest.h>
#include <webp/encode.h>

#include "picture/loading.h"
#include "testdata/cost_bombs_files.h"
#include "testdata/cost_bombs_jpeg.h"
#include "testdata/cost_bombs_misc.h"
#include "testdata/cost_bombs_png.h"
#include "testdata/cost_bombs_tiff.h"
#include "testdata/png_encode.h"

namespace trovix {
namespace {

namespace fs = std::filesystem;
using cost_bombs::Bytes;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// Set in the executed child: the file to load and the bytes of address space
// it may take past what it holds ("none" for no limit, to measure).
constexpr const char* file_variable = "TROVIX_ADDRESS_SPACE_FILE";
constexpr const char* spare_variable = "TROVIX_ADDRESS_SPACE_SPARE";
// The child reports on this descriptor, its stderr on the same pipe.
constexpr int report_fd = 3;

enum ChildExit { decoded = 0, memory_limit = 1, setup_failed = 100, other_kind = 10 /* + the kind */ };

std::uint64_t status_field_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::size_t length = std::strlen(field);
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, length, field) == 0) return std::stoull(line.substr(length + 1));
    }
    return 0;
}

void report(const std::string& text) {
    const std::string line = text + "\n";
    [[maybe_unused]] const ssize_t written = ::write(report_fd, line.data(), line.size());
}

// The child's side: the limit, one load, an exit code. Ends the process.
[[noreturn]] void load_as_child(const char* file, const char* spare) {
    // One heap for every thread, grown by no more than each allocation asks,
    // and each larger block mapped on its own: a limit cuts in at the same
    // allocation in every run, small ones included. A load that never ends
    // is a fault too: the alarm's signal reports it.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_TOP_PAD, 0);
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    malloc_trim(0);
    ::alarm(60);
    const std::uint64_t start = status_field_kib("VmSize:") << 10;
    if (std::strcmp(spare, "none") != 0) {
        const rlim_t limit = start + std::stoull(spare);
        const rlimit address_space{limit, limit};
        if (start == 0 || ::setrlimit(RLIMIT_AS, &address_space) != 0) ::_exit(setup_failed);
    }
    auto picture = load_image(file);
    if (picture) {
        // What the decode took at most, for the parent to place its steps.
        char line[64];
        const int n = std::snprintf(line, sizeof line, "peak %llu\n",
                                    static_cast<unsigned long long>((status_field_kib("VmPeak:") << 10) - start));
        [[maybe_unused]] const ssize_t written = ::write(report_fd, line, static_cast<std::size_t>(n));
        ::_exit(decoded);
    }
    // Formatting the message may itself run out: the exit code alone stands.
    try {
        report(std::string(kind_name(picture.error().kind)) + ": " + picture.error().message);
    } catch (...) {
    }
    ::_exit(picture.error().kind == LoadErrorKind::memory_limit ? memory_limit
                                                                 : other_kind + static_cast<int>(picture.error().kind));
}

struct Run {
    int status = 0;
    std::string output;  // the report and whatever the child wrote to stderr
};

// This test again in a child of its own, loading `file` with `spare` bytes
// of address space to spare, or none ("none").
Run run_child(const std::string& file, const std::string& spare) {
    const std::string filter =
        std::string("--gtest_filter=") + ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
        "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {-1, "no pipe"};
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv(file_variable, file.c_str(), 1);
        ::setenv(spare_variable, spare.c_str(), 1);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDOUT_FILENO);
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::dup2(pipe_fds[1], report_fd);
        ::execl("/proc/self/exe", "address_space_test", filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(setup_failed);
    }
    ::close(pipe_fds[1]);
    Run run;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    if (child < 0 || ::waitpid(child, &run.status, 0) != child) run.status = -1;
    return run;
}

// A format's largest path: a file name (its extension choosing the decoder)
// and how to write it.
struct Case {
    std::string name;
    std::function<void(const std::string& path)> write;
};

void write_bytes(const std::string& path, const Bytes& bytes) { cost_bombs::write_padded(path, bytes); }

// The outcomes of one file over every step, and the table that shows them.
struct Tally {
    int decoded = 0, memory_limit = 0, other = 0, signalled = 0;
    std::uint64_t need = 0;             // the address space the decode took with no limit
    std::uint64_t deepest_refusal = 0;  // the most to spare at which memory_limit came back
    std::vector<std::string> rows;  // one a step: spare, outcome
    std::vector<std::string> faults;
};

std::string mib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(bytes) / (1 << 20));
    return text;
}

// What the child said (its report, and anything a library wrote to stderr),
// on one line.
std::string one_line(const std::string& text) {
    std::string line = text.size() > 400 ? text.substr(0, 400) + "..." : text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    for (char& c : line) c = c == '\n' ? '|' : c;
    return line;
}

// The limits for a decode that takes `need` bytes of address space at most:
// fine steps over its first allocations (bookkeeping, the codecs' own state)
// and over its last (what comes after the picture's buffer: a stream's
// window, a conversion), coarse ones over the whole (the picture, blocks and
// bands, threads' stacks), and one well past it.
std::vector<std::uint64_t> steps_for(std::uint64_t need) {
    std::vector<std::uint64_t> steps = {0, need + need / 4 + (4 << 20)};
    for (std::uint64_t fine = 40 << 10; fine < need / 8; fine = fine * 2 + (4 << 10)) {
        steps.push_back(fine);
        steps.push_back(need - fine / 2);
    }
    constexpr int coarse = 12;
    for (int k = 1; k <= coarse; ++k) steps.push_back(need * static_cast<std::uint64_t>(k) / coarse / 4096 * 4096 + 3 * 4096);
    std::sort(steps.begin(), steps.end());
    steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
    return steps;
}

Tally load_in_steps(const std::string& path) {
    Tally tally;
    const Run measure = run_child(path, "none");
    const std::size_t peak_at = measure.output.find("peak ");
    if (!WIFEXITED(measure.status) || WEXITSTATUS(measure.status) != decoded || peak_at == std::string::npos) {
        tally.faults.push_back("does not load without a limit: " + one_line(measure.output));
        return tally;
    }
    tally.need = std::stoull(measure.output.substr(peak_at + 5));
    for (const std::uint64_t spare : steps_for(tally.need)) {
        const Run run = run_child(path, std::to_string(spare));
        std::string outcome;
        if (WIFSIGNALED(run.status)) {
            ++tally.signalled;
            outcome = std::string("signal ") + strsignal(WTERMSIG(run.status));
        } else if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) == setup_failed) {
            ++tally.other;
            outcome = "child not run";
        } else if (WEXITSTATUS(run.status) == decoded) {
            ++tally.decoded;
            outcome = "decoded";
        } else if (WEXITSTATUS(run.status) == memory_limit) {
            ++tally.memory_limit;
            tally.deepest_refusal = spare;
            outcome = "memory_limit";
        } else {
            ++tally.other;
            outcome = "other kind";
        }
        if (outcome != "decoded" && outcome != "memory_limit") {
            outcome += ": " + one_line(run.output);
            tally.faults.push_back(mib(spare) + " to spare: " + outcome);
        }
        tally.rows.push_back(mib(spare) + "  " + outcome);
    }
    return tally;
}

class AddressSpace : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* file = std::getenv(file_variable)) {
            if (const char* spare = std::getenv(spare_variable)) load_as_child(file, spare);
        }
        if (sanitized) GTEST_SKIP() << "the sanitizer's shadow memory is beyond any limit on address space";
        folder_ = fs::temp_directory_path() / ("trovix-address-space-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ignored;
        if (!folder_.empty()) fs::remove_all(folder_, ignored);
    }

    // Writes every case's file, then loads each under every step. Per file:
    // no signal, no failure of another kind, and the limits fall inside the
    // decode (refused past its first quarter, and decoded).
    void expect_every_outcome_a_picture_or_memory_limit(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            const std::string path = (folder_ / c.name).string();
            c.write(path);
            const Tally tally = load_in_steps(path);
            std::printf("[ address space ] %-31s decoded %2d, memory_limit %2d, other kind %d, signals %d; "
                        "refused up to %s of %s\n",
                        c.name.c_str(), tally.decoded, tally.memory_limit, tally.other, tally.signalled,
                        mib(tally.deepest_refusal).c_str(), mib(tally.need).c_str());
            std::ostringstream table;
            for (const std::string& row : tally.rows) table << "\n    " << row;
            for (const std::string& fault : tally.faults) ADD_FAILURE() << c.name << ": " << fault;
            EXPECT_EQ(tally.signalled, 0) << c.name << table.str();
            EXPECT_EQ(tally.other, 0) << c.name << table.str();
            // Past the start: the picture's buffer, at least, was refused.
            EXPECT_GT(tally.deepest_refusal, tally.need / 4) << c.name << ": no limit fell inside the decode" << table.str();
            EXPECT_GT(tally.decoded, 0) << c.name << ": no limit let the decode through" << table.str();
        }
    }

    fs::path folder_;
};

// ---- Files ----

cost_bombs::JpegLayout jpeg_layout(std::uint32_t width, std::uint32_t height, int restart_rows) {
    cost_bombs::JpegLayout layout;
    layout.width = width, layout.height = height, layout.restart_rows = restart_rows;
    return layout;
}

// R, G, B (and `extra` channels more) of `type`, a pattern repeated on every
// line (a stride of 0 between lines), so no buffer of the picture's size.
void write_exr(const std::string& path, int width, int height, Imf::Compression compression, Imf::PixelType type,
               int extra, int tile) {
    Imf::Header header(width, height);
    header.compression() = compression;
    std::vector<std::string> names = {"R", "G", "B"};
    for (int i = 0; i < extra; ++i) names.push_back("extra" + std::to_string(i));
    for (const std::string& name : names) header.channels().insert(name, Imf::Channel(type));
    const std::size_t sample = type == Imf::HALF ? 2 : 4;
    std::vector<std::vector<char>> lines;
    Imf::FrameBuffer frame;
    for (std::size_t c = 0; c < names.size(); ++c) {
        std::vector<char> line(static_cast<std::size_t>(width) * sample);
        for (int x = 0; x < width; ++x) {
            const float value = static_cast<float>((x * (c + 3)) % 251) / 251.0f;
            if (type == Imf::HALF) {
                const half h(value);
                std::memcpy(&line[x * sample], &h, sample);
            } else {
                std::memcpy(&line[x * sample], &value, sample);
            }
        }
        lines.push_back(std::move(line));
        frame.insert(names[c], Imf::Slice(type, lines.back().data(), sample, 0));
    }
    if (tile == 0) {
        Imf::OutputFile out(path.c_str(), header);
        out.setFrameBuffer(frame);
        out.writePixels(height);
    } else {
        header.setTileDescription(Imf::TileDescription(tile, tile));
        Imf::TiledOutputFile out(path.c_str(), header);
        out.setFrameBuffer(frame);
        out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
    }
}

// A picture of gradients and edges with an alpha ramp, RGBA.
Bytes rgba_pattern(std::uint32_t width, std::uint32_t height) {
    Bytes pixels(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &pixels[(std::size_t{y} * width + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 255 / width);
            p[1] = static_cast<std::uint8_t>(y * 255 / height);
            p[2] = static_cast<std::uint8_t>(((x / 23 + y / 17) % 5) * 50);
            p[3] = static_cast<std::uint8_t>(128 + (x + y) % 128);
        }
    }
    return pixels;
}

Bytes webp(std::uint32_t width, std::uint32_t height, bool lossless) {
    const Bytes pixels = rgba_pattern(width, height);
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = lossless ? 1 : 0;
    config.method = 0;  // the fastest: the file's size is no matter here
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.use_argb = lossless ? 1 : 0;
    picture.width = static_cast<int>(width), picture.height = static_cast<int>(height);
    WebPPictureImportRGBA(&picture, pixels.data(), static_cast<int>(width * 4));
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    const bool encoded = WebPEncode(&config, &picture) != 0;
    Bytes out = encoded ? Bytes(writer.mem, writer.mem + writer.size) : Bytes();
    WebPMemoryWriterClear(&writer);
    WebPPictureFree(&picture);
    return out;
}

Bytes interlaced_png(std::uint32_t width, std::uint32_t height) {
    spng_ihdr ihdr{};
    ihdr.width = width, ihdr.height = height;
    ihdr.bit_depth = 8, ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, ihdr.interlace_method = 1;
    return testing::encode_png(ihdr, rgba_pattern(width, height));
}

// width × height RGBA in QOI: one pixel, then runs of 62.
Bytes qoi_runs(std::uint32_t width, std::uint32_t height) {
    Bytes out;
    cost_bombs::put_text(out, "qoif");
    cost_bombs::put32be(out, width), cost_bombs::put32be(out, height);
    out.insert(out.end(), {4, 0, 0xff, 0x12, 0x34, 0x56, 0x78});
    std::uint64_t left = std::uint64_t{width} * height - 1;
    for (; left >= 62; left -= 62) out.push_back(0xc0 | 61);
    if (left > 0) out.push_back(static_cast<std::uint8_t>(0xc0 | (left - 1)));
    out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0, 1});
    return out;
}

// ---- Tests ----

// Split in two (no restart intervals) and in bands (a restart every MCU
// row), each on worker threads that may not start or may run out.
TEST_F(AddressSpace, Jpeg) {
    expect_every_outcome_a_picture_or_memory_limit({
        {"split-2000x1500.jpg",
         [](const std::string& p) { write_bytes(p, cost_bombs::encode_jpeg(jpeg_layout(2000, 1500, 0))); }},
        {"bands-4000x3000.jpg",
         [](const std::string& p) { write_bytes(p, cost_bombs::encode_jpeg(jpeg_layout(4000, 3000, 1))); }},
    });
}

// The C reader with its worker threads (ZIP lines, ZIP tiles) and the C++
// reader (DWAA of 32 channels, B44 of 32-bit channels) with the library's pool.
TEST_F(AddressSpace, Exr) {
    expect_every_outcome_a_picture_or_memory_limit({
        {"zip-lines-1024x1024.exr",
         [](const std::string& p) { write_exr(p, 1024, 1024, Imf::ZIP_COMPRESSION, Imf::HALF, 0, 0); }},
        {"zip-tiles-1024x1024.exr",
         [](const std::string& p) { write_exr(p, 1024, 1024, Imf::ZIP_COMPRESSION, Imf::FLOAT, 0, 128); }},
        {"dwaa-32-channels-1024x1024.exr",
         [](const std::string& p) { write_exr(p, 1024, 1024, Imf::DWAA_COMPRESSION, Imf::HALF, 29, 0); }},
        {"b44-float-1024x1024.exr",
         [](const std::string& p) { write_exr(p, 1024, 1024, Imf::B44_COMPRESSION, Imf::FLOAT, 0, 0); }},
    });
}

// Inflated in one call (libdeflate), and streamed through zlib: 16-bit RGB
// and interlaced.
TEST_F(AddressSpace, Png) {
    namespace png = cost_bombs::png_chunks;
    expect_every_outcome_a_picture_or_memory_limit({
        {"one-call-rgb8-1024x1024.png", [](const std::string& p) { write_bytes(p, png::picture(1024, 1024, 2, 8)); }},
        {"stream-rgb16-1024x1024.png", [](const std::string& p) { write_bytes(p, png::picture(1024, 1024, 2, 16)); }},
        {"stream-interlaced-1024x1024.png", [](const std::string& p) { write_bytes(p, interlaced_png(1024, 1024)); }},
    });
}

// The libraries' own allocations: libtiff, libwebp, giflib.
TEST_F(AddressSpace, TiffWebPGif) {
    namespace tiff = cost_bombs::tiff;
    expect_every_outcome_a_picture_or_memory_limit({
        {"strips-rgb8-1024x1024.tif",
         [](const std::string& p) {
             tiff::Layout l;
             l.width = 1024, l.height = 1024, l.samples = 3, l.photometric = PHOTOMETRIC_RGB, l.rows_per_strip = 64;
             ASSERT_TRUE(tiff::write(p, l));
         }},
        {"tiles-rgba16-1024x1024.tif",
         [](const std::string& p) {
             tiff::Layout l;
             l.width = 1024, l.height = 1024, l.samples = 4, l.bits = 16, l.photometric = PHOTOMETRIC_RGB;
             l.tile_width = l.tile_height = 256, l.first_extra = EXTRASAMPLE_UNASSALPHA;
             ASSERT_TRUE(tiff::write(p, l));
         }},
        // Through libtiff's RGBA reader, libjpeg inside libtiff.
        {"jpeg-ycbcr-1024x1024.tif",
         [](const std::string& p) {
             tiff::Layout l;
             l.width = 1024, l.height = 1024, l.samples = 3, l.photometric = PHOTOMETRIC_YCBCR;
             l.compression = COMPRESSION_JPEG, l.rows_per_strip = 64;
             ASSERT_TRUE(tiff::write(p, l));
         }},
        {"lossy-alpha-1024x1024.webp", [](const std::string& p) { write_bytes(p, webp(1024, 1024, false)); }},
        {"lossless-1024x1024.webp", [](const std::string& p) { write_bytes(p, webp(1024, 1024, true)); }},
        {"frame-1024x1024.gif",
         [](const std::string& p) {
             write_bytes(p, cost_bombs::misc::gif_with_frame(1024, 1024, 1024, 1024,
                                                             cost_bombs::misc::gif_zeros(1024 * 1024)));
         }},
    });
}

// The decoders of this program's own.
TEST_F(AddressSpace, OwnDecoders) {
    using namespace cost_bombs;
    expect_every_outcome_a_picture_or_memory_limit({
        {"1024x1024.bmp", [](const std::string& p) { write_bytes(p, bmp(1024, 1024)); }},
        {"1024x1024.tga", [](const std::string& p) { write_bytes(p, tga(1024, 1024)); }},
        {"rle-1024x1024.tga", [](const std::string& p) { write_bytes(p, tga(1024, 1024, true)); }},
        {"1024x1024.ppm", [](const std::string& p) { write_bytes(p, pnm(1024, 1024)); }},
        {"1024x1024.ff", [](const std::string& p) { write_bytes(p, farbfeld(1024, 1024)); }},
        {"1024x1024.qoi", [](const std::string& p) { write_bytes(p, qoi_runs(1024, 1024)); }},
        {"1024x1024.hdr", [](const std::string& p) { write_bytes(p, hdr(1024, 1024)); }},
        // Blocks of zeros past the header, a hole in the file.
        {"dxt1-1024x1024.dds", [](const std::string& p) { write_padded(p, dds(1024, 1024), 128 + 256 * 256 * 8); }},
        {"255.ico", [](const std::string& p) { write_bytes(p, ico(255)); }},
    });
}

}  // namespace
}  // namespace trovix
