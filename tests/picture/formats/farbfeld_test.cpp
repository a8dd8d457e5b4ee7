#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "picture/convert.h"
#include "picture/formats/format_test_support.h"

namespace trovix {
namespace {

using namespace testing;

constexpr auto decode = decode_own<decode_farbfeld>;

// Two pixels whose eight samples all differ, so that swapped bytes or
// channels show.
const Bytes two_pixels = {
    'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd',  // magic
    0x00, 0x00, 0x00, 0x02,                  // width 2, big-endian
    0x00, 0x00, 0x00, 0x01,                  // height 1
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // pixel 0: R G B A
    0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,  // pixel 1
};

TEST(Farbfeld, SamplesAreBigEndianRgba16NarrowedToRgba8) {
    auto image = decode(two_pixels);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, 2u);
    EXPECT_EQ(image->height, 1u);
    EXPECT_EQ(image->layout, SampleLayout::rgba8);
    EXPECT_FALSE(image->opaque);
    // Byte-swapped samples would give 2, 4, 6, 8, 242, 244, 246, 248.
    const std::uint16_t expected[] = {0x0102, 0x0304, 0x0506, 0x0708, 0xF1F2, 0xF3F4, 0xF5F6, 0xF7F8};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(image->samples.data()[i], sample16_to_8(expected[i])) << i;
}

// A picture whose rows come in several bands, the last one short: every
// pixel lands in its own place, and a file cut in a later band fails.
TEST(Farbfeld, RowsStreamedInBandsLandInPlace) {
    const std::uint32_t width = 1000, height = 70;  // 8000-byte rows, 32 to a band
    Bytes file(two_pixels.begin(), two_pixels.begin() + 8);
    for (std::uint32_t side : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<std::uint8_t>(side >> shift));
    }
    const Bytes pixels = noise_bytes(std::size_t{width} * height * 8, 3);
    file.insert(file.end(), pixels.begin(), pixels.end());
    auto image = decode(file);
    ASSERT_TRUE(image) << image.error().message;
    ASSERT_EQ(image->samples.size(), std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < image->samples.size(); ++i) {
        ASSERT_EQ(image->samples.data()[i], sample16_to_8(static_cast<std::uint16_t>(file[16 + 2 * i] << 8 | file[17 + 2 * i])))
            << i;
    }
    file.resize(file.size() - 1);
    auto cut = decode(file);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, LoadErrorKind::decoding);
}

TEST(Farbfeld, BadHeadersAndHugeSizesFail) {
    Bytes bad_magic = two_pixels;
    bad_magic[7] = 't';
    EXPECT_EQ(decode(bad_magic).error().kind, LoadErrorKind::decoding);

    // 65536 × 65536 pixels of 8 bytes: refused from the header alone, before
    // the missing pixels are noticed.
    Bytes huge(two_pixels.begin(), two_pixels.begin() + 16);
    huge[8 + 1] = 0x01;  // width 0x00010000
    huge[12 + 1] = 0x01;  // height 0x00010000
    huge[8 + 3] = huge[12 + 3] = 0;
    EXPECT_EQ(decode(huge).error().kind, LoadErrorKind::memory_limit);

    // Exactly the budget: 8192 × 8192 × 8 bytes passes the budget and then
    // fails only because the pixels are missing.
    Bytes at_budget(two_pixels.begin(), two_pixels.begin() + 16);
    at_budget[10] = 0x20;  // width 0x2000
    at_budget[11] = 0;
    at_budget[14] = 0x20;  // height 0x2000
    at_budget[15] = 0;
    EXPECT_EQ(decode(at_budget).error().kind, LoadErrorKind::decoding);
}

TEST(Farbfeld, EveryPrefixOfAValidFileFails) {
    for (std::size_t n = 0; n < two_pixels.size(); ++n) {
        Bytes prefix(two_pixels.begin(), two_pixels.begin() + static_cast<std::ptrdiff_t>(n));
        auto image = decode(prefix);
        ASSERT_FALSE(image) << n;
        EXPECT_EQ(image.error().kind, LoadErrorKind::decoding) << n;
    }
}

TEST(FarbfeldCorpus, EdgeCaseFiles) {
    const std::string dir = corpus + "/generated-farbfeld/";
    auto zero = decode(read_bytes(dir + "zero-size-0x0.ff"));
    ASSERT_TRUE(zero) << zero.error().message;
    EXPECT_EQ(zero->width, 0u);
    EXPECT_EQ(zero->height, 0u);

    auto one = decode_bytes("ff", read_bytes(dir + "one-pixel-1x1.ff"));
    ASSERT_TRUE(one) << one.error().message;
    ASSERT_EQ(one->samples.size(), 4u);
    EXPECT_EQ(Bytes(one->samples.data(), one->samples.data() + 4), (Bytes{255, 128, 0, 127}));

    EXPECT_FALSE(decode(read_bytes(dir + "basn6a16-truncated.ff")));
    EXPECT_FALSE(decode(read_bytes(dir + "bad-magic.ff")));
}

// Each farbfeld file against the PNG it was made from, both as 8-bit RGBA.
TEST(FarbfeldCorpus, MatchesThePngOriginals) {
    struct Pair {
        std::string farbfeld, png;
    };
    std::vector<Pair> pairs;
    for (const char* stem : {"basn0g08", "basn0g16", "basn2c08", "basn2c16", "basn3p08", "basn4a16", "basn6a08",
                             "basn6a16", "bgan6a16", "tbrn2c08", "s01n3p01", "s09n3p02"}) {
        pairs.push_back({corpus + "/generated-farbfeld/" + stem + ".ff", corpus + "/pngsuite/" + stem + ".png"});
    }
    const std::string transparency = corpus + "/image-rs-image/images/farbfeld/transparency/";
    for (const auto& entry : std::filesystem::directory_iterator(transparency)) {
        std::string stem = entry.path().stem().string();
        pairs.push_back({entry.path().string(),
                         corpus + "/image-rs-image/reference/png/transparency/" + stem + ".png.png"});
    }
    for (const auto& pair : pairs) {
        auto image = decode_bytes("ff", read_bytes(pair.farbfeld));
        ASSERT_TRUE(image) << pair.farbfeld << ": " << image.error().message;
        EXPECT_TRUE(matches_reference(*image, read_png_reference(pair.png))) << pair.farbfeld;
    }
}

}  // namespace
}  // namespace trovix
