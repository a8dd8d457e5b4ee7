// Work bounded by the picture in the smaller formats: a file whose header or
// stream asks for far more work than its picture fails as damaged (or at the
// dimension limit) before that work, and a file just inside each bound still
// decodes. Each refused file here decodes when the bound is taken away.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include "testdata/cost_bombs_misc.h"
#include "picture/formats/format_test_support.h"

namespace trovix {
namespace {

namespace misc = cost_bombs::misc;
using testing::decode_bytes;
using testing::noise_bytes;
using testing::operator+;
using cost_bombs::Bytes;

struct BoundCase {
    const char* name;
    const char* extension;
    Bytes bytes;
    // Nothing when the file decodes.
    std::optional<LoadErrorKind> refusal;
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A run-length BMP of `bits` (4 or 8) a pixel, `width` × 1, two palette
// entries, its one row written by `packets` (then a line end and the end).
Bytes rle_bmp(unsigned bits, std::uint32_t width, const Bytes& packets) {
    Bytes out = misc::bmp_rle8(width, 0);
    out[28] = static_cast<std::uint8_t>(bits);
    out[30] = bits == 8 ? 1 : 2;
    out.resize(out.size() - 4);
    return out + packets + Bytes{0, 0, 0, 1};
}

Bytes repeated(const Bytes& unit, std::size_t times) {
    Bytes out;
    for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

std::vector<BoundCase> cases() {
    constexpr auto decoding = LoadErrorKind::decoding;
    const std::string comment_2m(2 << 20, 'c');
    const std::string comment_512k(512 << 10, 'c');
    return {
        // GIF: a frame far past its screen, a pixel behind more codes than
        // any encoder spends on it or behind more extensions than encoders write.
        {"gif frame 2048 squared on a 1 x 1 screen", "gif",
         misc::gif_with_frame(1, 1, 2048, 2048, misc::gif_zeros(2048 * 2048)), decoding},
        {"gif frame 100 squared on a 4 x 4 screen", "gif",
         misc::gif_with_frame(4, 4, 100, 100, misc::gif_zeros(100 * 100)), std::nullopt},
        {"gif pixel after 20000 clear codes", "gif", misc::gif_with_frame(1, 1, 1, 1, misc::gif_pixel_after_clears(20000)),
         decoding},
        {"gif pixel after 1000 clear codes", "gif", misc::gif_with_frame(1, 1, 1, 1, misc::gif_pixel_after_clears(1000)),
         std::nullopt},
        {"gif behind a comment of 20 MiB", "gif", misc::gif_behind_comment(20 << 20), decoding},
        {"gif behind a comment of 1 MiB", "gif", misc::gif_behind_comment(1 << 20), std::nullopt},
        // Text headers past what encoders write.
        {"ppm comment of 2 MiB", "ppm", text("P6\n#" + comment_2m + "\n1 1\n255\n\x80\x80\x80"), decoding},
        {"ppm comment of 512 KiB", "ppm", text("P6\n#" + comment_512k + "\n1 1\n255\n\x80\x80\x80"), std::nullopt},
        {"hdr command line of 2 MiB", "hdr",
         text("#?RADIANCE\n" + comment_2m + "\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n\x80\x40\x20\x81"), decoding},
        {"hdr command line of 512 KiB", "hdr",
         text("#?RADIANCE\n" + comment_512k + "\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n\x80\x40\x20\x81"),
         std::nullopt},
        {"plain pgm sample of 128 Ki leading zeros", "pgm", text("P2\n1 1\n255\n" + std::string(128 << 10, '0') + "1\n"),
         decoding},
        {"plain pgm comment of 2 MiB in the raster", "pgm", text("P2\n1 1\n255\n#" + comment_2m + "\n1\n"), decoding},
        {"plain pgm comment of 512 KiB in the raster", "pgm", text("P2\n1 1\n255\n#" + comment_512k + "\n1\n"),
         std::nullopt},
        // Run-length BMP: runs past the row's end are clipped, their
        // indices still tested, and a stream far past its picture refused.
        {"rle8 1 x 1 with 8192 runs of 255", "bmp", rle_bmp(8, 1, repeated({255, 1}, 8192)), decoding},
        {"rle8 1 x 1 with 1000 runs of 255", "bmp", rle_bmp(8, 1, repeated({255, 1}, 1000)), std::nullopt},
        {"rle8 1 x 1 with 8192 line ends", "bmp", rle_bmp(8, 1, Bytes{1, 1} + repeated({0, 0}, 8192)), decoding},
        {"rle4 run past the row with a bad second index", "bmp", rle_bmp(4, 1, {2, 0x05}), decoding},
        {"rle8 run past the row with a bad index", "bmp", rle_bmp(8, 1, {3, 7}), decoding},
        // DDS: a side over the limit is refused from the header, before the
        // surface it lacks is looked for.
        {"dxt5 1 x 134217728 without its surface", "dds", misc::dds_dxt5(1, 134'217'728),
         LoadErrorKind::dimension_limit},
    };
}

TEST(Bounds, FilesFarPastTheirPictureAreRefusedAndThoseWithinDecode) {
    for (const BoundCase& c : cases()) {
        SCOPED_TRACE(c.name);
        auto image = decode_bytes(c.extension, c.bytes);
        if (c.refusal) {
            ASSERT_FALSE(image.has_value());
            EXPECT_EQ(image.error().kind, *c.refusal) << image.error().message;
        } else {
            EXPECT_TRUE(image.has_value()) << image.error().message;
        }
    }
}

TEST(Bounds, ClippedFramesAndRunsGiveTheirPixelsInsideThePicture) {
    // Colour 0 of the GIF's table is red; the frame covers the whole screen.
    auto gif = decode_bytes("gif", misc::gif_with_frame(4, 4, 100, 100, misc::gif_zeros(100 * 100)));
    ASSERT_TRUE(gif.has_value()) << gif.error().message;
    ASSERT_EQ(gif->width, 4u);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(testing::rgba_of(*gif)[i * 4], 255) << i;
        EXPECT_EQ(testing::rgba_of(*gif)[i * 4 + 3], 255) << i;
    }
    // Palette entry 1 is 0x405060 (blue 0x60 first in the file).
    auto bmp = decode_bytes("bmp", rle_bmp(8, 3, {5, 1}));
    ASSERT_TRUE(bmp.has_value()) << bmp.error().message;
    EXPECT_EQ(testing::rgba_of(*bmp), (Bytes{0x40, 0x50, 0x60, 255, 0x40, 0x50, 0x60, 255, 0x40, 0x50, 0x60, 255}));
}

// WebP bitstreams reach the decoder in growing windows: pictures whose
// bitstreams are several windows long give the pixels of a decode of the
// whole file, lossless and lossy alike.
TEST(Bounds, WebPLongerThanTheFirstWindowDecodesAsAWhole) {
    constexpr int side = 1100;
    const Bytes noise = noise_bytes(std::size_t{side} * side * 4, 12345);
    for (bool lossless : {true, false}) {
        SCOPED_TRACE(lossless ? "lossless" : "lossy");
        std::uint8_t* encoded = nullptr;
        const std::size_t size = lossless ? WebPEncodeLosslessRGBA(noise.data(), side, side, side * 4, &encoded)
                                          : WebPEncodeRGBA(noise.data(), side, side, side * 4, 100, &encoded);
        const Bytes file(encoded, encoded + size);
        WebPFree(encoded);
        ASSERT_GT(file.size(), std::size_t{2} << 20);
        int width = 0, height = 0;
        std::uint8_t* whole = WebPDecodeRGBA(file.data(), file.size(), &width, &height);
        ASSERT_NE(whole, nullptr);
        const Bytes expected(whole, whole + std::size_t{side} * side * 4);
        WebPFree(whole);
        auto image = decode_bytes("webp", file);
        ASSERT_TRUE(image.has_value()) << image.error().message;
        EXPECT_TRUE(testing::rgba_of(*image) == expected);
        // Cut short by a byte, it is damage, not a smaller window.
        auto cut = decode_bytes("webp", std::span(file).first(file.size() - 1));
        EXPECT_FALSE(cut.has_value());
    }
}

}  // namespace
}  // namespace trovix
