// Conversion of every sample layout to 8-bit RGBA, and the premultiplication
// that pictures store.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "picture/convert.h"

namespace trovix {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Convert, SixteenBitSamplesRoundToNearest) {
    struct Case {
        std::uint16_t in;
        std::uint8_t out;
    };
    for (Case c : {Case{0, 0}, Case{128, 0}, Case{129, 1}, Case{65535, 255}}) EXPECT_EQ(sample16_to_8(c.in), c.out) << c.in;
    // (v + 128) / 257 is v × 255 / 65535 rounded, halves up, for every value.
    for (std::uint32_t v = 0; v <= 65535; ++v) {
        ASSERT_EQ(sample16_to_8(static_cast<std::uint16_t>(v)), (v * 255 * 2 + 65535) / (65535 * 2)) << v;
    }
}

TEST(Convert, FloatSamplesAreClampedAndRoundedHalfAway) {
    struct Case {
        float in;
        std::uint8_t out;
    };
    const Case cases[] = {{-0.5f, 0},  {0.5f, 128}, {1.0f, 255}, {7.0f, 255},
                          {0.0f, 0},   {-0.0f, 0},  {0.25f, 64}, {0.75f, 191},
                          {std::numeric_limits<float>::infinity(), 255},
                          {-std::numeric_limits<float>::infinity(), 0}};
    for (Case c : cases) EXPECT_EQ(sample_float_to_8(c.in), c.out) << c.in;
    // Not a number, of either sign, is 0, as the conversion promises.
    EXPECT_EQ(sample_float_to_8(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(sample_float_to_8(-std::numeric_limits<float>::quiet_NaN()), 0);
}

template <class Sample>
DecodedImage image_of(SampleLayout layout, std::vector<Sample> samples, std::size_t width) {
    auto buffer = PixelBuffer::allocate(samples.size() * sizeof(Sample));
    std::memcpy(buffer->data(), samples.data(), samples.size() * sizeof(Sample));
    std::size_t height = samples.size() * sizeof(Sample) / bytes_per_pixel(layout) / width;
    return DecodedImage{width, height, layout, std::move(*buffer)};
}

Bytes rgba_of(const DecodedImage& image) { return Bytes(image.samples.bytes().begin(), image.samples.bytes().end()); }

TEST(Convert, EveryLayoutBecomesStraightRgba) {
    struct Case {
        const char* name;
        DecodedImage image;
        Bytes expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<Case> cases;
    cases.push_back({"gray8", image_of<std::uint8_t>(SampleLayout::gray8, {7, 200}, 2), {7, 7, 7, 255, 200, 200, 200, 255}});
    cases.push_back({"gray_alpha8", image_of<std::uint8_t>(SampleLayout::gray_alpha8, {7, 0, 200, 99}, 1),
                     {7, 7, 7, 0, 200, 200, 200, 99}});
    cases.push_back({"rgb8", image_of<std::uint8_t>(SampleLayout::rgb8, {1, 2, 3, 4, 5, 6}, 2),
                     {1, 2, 3, 255, 4, 5, 6, 255}});
    cases.push_back({"gray16", image_of<std::uint16_t>(SampleLayout::gray16, {129, 65535}, 2),
                     {1, 1, 1, 255, 255, 255, 255, 255}});
    cases.push_back({"gray_alpha16", image_of<std::uint16_t>(SampleLayout::gray_alpha16, {0x1280, 128, 65535, 129}, 2),
                     {18, 18, 18, 0, 255, 255, 255, 1}});
    cases.push_back({"rgb16", image_of<std::uint16_t>(SampleLayout::rgb16, {0, 0x7F7F, 65535}, 1), {0, 127, 255, 255}});
    cases.push_back({"rgba16", image_of<std::uint16_t>(SampleLayout::rgba16, {65535, 128, 129, 0x8000}, 1),
                     {255, 0, 1, 128}});
    cases.push_back({"rgb32f", image_of<float>(SampleLayout::rgb32f, {-0.5f, 0.5f, 7.0f}, 1), {0, 128, 255, 255}});
    cases.push_back({"rgba32f", image_of<float>(SampleLayout::rgba32f, {1.0f, 0.25f, 0.0f, 0.5f}, 1),
                     {255, 64, 0, 128}});
    for (Case& c : cases) {
        auto rgba = to_rgba8(std::move(c.image));
        ASSERT_TRUE(rgba) << c.name;
        EXPECT_EQ(rgba->layout, SampleLayout::rgba8) << c.name;
        EXPECT_EQ(rgba_of(*rgba), c.expected) << c.name;
    }
    // A NaN sample does not end the program, and the other channels convert.
    auto with_nan = to_rgba8(image_of<float>(SampleLayout::rgba32f, {nan, 1.0f, 0.0f, 1.0f}, 1));
    ASSERT_TRUE(with_nan);
    EXPECT_EQ(with_nan->samples.data()[0], 0);
    EXPECT_EQ(with_nan->samples.data()[1], 255);
    EXPECT_EQ(with_nan->samples.data()[3], 255);
}

// A palette whose entries all differ, in every byte, for the index lookups.
const Palette& test_palette() {
    static const Palette palette = [] {
        Palette entries{};
        for (std::uint32_t i = 0; i < 256; ++i) entries[i] = pack(i, 255 - i, (i * 7) & 255, 255 - i / 2);
        return entries;
    }();
    return palette;
}

// The conversions go in blocks with a pixel-by-pixel tail; each must equal
// the plain per-sample reference at every length (blocks, tails, none) and
// input alignment, on samples that reach every byte value.
TEST(Convert, BlockedConversionsEqualThePlainReference) {
    using Reference = std::array<std::uint8_t, 4> (*)(const std::uint8_t*);
    struct Case {
        const char* name;
        std::size_t in_bytes;  // a pixel
        void (*convert)(const std::uint8_t*, std::uint8_t*, std::size_t);
        Reference reference;
    };
    const Case cases[] = {
        {"rgb8", 3, rgb8_to_rgba8, [](const std::uint8_t* p) { return std::array<std::uint8_t, 4>{p[0], p[1], p[2], 255}; }},
        {"bgr8", 3, bgr8_to_rgba8, [](const std::uint8_t* p) { return std::array<std::uint8_t, 4>{p[2], p[1], p[0], 255}; }},
        {"bgra8", 4, bgra8_to_rgba8, [](const std::uint8_t* p) { return std::array<std::uint8_t, 4>{p[2], p[1], p[0], p[3]}; }},
        {"bgrx8", 4, bgrx8_to_rgba8, [](const std::uint8_t* p) { return std::array<std::uint8_t, 4>{p[2], p[1], p[0], 255}; }},
        {"gray8", 1, gray8_to_rgba8, [](const std::uint8_t* p) { return std::array<std::uint8_t, 4>{p[0], p[0], p[0], 255}; }},
        {"gray_alpha8", 2, gray_alpha8_to_rgba8,
         [](const std::uint8_t* p) { return std::array<std::uint8_t, 4>{p[0], p[0], p[0], p[1]}; }},
        {"samples8, 1 channel", 1, [](const std::uint8_t* i, std::uint8_t* o, std::size_t n) { samples8_to_rgba8(i, o, n, 1); },
         [](const std::uint8_t* p) { return std::array<std::uint8_t, 4>{p[0], p[0], p[0], 255}; }},
        {"samples8, 2 channels", 2, [](const std::uint8_t* i, std::uint8_t* o, std::size_t n) { samples8_to_rgba8(i, o, n, 2); },
         [](const std::uint8_t* p) { return std::array<std::uint8_t, 4>{p[0], p[0], p[0], p[1]}; }},
        {"samples8, 3 channels", 3, [](const std::uint8_t* i, std::uint8_t* o, std::size_t n) { samples8_to_rgba8(i, o, n, 3); },
         [](const std::uint8_t* p) { return std::array<std::uint8_t, 4>{p[0], p[1], p[2], 255}; }},
        {"samples8, 4 channels", 4, [](const std::uint8_t* i, std::uint8_t* o, std::size_t n) { samples8_to_rgba8(i, o, n, 4); },
         [](const std::uint8_t* p) { return std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]}; }},
        {"indices8", 1,
         [](const std::uint8_t* i, std::uint8_t* o, std::size_t n) {
             EXPECT_TRUE(indices8_to_rgba8(i, test_palette(), 256, o, n));
         },
         [](const std::uint8_t* p) {
             std::array<std::uint8_t, 4> rgba;
             std::memcpy(rgba.data(), &test_palette()[p[0]], 4);
             return rgba;
         }},
    };
    // 1,100 pixels of every byte value in a changing order, from 4 offsets.
    Bytes source(1100 * 4 + 3);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 167 + i / 256);
    for (const Case& c : cases) {
        for (std::size_t offset = 0; offset < 4; ++offset) {
            for (std::size_t pixels : {0, 1, 3, 4, 5, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 100, 1100}) {
                const std::uint8_t* in = source.data() + offset;
                Bytes out(pixels * 4 + 4, 0xee);
                c.convert(in, out.data(), pixels);
                Bytes expected(pixels * 4 + 4, 0xee);  // nothing past the last pixel is written
                for (std::size_t i = 0; i < pixels; ++i) {
                    auto rgba = c.reference(in + i * c.in_bytes);
                    std::memcpy(&expected[i * 4], rgba.data(), 4);
                }
                ASSERT_EQ(out, expected) << c.name << ", " << pixels << " pixels from offset " << offset;
            }
        }
    }
}

// An index past the palette's real entries is reported wherever it lies.
TEST(Convert, PaletteLookupReportsAnIndexPastItsEntries) {
    Bytes out(4 * 64);
    for (std::size_t at : {0, 20, 63}) {
        Bytes indices(64, 2);
        indices[at] = 3;
        EXPECT_FALSE(indices8_to_rgba8(indices.data(), test_palette(), 3, out.data(), 64)) << at;
        indices[at] = 2;
        EXPECT_TRUE(indices8_to_rgba8(indices.data(), test_palette(), 3, out.data(), 64)) << at;
    }
}

// Big-endian samples, as farbfeld and PNM store them, against the scalar
// rule for every 16-bit value, over lengths that end inside a vector block
// and at its edges.
TEST(Convert, BigEndianSixteenBitSamplesNarrowEveryValue) {
    Bytes in(2 * 65536);
    for (std::size_t v = 0; v < 65536; ++v) {
        in[2 * v] = static_cast<std::uint8_t>(v >> 8);
        in[2 * v + 1] = static_cast<std::uint8_t>(v);
    }
    for (std::size_t count : {std::size_t{65536}, std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{33},
                              std::size_t{65535}}) {
        Bytes out(count + 1, 0xAA);
        const std::size_t first = 65536 - count;
        be16_to_8(in.data() + 2 * first, out.data(), count);
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(out[i], sample16_to_8(static_cast<std::uint16_t>(first + i))) << count << " at " << i;
        }
        ASSERT_EQ(out[count], 0xAA) << count;  // nothing past the last sample
    }
}

// Every 16-bit value through each 16-bit layout, at lengths with and without
// a tail, against sample16_to_8 (checked above against v × 255 / 65535).
TEST(Convert, SixteenBitLayoutsNarrowEveryValue) {
    struct Case {
        SampleLayout layout;
        std::size_t channels;
    };
    const Case cases[] = {{SampleLayout::gray16, 1}, {SampleLayout::gray_alpha16, 2}, {SampleLayout::rgb16, 3},
                          {SampleLayout::rgba16, 4}};
    for (const Case& c : cases) {
        for (std::size_t extra : {0, 1, 7}) {
            // Samples 0 to 65535 in order, then on from 7 so that values
            // land in other channels; with `extra` the pixel count is a
            // multiple of no block.
            const std::size_t pixels = (65536 + c.channels - 1) / c.channels + 1024 + extra;
            std::vector<std::uint16_t> samples(pixels * c.channels);
            for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(i + i / 65536 * 7);
            auto rgba = to_rgba8(image_of<std::uint16_t>(c.layout, samples, pixels));
            ASSERT_TRUE(rgba);
            const Bytes out = rgba_of(*rgba);
            ASSERT_EQ(out.size(), pixels * 4);
            for (std::size_t i = 0; i < pixels; ++i) {
                const std::uint16_t* s = &samples[i * c.channels];
                const std::uint8_t first = sample16_to_8(s[0]);
                std::array<std::uint8_t, 4> expected{first, first, first, 255};
                if (c.channels >= 3) expected = {first, sample16_to_8(s[1]), sample16_to_8(s[2]), 255};
                if (c.channels == 2) expected[3] = sample16_to_8(s[1]);
                if (c.channels == 4) expected[3] = sample16_to_8(s[3]);
                ASSERT_EQ(0, std::memcmp(&out[i * 4], expected.data(), 4))
                    << "layout of " << c.channels << " channels, pixel " << i << ", first sample " << s[0];
            }
        }
    }
}

TEST(Convert, RgbaImageIsHandedOverWithoutCopy) {
    DecodedImage image = image_of<std::uint8_t>(SampleLayout::rgba8, {1, 2, 3, 4}, 1);
    const std::uint8_t* before = image.samples.data();
    auto rgba = to_rgba8(std::move(image));
    ASSERT_TRUE(rgba);
    EXPECT_EQ(rgba->samples.data(), before);
}

double srgb_to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double linear_to_srgb(double l) { return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055; }

std::uint8_t premultiplied(int channel, int alpha) {
    double linear = srgb_to_linear(channel / 255.0) * alpha / 255.0;
    return static_cast<std::uint8_t>(std::lround(linear_to_srgb(linear) * 255.0));
}

TEST(Premultiply, OpaqueKeepsTransparentBecomesBlackOthersInLinearLight) {
    Bytes pixels = {200, 100, 50, 255,  // opaque: unchanged
                    200, 100, 50, 0,    // transparent: black
                    200, 100, 50, 128,  // half: in linear light, not 200 × 128 / 255
                    255, 255, 255, 1};
    premultiply(pixels);
    Bytes expected = {200, 100, 50, 255, 0, 0, 0, 0,
                      premultiplied(200, 128), premultiplied(100, 128), premultiplied(50, 128), 128,
                      premultiplied(255, 1), premultiplied(255, 1), premultiplied(255, 1), 1};
    EXPECT_EQ(pixels, expected);
    // Half coverage of sRGB 200 in linear light is about sRGB 147, well above 100.
    EXPECT_NEAR(pixels[8], 147, 1);
}

TEST(Premultiply, EveryChannelAndAlphaAmongOpaqueRuns) {
    // Each (channel, alpha) pair once, with runs of opaque pixels of varying
    // length between them, so that the skipping of opaque runs starts at every
    // offset.
    Bytes pixels, expected;
    int run = 0;
    for (int a = 0; a < 256; ++a) {
        for (int c = 0; c < 256; c += 3) {
            auto channel = static_cast<std::uint8_t>(c);
            pixels.insert(pixels.end(), {channel, static_cast<std::uint8_t>(255 - c), 9, static_cast<std::uint8_t>(a)});
            std::uint8_t r = a == 255 ? channel : premultiplied(c, a);
            std::uint8_t g = a == 255 ? static_cast<std::uint8_t>(255 - c) : premultiplied(255 - c, a);
            std::uint8_t b = a == 255 ? 9 : premultiplied(9, a);
            expected.insert(expected.end(), {r, g, b, static_cast<std::uint8_t>(a)});
            for (int i = 0; i < run % 6; ++i) {
                pixels.insert(pixels.end(), {1, 2, 3, 255});
                expected.insert(expected.end(), {1, 2, 3, 255});
            }
            ++run;
        }
    }
    premultiply(pixels);
    ASSERT_EQ(pixels.size(), expected.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) ASSERT_EQ(pixels[i], expected[i]) << "byte " << i;
}

}  // namespace
}  // namespace trovix
