// JPEG decoding: fixtures encoded here with TurboJPEG, the reference tests of
// two suites within a small tolerance, CMYK, and damaged or cut-short files.

#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testdata/cost_bombs_jpeg.h"
#include "testdata/cost_bombs_pngjpeg.h"
#include "picture/formats/format_test_support.h"

namespace trovix {
namespace {

namespace fs = std::filesystem;
using namespace testing;

const fs::path corpus = TROVIX_CORPUS_DIR;

Result<DecodedImage> decode(std::span<const std::uint8_t> bytes) { return decode_bytes("jpg", bytes); }

int max_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    int most = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) most = std::max(most, std::abs(a[i] - b[i]));
    return most;
}

// Uniform 8 × 8 blocks (16 × 16 under 4:2:0) of distinct colours: the JPEG
// keeps only their DC terms, so the decoded colours are nearly exact, and a
// flip, a transpose or a channel swap moves whole blocks.
struct EncodedCase {
    const char* name;
    int subsampling;
    int block;
    int margin;  // pixels at block edges left out: upsampled chroma blends across them
};

class EncodedJpeg : public ::testing::TestWithParam<EncodedCase> {};

TEST_P(EncodedJpeg, DecodesEveryBlockInPlace) {
    const EncodedCase& c = GetParam();
    const int columns = 3, rows = 2, width = columns * c.block, height = rows * c.block;
    bool gray = c.subsampling == TJSAMP_GRAY;
    auto colour = [&](int block, int channel) {
        if (gray) return static_cast<std::uint8_t>(30 + 40 * block);
        static const std::uint8_t palette[6][3] = {{200, 30, 40},  {30, 190, 50}, {40, 60, 210},
                                                   {220, 210, 40}, {30, 200, 200}, {90, 90, 90}};
        return palette[block][channel];
    };
    Bytes pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int block = (y / c.block) * columns + x / c.block;
            for (int ch = 0; ch < 3; ++ch) pixels.push_back(colour(block, ch));
        }
    }
    tjhandle encoder = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(encoder, pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &size, c.subsampling, 100, 0), 0);
    Bytes file(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(encoder);

    auto image = decode(file);
    ASSERT_TRUE(image) << image.error().message;
    ASSERT_EQ(image->width, std::size_t(width));
    ASSERT_EQ(image->height, std::size_t(height));
    const std::uint8_t* out = image->samples.data();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int block = (y / c.block) * columns + x / c.block;
            int bx = x % c.block, by = y % c.block;
            if (std::min({bx, by, c.block - 1 - bx, c.block - 1 - by}) < c.margin) continue;
            const std::uint8_t* p = out + (std::size_t(y) * width + x) * 4;
            for (int ch = 0; ch < 3; ++ch) ASSERT_NEAR(p[ch], colour(block, ch), 3) << x << "," << y << " " << ch;
            ASSERT_EQ(p[3], 255);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Subsampling, EncodedJpeg,
                         ::testing::Values(EncodedCase{"ycc444", TJSAMP_444, 8, 0},
                                         EncodedCase{"ycc420", TJSAMP_420, 16, 2},
                                         EncodedCase{"gray", TJSAMP_GRAY, 8, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each X.jpg of the suite against X.png, made by another libjpeg build.
TEST(JpegReftest, DecodesCloseToItsReferences) {
    const fs::path folder = corpus / "jpeg-decoder-reftest";
    // Single-component files that declare 2 × 2 sampling: decoders disagree,
    // so these need only come back without a crash.
    const std::set<std::string> disputed = {"grayscale_16x24_sampling2x2.jpg", "grayscale_24x16_sampling2x2.jpg"};
    // Scans cut short or missing: damaged data fails the load.
    const std::set<std::string> damaged = {"partial_progressive.jpg", "progressive-missing-dc.jpg",
                                           "jpg-size-6x6.jpg" /* a PNG file */};
    int compared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().extension() != ".jpg") continue;
        std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        auto image = load_straight_rgba(entry.path().string());
        if (damaged.contains(name)) {
            ASSERT_FALSE(image);
            EXPECT_EQ(image.error().kind, LoadErrorKind::decoding);
            continue;
        }
        ASSERT_TRUE(image) << image.error().message;
        fs::path reference = fs::path(entry.path()).replace_extension(".png");
        if (disputed.contains(name) || !fs::exists(reference)) continue;
        auto expected = load_straight_rgba(reference.string());
        ASSERT_TRUE(expected);
        ASSERT_EQ(image->width, expected->width);
        ASSERT_EQ(image->height, expected->height);
        EXPECT_LE(max_difference(image->samples.bytes(), expected->samples.bytes()), 3);
        ++compared;
    }
    EXPECT_GE(compared, 25);
}

TEST(Jpeg, MatchesTheIjgOriginalAndArithmeticCoding) {
    const fs::path folder = corpus / "libjpeg-turbo-testimages";
    auto image = load_straight_rgba((folder / "testorig.jpg").string());
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 227u);
    ASSERT_EQ(image->height, 149u);
    // The uncompressed original, a P6 file with a 15-byte header.
    Bytes ppm = read_bytes(folder / "testorig.ppm");
    ASSERT_EQ(ppm.size(), 15u + 227 * 149 * 3);
    int most = 0;
    for (std::size_t i = 0; i < 227 * 149; ++i) {
        for (int ch = 0; ch < 3; ++ch) {
            most = std::max(most, std::abs(image->samples.data()[i * 4 + ch] - ppm[15 + i * 3 + ch]));
        }
    }
    EXPECT_LE(most, 3);

    // The arithmetic-coded twin holds exactly the same coefficients.
    auto huffman = load_straight_rgba((folder / "testimgint.jpg").string());
    auto arithmetic = load_straight_rgba((folder / "testimgari.jpg").string());
    ASSERT_TRUE(huffman);
    ASSERT_TRUE(arithmetic);
    EXPECT_EQ(max_difference(huffman->samples.bytes(), arithmetic->samples.bytes()), 0);
    EXPECT_EQ(huffman->samples.size(), arithmetic->samples.size());
}

TEST(Jpeg, CmykAndYcckBecomeRgb) {
    // Adobe's inverted CMYK: the sample's upper-left corner is red.
    auto sample = load_straight_rgba((corpus / "pillow/pil_sample_cmyk.jpg").string());
    ASSERT_TRUE(sample);
    const std::uint8_t* corner = sample->samples.data();
    EXPECT_GT(corner[0], 200);
    EXPECT_LT(corner[1], 60);
    EXPECT_LT(corner[2], 60);
    EXPECT_EQ(corner[3], 255);

    for (const char* name : {"ycck-1111.jpg", "ycck-2111.jpg", "ycck-2112.jpg"}) {
        auto image = load_straight_rgba((corpus / "serenity-test-inputs/jpg" / name).string());
        ASSERT_TRUE(image) << name;
    }
    // The three YCCK files hold one picture with different chroma sampling.
    auto a = load_straight_rgba((corpus / "serenity-test-inputs/jpg/ycck-1111.jpg").string());
    auto b = load_straight_rgba((corpus / "serenity-test-inputs/jpg/ycck-2111.jpg").string());
    ASSERT_EQ(a->samples.size(), b->samples.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < a->samples.size(); ++i) total += std::abs(a->samples.data()[i] - b->samples.data()[i]);
    EXPECT_LT(total / a->samples.size(), 8u);
}

TEST(Jpeg, VariantsDecodeOr12BitIsUnsupported) {
    const fs::path folder = corpus / "serenity-test-inputs/jpg";
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".jpg" || name.starts_with("oss-fuzz")) continue;
        SCOPED_TRACE(name);
        auto image = load_straight_rgba(entry.path().string());
        if (name.starts_with("12-bit")) {
            ASSERT_FALSE(image);
            EXPECT_EQ(image.error().kind, LoadErrorKind::unsupported);
        } else {
            EXPECT_TRUE(image) << image.error().message;
        }
    }
    auto twelve = load_straight_rgba((corpus / "libjpeg-turbo-testimages/monkey12.jpg").string());
    ASSERT_FALSE(twelve);
    EXPECT_EQ(twelve.error().kind, LoadErrorKind::unsupported);
}

TEST(Jpeg, DamagedAndFuzzedFilesFail) {
    std::vector<fs::path> files = {corpus / "pillow/truncated_jpeg.jpg"};
    for (const auto& entry : fs::directory_iterator(corpus / "serenity-test-inputs/jpg")) {
        if (entry.path().filename().string().starts_with("oss-fuzz")) files.push_back(entry.path());
    }
    // Without the extension the loader would refuse it unread.
    Bytes unnamed = read_bytes(corpus / "serenity-test-inputs/jpg/clusterfuzz-testcase-minimized-FuzzJPEGLoader-5874221639335936");
    ASSERT_FALSE(unnamed.empty());
    EXPECT_FALSE(decode(unnamed));
    for (const fs::path& file : files) {
        auto image = load_straight_rgba(file.string());
        ASSERT_FALSE(image) << file;
        EXPECT_EQ(image.error().kind, LoadErrorKind::decoding) << file;
    }
}

TEST(Jpeg, JunkBetweenSegmentsIsNotDamage) {
    // Stray bytes before a marker lose no image data; libjpeg only warns.
    auto image = load_straight_rgba((corpus / "jpeg-decoder-reftest/extraneous-data.jpg").string());
    EXPECT_TRUE(image);
    EXPECT_TRUE(load_straight_rgba((corpus / "serenity-test-inputs/jpg/random_bytes_between_segments.jpg").string()));
}

TEST(Jpeg, EveryPrefixOfAValidFileFails) {
    Bytes file = read_bytes(corpus / "libjpeg-turbo-testimages/testorig.jpg");
    ASSERT_GT(file.size(), 1000u);
    expect_every_prefix_fails("jpg", file);
}

// The work of a progressive decode grows with its scans and their bands, not
// with the file's size: a file whose scans ask for far more than any encoder's
// script is refused, whatever its picture, while common scripts decode.
struct ScriptCase {
    const char* name;
    bool colour;
    bool simple;  // libjpeg's default progressive script
    std::vector<cost_bombs::Scan> scans;
    bool decodes;
};

class JpegProgressiveScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(JpegProgressiveScript, DecodesOrIsRefusedForItsWork) {
    const ScriptCase& c = GetParam();
    const fs::path path = fs::temp_directory_path() / ("trovix-jpeg-script-" + std::to_string(::getpid()) + ".jpg");
    ASSERT_TRUE(cost_bombs::write_jpeg(path.string(), 40, 24, c.colour, c.simple, c.scans));
    Bytes file = read_bytes(path);
    fs::remove(path);
    auto image = decode(file);
    if (c.decodes) {
        ASSERT_TRUE(image) << image.error().message;
        EXPECT_EQ(image->width, 40u);
        EXPECT_EQ(image->height, 24u);
    } else {
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().kind, LoadErrorKind::decoding) << image.error().message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, JpegProgressiveScript,
    ::testing::Values(ScriptCase{"default_gray", false, true, {}, true},
                    ScriptCase{"default_colour", true, true, {}, true},
                    ScriptCase{"single_coefficients_30", false, false, cost_bombs::single_coefficient_scans(30), true},
                    ScriptCase{"single_coefficients_40", false, false, cost_bombs::single_coefficient_scans(40), false},
                    ScriptCase{"single_coefficients_100", false, false, cost_bombs::single_coefficient_scans(100), false},
                    ScriptCase{"full_band_refinements", false, false, cost_bombs::full_band_refinement_scans(), false}),
    [](const auto& info) { return std::string(info.param.name); });

// A sequential file sends each component in one scan: a scan per component
// decodes, in either entropy coding, and a file that sends a component again
// is refused as damaged, where libjpeg would decode the picture once per
// repeat.
struct SequentialCase {
    const char* name;
    int components;
    bool arithmetic;
    bool scan_per_component;
    int repeats;
};

class JpegSequentialScans : public ::testing::TestWithParam<SequentialCase> {};

TEST_P(JpegSequentialScans, EachComponentInOneScan) {
    const SequentialCase& c = GetParam();
    cost_bombs::JpegLayout layout;
    layout.width = 40, layout.height = 24, layout.components = c.components, layout.arithmetic = c.arithmetic;
    layout.scan_per_component = c.scan_per_component;
    auto image = decode(cost_bombs::repeat_scan(cost_bombs::encode_jpeg(layout), c.repeats));
    if (c.repeats == 1) {
        ASSERT_TRUE(image) << image.error().message;
        EXPECT_EQ(image->width, 40u);
    } else {
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().kind, LoadErrorKind::decoding) << image.error().message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scans, JpegSequentialScans,
    ::testing::Values(SequentialCase{"interleaved", 3, false, false, 1},
                    SequentialCase{"per_component", 3, false, true, 1},
                    SequentialCase{"per_component_arithmetic", 3, true, true, 1},
                    SequentialCase{"per_component_twice", 3, false, true, 2},
                    SequentialCase{"per_component_arithmetic_100", 3, true, true, 100},
                    SequentialCase{"interleaved_twice", 3, false, false, 2},
                    SequentialCase{"gray_arithmetic_twice", 1, true, false, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A header claiming a side past the dimension limit, with a picture that fits
// the budget, is refused from the header: its few bytes of scan could not
// hold a row of it.
TEST(Jpeg, SideOverTheLimitIsRefusedFromTheHeader) {
    cost_bombs::JpegLayout layout;
    layout.width = layout.height = 8, layout.components = 1;
    for (auto [width, height] : {std::pair{65500, 8192}, std::pair{8192, 65500}, std::pair{16385, 16}}) {
        auto image = decode(cost_bombs::claim_size(cost_bombs::encode_jpeg(layout), static_cast<std::uint16_t>(width),
                                                   static_cast<std::uint16_t>(height)));
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().kind, LoadErrorKind::dimension_limit) << width << " x " << height;
    }
}

// A Source that fails while libjpeg is asking for bytes: the error comes back
// as the Source gave it, and nothing of it is lost on the way out of libjpeg
// (the sanitizer build's leak check fails this test if it is).
struct FailingRead {
    const char* name;
    bool directory;  // reading a directory fails in read(2); otherwise the file is read out of order
    const char* message;
    int os_error;
};

class JpegSourceFailure : public ::testing::TestWithParam<FailingRead> {};

TEST_P(JpegSourceFailure, ComesBackAsTheSourceGaveIt) {
    const FailingRead& c = GetParam();
    const fs::path file = fs::temp_directory_path() / ("trovix-jpeg-read-" + std::to_string(::getpid()) + ".jpg");
    {
        // A valid start and more than the Source's first read, so that a read
        // far ahead drops the start of the file.
        Bytes bytes = read_bytes(corpus / "libjpeg-turbo-testimages/testorig.jpg");
        bytes.resize(4 << 20, 0);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    const int fd = ::open(c.directory ? fs::temp_directory_path().c_str() : file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Source source = Source::from_fd(fd);
    if (!c.directory) {
        ASSERT_TRUE(source.range(0, 16));
        ASSERT_TRUE(source.range(3 << 20, 16));
    }
    auto image = decode_jpeg(source, allocation_budget);
    ::close(fd);
    fs::remove(file);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind, LoadErrorKind::decoding);
    EXPECT_EQ(image.error().message, c.message);
    EXPECT_EQ(image.error().os_error, c.os_error);
}

INSTANTIATE_TEST_SUITE_P(Reads, JpegSourceFailure,
                         ::testing::Values(FailingRead{"read_error", true, "read error", EISDIR},
                                         FailingRead{"out_of_order", false, "read out of order", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trovix
