#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

// The reference implementation, compiled here alone: its encoder makes the
// fixtures, its decoder is the oracle the streaming decoder is held to.
#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>

#include "picture/formats/format_test_support.h"

namespace trovix {
namespace {

using namespace testing;

// A 3 × 2 image whose six pixels all differ in every channel, so that a
// flip, a transposition or a channel swap shows.
std::vector<std::uint8_t> six_pixels_rgba() {
    return {10, 20, 30, 255, 40, 50, 60, 128, 70, 80, 90, 0, 100, 110, 120, 64, 130, 140, 150, 200, 160, 170, 180, 255};
}

std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& pixels, int width, int height, int channels) {
    qoi_desc desc{static_cast<unsigned>(width), static_cast<unsigned>(height), static_cast<unsigned char>(channels),
                  QOI_SRGB};
    int length = 0;
    void* encoded = qoi_encode(pixels.data(), &desc, &length);
    std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(encoded), static_cast<std::uint8_t*>(encoded) + length);
    std::free(encoded);
    return bytes;
}

std::vector<std::uint8_t> drop_alpha(const std::vector<std::uint8_t>& rgba) {
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), rgba.begin() + i, rgba.begin() + i + 3);
    return rgb;
}

TEST(QoiDecoder, RgbaAndRgbFixturesDecodeExactly) {
    const auto rgba = six_pixels_rgba();
    auto decoded = decode_bytes("qoi", encode(rgba, 3, 2, 4));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(decoded->width, 3u);
    EXPECT_EQ(decoded->height, 2u);
    EXPECT_EQ(rgba_of(*decoded), rgba);

    auto opaque = rgba;
    for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
    decoded = decode_bytes("qoi", encode(drop_alpha(rgba), 3, 2, 3));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(rgba_of(*decoded), opaque);
}

TEST(QoiDecoder, EveryPrefixOfAValidFileFails) {
    // Runs and index hits as well as literal pixels, so that cuts fall inside every kind of chunk.
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < 64; ++i) {
        std::uint8_t v = static_cast<std::uint8_t>(i < 20 ? 7 : i * 13);
        pixels.insert(pixels.end(), {v, static_cast<std::uint8_t>(v ^ 0x55), static_cast<std::uint8_t>(i % 3 ? v : 9),
                                     static_cast<std::uint8_t>(i % 5 ? 255 : 100)});
    }
    testing::expect_every_prefix_fails("qoi", encode(pixels, 8, 8, 4));
}

std::vector<std::uint8_t> header(std::uint32_t width, std::uint32_t height, std::uint8_t channels,
                                 std::uint8_t colorspace = 0, const char* magic = "qoif") {
    std::vector<std::uint8_t> bytes(magic, magic + 4);
    for (std::uint32_t v : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    bytes.push_back(channels);
    bytes.push_back(colorspace);
    return bytes;
}

struct HeaderCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    LoadErrorKind kind;
};

TEST(QoiDecoder, HeadersAreJudgedBeforeAnyPixel) {
    const HeaderCase cases[] = {
        {"empty file", {}, LoadErrorKind::decoding},
        {"wrong magic", header(1, 1, 4, 0, "qoix"), LoadErrorKind::decoding},
        {"two channels", header(1, 1, 2), LoadErrorKind::decoding},
        {"colour space 2", header(1, 1, 4, 2), LoadErrorKind::decoding},
        {"no pixels", header(0, 5, 4), LoadErrorKind::decoding},
        // Budget boundaries with headers alone: over the budget is refused
        // before the missing data is noticed, within it is not.
        {"RGBA 16384 x 8193", header(16384, 8193, 4), LoadErrorKind::memory_limit},
        {"RGB 16384 x 10923", header(16384, 10923, 3), LoadErrorKind::memory_limit},
        {"RGBA 16384 x 8192", header(16384, 8192, 4), LoadErrorKind::decoding},
        {"RGB 16384 x 10922", header(16384, 10922, 3), LoadErrorKind::decoding},
        {"width times height wraps 32 bits", header(65536, 65536, 3), LoadErrorKind::memory_limit},
    };
    for (const HeaderCase& c : cases) {
        auto decoded = decode_bytes("qoi", c.bytes);
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error().kind, c.kind) << c.name << ": " << decoded.error().message;
    }
}

// Streams of random chunks of every kind, decoded by the reference decoder
// and by ours, in files of either channel count, some with runs that pass the
// last pixel; long enough that chunks straddle the windows the file is read in.
TEST(QoiDecoder, RandomChunkStreamsDecodeAsTheReferenceDecodes) {
    Noise noise(5);
    auto next = [&] { return noise.byte(); };
    for (int round = 0; round < 60; ++round) {
        const int channels = round % 2 ? 3 : 4;
        const std::uint32_t width = round < 50 ? 37 : 700, height = round < 50 ? 23 : 300;
        Bytes file = header(width, height, static_cast<std::uint8_t>(channels));
        std::uint64_t covered = 0;
        while (covered < std::uint64_t{width} * height) {
            const std::uint8_t kind = next() % 6;
            if (kind == 0) {
                file.insert(file.end(), {0xfe, next(), next(), next()});
            } else if (kind == 1) {
                file.insert(file.end(), {0xff, next(), next(), next(), next()});
            } else if (kind == 2) {
                file.insert(file.end(), {static_cast<std::uint8_t>(0x80 | (next() & 0x3f)), next()});
            } else if (kind == 3) {
                // Runs 63 and 64 would be the RGB and RGBA tags.
                const std::uint8_t run = next() % 62;
                file.push_back(static_cast<std::uint8_t>(0xc0 | run));
                covered += run;
            } else {
                file.push_back(static_cast<std::uint8_t>(next() & 0x7f));  // index hit or difference
            }
            ++covered;
        }
        file.insert(file.end(), {0, 0, 0, 0, 0, 0, 0, 1});

        qoi_desc desc{};
        void* reference = qoi_decode(file.data(), static_cast<int>(file.size()), &desc, channels);
        ASSERT_NE(reference, nullptr) << round;
        const auto* ref = static_cast<const std::uint8_t*>(reference);
        Bytes want;
        for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
            want.insert(want.end(), ref + i * channels, ref + i * channels + 3);
            want.push_back(channels == 4 ? ref[i * channels + 3] : 255);
        }
        std::free(reference);
        auto decoded = decode_own<decode_qoi>(file);
        ASSERT_TRUE(decoded.has_value()) << round << ": " << decoded.error().message;
        EXPECT_EQ(decoded->layout, SampleLayout::rgba8);
        EXPECT_EQ(decoded->opaque, channels == 3) << round;
        ASSERT_TRUE(rgba_of(*decoded) == want) << round;
    }
}

TEST(QoiDecoder, DataWithoutItsEndMarkerFails) {
    auto bytes = encode(six_pixels_rgba(), 3, 2, 4);
    bytes.resize(bytes.size() - 8);
    EXPECT_FALSE(decode_bytes("qoi", bytes).has_value());
}

TEST(QoiDecoder, OfficialTestImagesMatchTheirPngs) {
    const char* names[] = {"qoi-test-images/edgecase", "qoi-test-images/qoi_logo", "qoi-test-images/testcard",
                           "qoi-test-images/testcard_rgba", "qoi-test-images/dice", "qoi-test-images/kodim10",
                           "pillow/hopper", "pillow/pil123rgba"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        auto reference = read_png_reference(corpus_path(std::string(name) + ".png"));
        ASSERT_FALSE(reference.rgba.empty());
        auto decoded = decode_bytes("qoi", read_bytes(corpus_path(std::string(name) + ".qoi")));
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(decoded->width, reference.width);
        EXPECT_EQ(decoded->height, reference.height);
        EXPECT_TRUE(rgba_of(*decoded) == reference.rgba);
    }
}

TEST(QoiDecoder, FirstChunkMayHitTheZeroedIndex) {
    // The index starts all zero, so an index hit before any pixel gives (0, 0, 0, 0).
    auto bytes = header(1, 1, 4);
    bytes.insert(bytes.end(), {0x35, 0, 0, 0, 0, 0, 0, 0, 1});
    auto decoded = decode_bytes("qoi", bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(rgba_of(*decoded), (std::vector<std::uint8_t>{0, 0, 0, 0}));

    // The same chunk with the end marker left out, as another suite has it:
    // the reference decoder takes no file without its end marker.
    decoded = decode_bytes("qoi", read_bytes(corpus_path("pillow/op_index.qoi")));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, LoadErrorKind::decoding);
}

}  // namespace
}  // namespace trovix
