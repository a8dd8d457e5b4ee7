#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <tiffio.h>

#include "picture/formats/format_test_support.h"

namespace trovix {
namespace {

using namespace testing;

constexpr auto decode = decode_own<decode_hdr>;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The RGB of a picture decoded straight to RGBA, whose alpha must all be 255.
Bytes rgb_of(const DecodedImage& image) {
    EXPECT_EQ(image.layout, SampleLayout::rgba8);
    EXPECT_TRUE(image.opaque);
    Bytes rgb;
    for (std::size_t i = 0; i + 4 <= image.samples.size(); i += 4) {
        const std::uint8_t* p = image.samples.data() + i;
        rgb.insert(rgb.end(), p, p + 3);
        if (p[3] != 255) ADD_FAILURE() << "alpha " << int{p[3]} << " at pixel " << i / 4;
    }
    return rgb;
}

const Bytes header = text(
    "#?RADIANCE\n"                 // magic line
    "# made by hand\n"             // any header line
    "FORMAT=32-bit_rle_rgbe\n"     // the one pixel format taken
    "\n");                         // an empty line ends the header

// New style, 8 pixels: marker 2 2, width 8 as two bytes, then one
// run-length stream per channel (a code above 128 is a run of code − 128,
// below it that many literal bytes).
const Bytes new_style = header + text("-Y 1 +X 8\n") +
                Bytes{2, 2, 0, 8,                           // marker and width
                      136, 128,                             // R: run of 8 × 128
                      8, 0, 64, 128, 200, 0, 64, 128, 200,  // G: 8 literals
                      132, 0, 132, 64,                      // B: 4 × 0, 4 × 64
                      136, 128};                            // E: 8 × 128

TEST(Hdr, FlatPixelsFollowTheGammaFormula) {
    // x = mantissa × 2^(exponent − 136); x^(1/2.2) × 255 + 0.5, fraction cut off.
    Bytes file = header + text("-Y 2 +X 3\n") +
                 Bytes{128, 64, 200, 128,    // 0.5, 0.25, 0.78125 -> 186.58, 136.29, 228.43
                       128, 130, 1, 129,     // 1.0, 1.015625, 0.0078125 -> 255.5, 257.3 (limited), 28.6
                       77, 77, 77, 0,        // exponent 0 is black whatever the mantissa
                       46, 100, 2, 128,      // 0.1797 (mid-grey) -> 117.37; 0.390625 -> 166.83; 2^-7 -> 28.6
                       1, 255, 255, 3,       // 2^-133, 255 × 2^-133 -> 0.5 and a little, cut to 0
                       255, 255, 255, 255};  // huge -> 255
    auto image = decode(file);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(rgb_of(*image), (Bytes{186, 136, 228, 255, 255, 28, 0, 0, 0,  //
                                      117, 166, 28, 0, 0, 0, 255, 255, 255}));
}

// The table the decoder looks channels up in, at values worked out once
// from the formula: scales from 2^-26 to past 1 and both ends of the
// exponent, none within a thousandth of a rounding boundary.
TEST(Hdr, ChannelsTakeTheirValuesAcrossMantissasAndExponents) {
    struct Case {
        std::uint8_t r, g, b, exponent;
        Bytes rgb;
    };
    const Case cases[] = {
        {129, 64, 200, 128, {187, 136, 228}},  // 0.504, 0.25, 0.78
        {255, 254, 253, 127, {186, 185, 185}},
        {1, 2, 3, 128, {21, 28, 34}},  // the smallest mantissas at 2^-8
        {10, 20, 30, 126, {31, 43, 51}},
        {100, 150, 200, 129, {228, 255, 255}},  // 1.17 and 1.56 limited to 255
        {255, 128, 0, 120, {20, 15, 0}},
        {37, 91, 173, 124, {30, 45, 61}},
        {5, 50, 250, 122, {6, 18, 38}},
        {200, 201, 202, 130, {255, 255, 255}},
        {1, 128, 255, 1, {0, 0, 0}},    // the smallest exponent
        {77, 77, 77, 0, {0, 0, 0}},     // exponent 0 is black
        {3, 9, 27, 132, {119, 196, 255}},
        {255, 255, 255, 255, {255, 255, 255}},  // the largest exponent
        {160, 192, 224, 110, {1, 1, 1}},
    };
    // One flat scanline of every case; its first pixel is no run-length marker.
    Bytes file = header + text("-Y 1 +X " + std::to_string(std::size(cases)) + "\n");
    Bytes expected;
    for (const Case& c : cases) {
        file.insert(file.end(), {c.r, c.g, c.b, c.exponent});
        expected.insert(expected.end(), c.rgb.begin(), c.rgb.end());
    }
    auto image = decode(file);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(rgb_of(*image), expected);
}

TEST(Hdr, RunLengthScanlines) {
    auto image = decode(new_style);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(rgb_of(*image), (Bytes{186, 0, 0, 186, 136, 0, 186, 186, 0, 186, 228, 0,  //
                                      186, 0, 136, 186, 136, 136, 186, 186, 136, 186, 228, 136}));

    // Old style: (1, 1, 1, n) repeats the previous pixel n times; a second
    // one in a row counts in units of 256.
    Bytes old_style = header + text("-Y 1 +X 259\n") + Bytes{128, 64, 200, 128,  // one pixel
                                                             1, 1, 1, 2,         // 2 more
                                                             1, 1, 1, 1};        // 256 more
    auto old = decode(old_style);
    ASSERT_TRUE(old) << old.error().message;
    const Bytes old_rgb = rgb_of(*old);
    ASSERT_EQ(old_rgb.size(), 259u * 3);
    for (std::size_t x = 0; x < 259; ++x) {
        ASSERT_EQ(Bytes(old_rgb.data() + x * 3, old_rgb.data() + x * 3 + 3), (Bytes{186, 136, 228})) << x;
    }

    // A long row in the old style, stored right to left: 16,384 pixels from
    // 16 bytes (one pixel, 254 + 63 × 256 repeats, one more).
    Bytes wide = header + text("-Y 1 -X 16384\n") + Bytes{128, 64, 200, 128, 1, 1, 1, 254, 1, 1, 1, 63,
                                                           255, 255, 255, 255};
    auto long_row = decode(wide);
    ASSERT_TRUE(long_row) << long_row.error().message;
    ASSERT_EQ(long_row->width, 16384u);
    const Bytes long_rgb = rgb_of(*long_row);
    const std::uint8_t* pixels = long_rgb.data();
    EXPECT_EQ(Bytes(pixels, pixels + 3), (Bytes{255, 255, 255}));
    for (std::size_t x = 1; x < 16384; ++x) {
        ASSERT_EQ(Bytes(pixels + x * 3, pixels + x * 3 + 3), (Bytes{186, 136, 228})) << x;
    }
}

TEST(Hdr, ResolutionLineOrientations) {
    // The picture is always 186 136 / 228 255 (one value per pixel, all
    // channels alike); the stored order follows the resolution line.
    const Bytes a = {128, 128, 128, 128}, b = {64, 64, 64, 128}, c = {200, 200, 200, 128}, d = {128, 128, 128, 129};
    struct Case {
        const char* resolution;
        std::vector<Bytes> stored;
    } cases[] = {
        {"-Y 2 +X 2\n", {a, b, c, d}},
        {"+Y 2 +X 2\n", {c, d, a, b}},
        {"-Y 2 -X 2\n", {b, a, d, c}},
        {"+Y 2 -X 2\n", {d, c, b, a}},
        {"-Y     2   +X 2   \n", {a, b, c, d}},  // padded, as some writers do
    };
    for (const Case& k : cases) {
        Bytes file = header + text(k.resolution);
        for (const Bytes& pixel : k.stored) file = file + pixel;
        auto image = decode(file);
        ASSERT_TRUE(image) << k.resolution << image.error().message;
        EXPECT_EQ(rgb_of(*image), (Bytes{186, 186, 186, 136, 136, 136, 228, 228, 228, 255, 255, 255})) << k.resolution;
    }
}

TEST(Hdr, HeadersAndBadFiles) {
    const Bytes pixel = {128, 128, 128, 128};
    struct Case {
        const char* name;
        Bytes file;
        std::optional<LoadErrorKind> failure;
    } cases[] = {
        {"#?RGBE magic", text("#?RGBE\n\n-Y 1 +X 1\n") + pixel, std::nullopt},
        {"zero width", header + text("-Y 16384 +X 0\n"), std::nullopt},
        {"zero width, too high", header + text("-Y 999999999 +X 0\n"), LoadErrorKind::dimension_limit},
        {"no FORMAT line", text("#?RADIANCE\nEXPOSURE=2\n\n-Y 1 +X 1\n") + pixel, std::nullopt},
        {"no magic", text("FORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n") + pixel, LoadErrorKind::decoding},
        {"XYZE pixels", text("#?RADIANCE\nFORMAT=32-bit_rle_xyze\n\n-Y 1 +X 1\n") + pixel,
         LoadErrorKind::unsupported},
        {"transposed", header + text("+X 1 -Y 1\n") + pixel, LoadErrorKind::unsupported},
        {"bad resolution line", header + text("-Y 1 +Z 1\n") + pixel, LoadErrorKind::decoding},
        {"negative size", header + text("-Y -1 +X 1\n") + pixel, LoadErrorKind::decoding},
        {"huge", header + text("-Y 100000 +X 100000\n"), LoadErrorKind::memory_limit},
        {"new run past the row",
         header + text("-Y 1 +X 8\n") + Bytes{2, 2, 0, 8, 137, 1, 136, 1, 136, 1, 136, 1}, LoadErrorKind::decoding},
        {"new-style width differs",
         header + text("-Y 1 +X 8\n") + Bytes{2, 2, 0, 9, 136, 1, 136, 1, 136, 1, 136, 1}, LoadErrorKind::decoding},
    };
    for (const Case& c : cases) {
        auto image = decode(c.file);
        if (!c.failure) {
            EXPECT_TRUE(image) << c.name << ": " << image.error().message;
        } else {
            ASSERT_FALSE(image) << c.name;
            EXPECT_EQ(image.error().kind, *c.failure) << c.name << ": " << image.error().message;
        }
    }
}

// (1, 1, 1, n) is also a colour, 2^(n − 136) in each channel, and flat
// writers store it as one. Where it cannot repeat the pixel before it, it is
// that colour, and the pixel that a following run repeats.
TEST(Hdr, FlatRunsThatCannotBeRunsArePixels) {
    const Bytes p = {128, 64, 200, 128};  // 186 136 228
    const Bytes one_256th = {1, 1, 1, 128};  // 1/256 -> 21
    struct Case {
        const char* name;
        const char* resolution;
        Bytes pixels;
        Bytes rgb;
    } cases[] = {
        {"first in the row", "-Y 1 +X 1\n", one_256th, {21, 21, 21}},
        {"first in the second row", "-Y 2 +X 1\n", p + one_256th, {186, 136, 228, 21, 21, 21}},
        {"first in the row, with a count that fits", "-Y 1 +X 130\n", Bytes{1, 1, 1, 129} + Bytes{1, 1, 1, 129},
         Bytes(130 * 3, 28)},
        {"count one past the row", "-Y 1 +X 3\n", p + Bytes{1, 1, 1, 130} + Bytes{1, 1, 1, 1},
         {186, 136, 228, 39, 39, 39, 39, 39, 39}},
        {"count that reaches the row's end", "-Y 1 +X 3\n", p + Bytes{1, 1, 1, 2}, {186, 136, 228, 186, 136, 228,
                                                                                      186, 136, 228}},
        {"fifth run in turn", "-Y 1 +X 3\n",
         p + Bytes{1, 1, 1, 1} + Bytes{1, 1, 1, 0} + Bytes{1, 1, 1, 0} + Bytes{1, 1, 1, 0} + Bytes{1, 1, 1, 0},
         {186, 136, 228, 186, 136, 228, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        auto image = decode(header + text(c.resolution) + c.pixels);
        ASSERT_TRUE(image) << c.name << ": " << image.error().message;
        EXPECT_EQ(rgb_of(*image), c.rgb) << c.name;
    }
}

TEST(Hdr, EveryPrefixFails) {
    expect_every_prefix_fails("hdr", read_bytes(corpus + "/image-rs-image/images/hdr/images/rgbr4x4.hdr"), 1,
                              "rgbr4x4.hdr");
    expect_every_prefix_fails("hdr", new_style, 1, "new-style runs");
    expect_every_prefix_fails("hdr", header + text("-Y 1 +X 3\n") + Bytes{1, 2, 3, 4, 1, 1, 1, 2}, 1, "old-style run");
}

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

// The float TIFF references hold each pixel's linear RGB; turned to 8 bits
// by the same formula they must give the decoder's pixels.
TEST(HdrCorpus, MatchesTheFloatReferences) {
    TIFFSetWarningHandler(nullptr);
    for (const char* name : {"image1.hdr", "old-rle.hdr", "rgbr4x4.hdr", "scale.hdr"}) {
        std::string path = corpus + "/image-rs-image/images/hdr/images/" + name;
        std::string reference_path = corpus + "/image-rs-image/reference/hdr/images/" + name + ".tiff";
        auto image = decode(read_bytes(path));
        ASSERT_TRUE(image) << path << ": " << image.error().message;

        std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(reference_path.c_str(), "r"));
        ASSERT_TRUE(tiff) << reference_path;
        std::uint32_t width = 0, height = 0;
        std::uint16_t channels = 0, bits = 0, format = 0, planar = 0;
        TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &channels);
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &format);
        TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
        ASSERT_EQ(image->width, width) << path;
        ASSERT_EQ(image->height, height) << path;
        ASSERT_TRUE(channels == 3 && bits == 32 && format == SAMPLEFORMAT_IEEEFP && planar == PLANARCONFIG_CONTIG)
            << reference_path;

        const Bytes rgb = rgb_of(*image);
        std::vector<float> row(std::size_t{width} * 3);
        ASSERT_EQ(static_cast<std::size_t>(TIFFScanlineSize(tiff.get())), row.size() * sizeof(float));
        int worst = 0;
        for (std::uint32_t y = 0; y < height; ++y) {
            ASSERT_EQ(TIFFReadScanline(tiff.get(), row.data(), y), 1) << reference_path;
            for (std::size_t i = 0; i < row.size(); ++i) {
                double v = std::clamp(std::pow(static_cast<double>(row[i]), 1 / 2.2) * 255.0 + 0.5, 0.0, 255.0);
                int got = rgb[std::size_t{y} * width * 3 + i];
                worst = std::max(worst, std::abs(got - static_cast<int>(v)));
            }
        }
        EXPECT_LE(worst, 1) << path;
    }
}

TEST(HdrCorpus, RadianceFilesDecodeToTheirSizes) {
    struct Case {
        const char* name;
        std::size_t width, height;
    } cases[] = {
        {"test/test data/gradients/v_gradient.hdr", 128, 128}, {"test/test data/gradients/h_gradient.hdr", 128, 128},
        {"test/px/ref/psign.hdr", 200, 680},                   {"test/px/ref/pinterp.hdr", 200, 126},
        {"test/renders/ref/mesh_cyl.hdr", 128, 26},           {"test/renders/ref/mixtex_def.hdr", 128, 72},
        {"test/renders/ref/patterns_def.hdr", 128, 72},        {"test/renders/ref/prism1_fish.hdr", 128, 128},
    };
    for (const Case& c : cases) {
        auto image = decode(read_bytes(corpus + "/radiance-hdr/" + c.name));
        ASSERT_TRUE(image) << c.name << ": " << image.error().message;
        EXPECT_EQ(image->width, c.width) << c.name;
        EXPECT_EQ(image->height, c.height) << c.name;
    }
    // An old file without the magic line.
    auto shingle = decode(read_bytes(corpus + "/radiance-hdr/auxiliary/lib/shingle.hdr"));
    ASSERT_FALSE(shingle);
    EXPECT_EQ(shingle.error().kind, LoadErrorKind::decoding);

    // The gradients brighten along their axis: a flipped or transposed
    // reading would show it.
    auto vertical = decode(read_bytes(corpus + "/radiance-hdr/test/test data/gradients/v_gradient.hdr"));
    auto horizontal = decode(read_bytes(corpus + "/radiance-hdr/test/test data/gradients/h_gradient.hdr"));
    ASSERT_TRUE(vertical && horizontal);
    auto green = [](const DecodedImage& image, std::size_t x, std::size_t y) {
        return image.samples.data()[(y * image.width + x) * 4 + 1];
    };
    EXPECT_NE(green(*vertical, 64, 10), green(*vertical, 64, 117));
    EXPECT_EQ(green(*vertical, 10, 64), green(*vertical, 117, 64));
    EXPECT_NE(green(*horizontal, 10, 64), green(*horizontal, 117, 64));
    EXPECT_EQ(green(*horizontal, 64, 10), green(*horizontal, 64, 117));
}

}  // namespace
}  // namespace trovix
