// JPEGs with restart intervals decoded in bands on worker threads: the pixels
// are those of the decode in one piece for every layout of intervals and
// sampling, and a damaged band fails the load as damage does in one piece.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <utility>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testdata/cost_bombs_jpeg.h"
#include "picture/formats/jpeg/jpeg_decoder.h"
#include "testdata/jpeg_pieces.h"

namespace trovix {
namespace {

using cost_bombs::JpegBytes;
using cost_bombs::JpegLayout;

Result<DecodedImage> decode(const JpegBytes& file, unsigned pieces, unsigned* bands = nullptr) {
    Source source = Source::from_memory(file);
    return decode_jpeg_in_pieces(source, allocation_budget, pieces, bands);
}

// Width, height, components, luma sampling, interval in MCU rows or MCUs.
struct RestartCase {
    const char* name;
    JpegLayout layout;
};

JpegLayout layout(std::uint32_t width, std::uint32_t height, int components, int h, int v, int rows, int mcus) {
    JpegLayout l;
    l.width = width, l.height = height, l.components = components, l.h_luma = h, l.v_luma = v;
    l.restart_rows = rows, l.restart_mcus = mcus;
    return l;
}

class JpegBands : public ::testing::TestWithParam<RestartCase> {};

// Every split of the picture, from two bands to more than it has steps for,
// gives the decode in one piece byte for byte, band edges included (a seam
// differs in its chroma where fancy upsampling lacks the rows around it).
TEST_P(JpegBands, SameAsTheDecodeInOnePiece) {
    const JpegBytes file = cost_bombs::encode_jpeg(GetParam().layout);
    unsigned bands = 0;
    auto whole = decode(file, 1, &bands);
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(bands, 1u);
    unsigned most = 1;
    for (unsigned pieces : {2u, 3u, 5u, 8u}) {
        auto split = decode(file, pieces, &bands);
        ASSERT_TRUE(split) << pieces << ": " << split.error().message;
        most = std::max(most, bands);
        ASSERT_EQ(split->width, whole->width);
        ASSERT_EQ(split->height, whole->height);
        const auto a = std::as_const(whole->samples).bytes();
        const auto b = std::as_const(split->samples).bytes();
        const auto differ = std::mismatch(a.begin(), a.end(), b.begin());
        EXPECT_TRUE(differ.first == a.end()) << pieces << " pieces, " << bands << " bands: first difference in row "
                                             << (differ.first - a.begin()) / (4 * whole->width);
    }
    EXPECT_GE(most, 3u) << "the file was never split";
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, JpegBands,
    ::testing::Values(RestartCase{"yuv420_every_row", layout(1280, 960, 3, 2, 2, 1, 0)},
                      RestartCase{"yuv420_every_3_rows_odd_size", layout(1283, 997, 3, 2, 2, 3, 0)},
                      RestartCase{"yuv420_7_mcus_not_row_aligned", layout(1041, 1400, 3, 2, 2, 0, 7)},
                      RestartCase{"yuv420_interval_of_1_mcu", layout(1030, 1030, 3, 2, 2, 0, 1)},
                      RestartCase{"yuv422_every_row", layout(1283, 1001, 3, 2, 1, 1, 0)},
                      RestartCase{"yuv440_every_row", layout(1030, 1030, 3, 1, 2, 1, 0)},
                      RestartCase{"yuv444_every_2_rows", layout(1025, 1031, 3, 1, 1, 2, 0)},
                      RestartCase{"gray_every_row", layout(1283, 1001, 1, 1, 1, 1, 0)},
                      RestartCase{"gray_13_mcus", layout(1100, 1300, 1, 1, 1, 0, 13)}),
    [](const auto& info) { return std::string(info.param.name); });

// Files without restart intervals are split in two, the lower part decoded
// on a worker that passes over the rows above it, and give the decode in one
// piece byte for byte in every sampling (rows at the seam blend chroma across
// it); a file too small to be worth a thread is decoded whole.
TEST(JpegSplit, SameAsTheDecodeInOnePiece) {
    const JpegLayout layouts[] = {layout(1280, 960, 3, 2, 2, 0, 0), layout(1283, 997, 3, 2, 2, 0, 0),
                                  layout(1283, 1001, 3, 2, 1, 0, 0), layout(1030, 1030, 3, 1, 2, 0, 0),
                                  layout(1025, 1031, 3, 1, 1, 0, 0), layout(1283, 1001, 1, 1, 1, 0, 0)};
    for (const JpegLayout& l : layouts) {
        const JpegBytes file = cost_bombs::encode_jpeg(l);
        const std::string name = std::to_string(l.width) + " x " + std::to_string(l.height) + ", " +
                                 std::to_string(l.components) + " components, " + std::to_string(l.h_luma) + " x " +
                                 std::to_string(l.v_luma);
        unsigned bands = 0;
        auto whole = decode(file, 1, &bands);
        ASSERT_TRUE(whole) << name << ": " << whole.error().message;
        EXPECT_EQ(bands, 1u) << name;
        auto split = decode(file, 4, &bands);
        ASSERT_TRUE(split) << name << ": " << split.error().message;
        EXPECT_EQ(bands, 2u) << name;
        const auto a = std::as_const(whole->samples).bytes();
        const auto b = std::as_const(split->samples).bytes();
        ASSERT_EQ(a.size(), b.size()) << name;
        const auto differ = std::mismatch(a.begin(), a.end(), b.begin());
        EXPECT_TRUE(differ.first == a.end()) << name << ": first difference in row "
                                             << (differ.first - a.begin()) / (4 * whole->width);
    }
    unsigned bands = 0;
    ASSERT_TRUE(decode(cost_bombs::encode_jpeg(layout(640, 480, 3, 2, 2, 0, 0)), 4, &bands));
    EXPECT_EQ(bands, 1u) << "a small picture is decoded whole";
}

// Damage above the seam, just around it or below it, and a file cut short,
// fail the split decode as they fail the decode in one piece, with the same
// message: the upper part is the start of the whole decode, and the lower
// part meets what lies below it as the whole decode does.
TEST(JpegSplit, DamageFailsAsInOnePiece) {
    const JpegBytes file = cost_bombs::encode_jpeg(layout(1280, 960, 3, 2, 2, 0, 0));  // seam at 70 %
    const std::size_t sos = cost_bombs::find_marker(file, 0xDA);
    const std::size_t data = sos + 2 + (std::size_t{file[sos + 2]} << 8 | file[sos + 3]);
    const std::size_t length = file.size() - 2 - data;
    std::vector<JpegBytes> bad;
    for (unsigned percent : {20u, 68u, 70u, 72u, 95u}) {
        // A marker amid the data: the data before it ends early.
        JpegBytes damaged = file;
        damaged[data + length * percent / 100] = 0xFF;
        damaged[data + length * percent / 100 + 1] = 0xD5;
        bad.push_back(std::move(damaged));
    }
    for (std::size_t cut : {data + length / 3, data + length * 9 / 10, file.size() - 2}) {
        bad.emplace_back(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
    }
    for (std::size_t k = 0; k < bad.size(); ++k) {
        auto whole = decode(bad[k], 1);
        auto split = decode(bad[k], 4);
        ASSERT_FALSE(whole) << "case " << k;
        ASSERT_FALSE(split) << "case " << k;
        EXPECT_EQ(split.error().kind, whole.error().kind) << "case " << k;
        EXPECT_EQ(split.error().message, whole.error().message) << "case " << k;
    }
}

// A file saved over in place between the calling thread's reading of the
// header and the worker's own reading of it: the worker must not decode the
// new picture into the buffer sized for the old one. The Source's first read
// holds the old header; the file then takes a picture larger in fewer bytes
// (flat), smaller, or the same size in another sampling or as gray.
TEST(JpegSplit, FileChangedBetweenReadingsIsRefused) {
    auto flat = [](JpegLayout l) {
        l.flat = true;
        return l;
    };
    const JpegBytes original = cost_bombs::encode_jpeg(layout(1280, 960, 3, 2, 2, 0, 0));
    const struct {
        const char* name;
        JpegLayout replacement;
    } cases[] = {
        {"larger_picture_in_fewer_bytes", flat(layout(4000, 3000, 3, 2, 2, 0, 0))},
        {"smaller_picture", flat(layout(1024, 700, 3, 2, 2, 0, 0))},
        {"same_size_other_sampling", layout(1280, 960, 3, 1, 1, 0, 0)},
        {"same_size_gray", layout(1280, 960, 1, 1, 1, 0, 0)},
    };
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("trovix-jpeg-changed-" + std::to_string(::getpid()) + ".jpg")).string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(cost_bombs::write_jpeg_file(path, original));
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        Source source = Source::from_fd(fd);
        ASSERT_TRUE(source.prefix(64));
        // Same inode, so the worker's reading of the file sees the new bytes.
        const JpegBytes replacement = cost_bombs::encode_jpeg(c.replacement);
        const int out = ::open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(out, 0);
        ASSERT_EQ(::write(out, replacement.data(), replacement.size()), static_cast<ssize_t>(replacement.size()));
        ::close(out);
        auto image = decode_jpeg_in_pieces(source, allocation_budget, 2);
        ::close(fd);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().kind, LoadErrorKind::decoding) << image.error().message;
    }
    std::filesystem::remove(path);
}

// The offset of the `n`-th restart marker (0-based) in `file`.
std::size_t restart_marker(const JpegBytes& file, unsigned n) {
    const std::size_t sos = cost_bombs::find_marker(file, 0xDA);
    for (std::size_t i = sos + 2 + (std::size_t{file[sos + 2]} << 8 | file[sos + 3]); i + 1 < file.size(); ++i) {
        if (file[i] == 0xFF && file[i + 1] >= 0xD0 && file[i + 1] <= 0xD7 && n-- == 0) return i;
    }
    return 0;
}

// Damage inside any band fails the load as damage, as in the decode in one
// piece: 32 one bits, which no Huffman code is, in the data of a band (which
// the bands find: nothing about the markers changes), and markers misnumbered
// or lost (which send the file to the decode in one piece).
TEST(JpegBands, DamagedBandsFail) {
    const JpegBytes file = cost_bombs::encode_jpeg(layout(1280, 960, 3, 2, 2, 1, 0));  // 60 MCU rows
    struct Damage {
        const char* name;
        unsigned marker;  // near this restart marker
        int at;           // offset from it
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<std::uint8_t> ones = {0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0};
    const Damage damages[] = {
        {"data_in_the_first_band", 5, 40, ones},
        {"data_in_a_middle_band", 25, 40, ones},
        {"data_in_the_last_band", 55, 40, ones},
        {"marker_misnumbered", 30, 1, {0xD3}},
        {"marker_turned_into_data", 30, 1, {0x00}},
        {"marker_lost", 44, 0, {0x00}},
    };
    for (const Damage& damage : damages) {
        JpegBytes bad = file;
        const std::size_t at = restart_marker(bad, damage.marker) + static_cast<std::size_t>(damage.at);
        std::copy(damage.bytes.begin(), damage.bytes.end(), bad.begin() + static_cast<std::ptrdiff_t>(at));
        for (unsigned pieces : {1u, 4u}) {
            auto image = decode(bad, pieces);
            ASSERT_FALSE(image) << damage.name << ", " << pieces << " pieces";
            EXPECT_EQ(image.error().kind, LoadErrorKind::decoding) << damage.name;
        }
    }
    // Cut short in the last band, or with its end of image missing.
    for (std::size_t cut : {file.size() / 2, file.size() - 40, file.size() - 2}) {
        const JpegBytes part(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
        auto image = decode(part, 4);
        ASSERT_FALSE(image) << "cut at " << cut;
        EXPECT_EQ(image.error().kind, LoadErrorKind::decoding);
    }
}

// The process's address space in bytes, from /proc.
std::uint64_t address_space() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

// Under an address-space limit that runs out somewhere in the banded or split
// decode (the picture, a band's buffers, libjpeg's own tables, a thread's
// stack), the decode ends in the picture or in a memory limit, never in an
// abort nor in a claim that the file is damaged: threads that cannot start
// leave their bands to the calling thread, and an allocation failure on a
// worker or in libjpeg comes back as a memory limit. Each limit is tried in a
// fresh run of this test binary, whose heap holds nothing that earlier tests
// freed.
constexpr const char* limit_variable = "TROVIX_JPEG_BANDS_SPARE_MIB";
constexpr const char* file_variable = "TROVIX_JPEG_BANDS_FILE";

TEST(JpegBands, AllocationFailuresAreLoadErrors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer reserves more address space than any limit here";
#endif
    if (const char* spare = std::getenv(limit_variable)) {
        std::ifstream in(std::getenv(file_variable), std::ios::binary);
        const JpegBytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (file.empty()) ::_exit(3);
        const rlimit limit{address_space() + (std::stoull(spare) << 20), RLIM_INFINITY};
        ::setrlimit(RLIMIT_AS, &limit);
        try {
            auto image = decode(file, 4);
            if (image) ::_exit(0);
            if (image.error().kind == LoadErrorKind::memory_limit) ::_exit(1);
            std::fprintf(stderr, "%s\n", image.error().message.c_str());
            ::_exit(2);
        } catch (const std::bad_alloc&) {
            ::_exit(1);  // on the calling thread, which load_image turns into a memory limit
        }
    }
    // In bands, split in two without restart intervals, and a camera-sized
    // picture with an interval every MCU row, whose bands each hold libjpeg's
    // buffers for a 4000-pixel row: the limits run from none to spare to
    // past what each needs, and the large one's, past its 46 MiB picture,
    // through where each worker's stack fits but libjpeg's buffers on it
    // may not.
    struct Case {
        JpegLayout layout;
        int first_spare, last_spare, step;
    };
    const Case cases[] = {{layout(1280, 960, 3, 2, 2, 1, 0), 0, 64, 8},
                          {layout(1280, 960, 3, 2, 2, 0, 0), 0, 64, 8},
                          {layout(4000, 3000, 3, 2, 2, 1, 0), 44, 76, 2}};
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("trovix-jpeg-alloc-" + std::to_string(::getpid()) + ".jpg")).string();
    for (const Case& c : cases) {
        JpegLayout l = c.layout;
        l.quality = 75;
        ASSERT_TRUE(cost_bombs::write_jpeg_file(path, cost_bombs::encode_jpeg(l)));
        const std::string name = std::to_string(l.width) + " x " + std::to_string(l.height) +
                                 (l.restart_rows ? ", in bands" : ", split");
        int decoded = 0, refused = 0;
        for (int spare = c.first_spare; spare <= c.last_spare; spare += c.step) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::setenv(limit_variable, std::to_string(spare).c_str(), 1);
                ::setenv(file_variable, path.c_str(), 1);
                ::execl("/proc/self/exe", "jpeg_bands_test",
                        "--gtest_filter=JpegBands.AllocationFailuresAreLoadErrors", static_cast<char*>(nullptr));
                ::_exit(4);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status)) << name << ": ended by signal " << WTERMSIG(status) << " with " << spare
                                           << " MiB to spare";
            ASSERT_LE(WEXITSTATUS(status), 1) << name << ", " << spare << " MiB to spare: "
                                              << (WEXITSTATUS(status) == 2 ? "a failure other than a memory limit"
                                                                           : "the child did not run");
            (WEXITSTATUS(status) == 0 ? decoded : refused)++;
        }
        EXPECT_GT(refused, 0) << name;
        EXPECT_GT(decoded, 0) << name;
    }
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace trovix
