#pragma once
// Shared by the decoders' tests: reading corpus files, decoding through the
// loader or through one decoder alone, and a PNG oracle that needs none of
// the program's own decoders. A test file opens with
//
//     using namespace testing;                          // these helpers
//     constexpr auto decode = decode_own<decode_tga>;   // its decoder alone

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <spng.h>

#include "picture/formats/formats.h"
#include "picture/loading.h"
#include "picture/source.h"

namespace trovix::testing {

using Bytes = std::vector<std::uint8_t>;

// Joins byte strings, for files built from their parts.
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The same numbers on every machine, for the noise in pictures the tests
// make: a linear congruential step, whose high bits are the random ones.
class Noise {
public:
    explicit Noise(std::uint32_t seed) : state_(seed) {}
    std::uint32_t next() { return state_ = state_ * 1664525u + 1013904223u; }
    std::uint8_t byte() { return static_cast<std::uint8_t>(next() >> 24); }

private:
    std::uint32_t state_;
};

// `count` bytes of noise from `seed`.
inline Bytes noise_bytes(std::size_t count, std::uint32_t seed) {
    Noise noise(seed);
    Bytes bytes(count);
    for (auto& b : bytes) b = noise.byte();
    return bytes;
}

// `pixels` in `layout` (grey, grey and alpha, RGB or RGBA, 8 bits) as the
// RGBA the decoders write: grey to R = G = B, a missing alpha 255.
inline Bytes widened(SampleLayout layout, const Bytes& pixels) {
    const std::size_t size = bytes_per_pixel(layout);
    Bytes rgba;
    for (std::size_t i = 0; i + size <= pixels.size(); i += size) {
        const std::uint8_t* p = pixels.data() + i;
        if (size <= 2) {
            rgba.insert(rgba.end(), {p[0], p[0], p[0], size == 2 ? p[1] : std::uint8_t{255}});
        } else {
            rgba.insert(rgba.end(), {p[0], p[1], p[2], size == 4 ? p[3] : std::uint8_t{255}});
        }
    }
    return rgba;
}

inline const std::string corpus = TROVIX_CORPUS_DIR;

inline std::string corpus_path(std::string_view relative) { return std::string(TROVIX_CORPUS_DIR) + "/" + std::string(relative); }

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The loader's path from the extension on: decode, convert to straight RGBA,
// dimension test.
inline Result<DecodedImage> decode_bytes(std::string_view extension, std::span<const std::uint8_t> bytes) {
    Source source = Source::from_memory(bytes);
    return decode_straight_rgba(extension, source);
}

using Decoder = Result<DecodedImage> (*)(Source&, std::uint64_t);

// One decoder alone, with the loader's whole budget: the image in the
// decoder's own sample layout, unconverted.
template <Decoder decoder>
Result<DecodedImage> decode_own(std::span<const std::uint8_t> bytes) {
    Source source = Source::from_memory(bytes);
    return decoder(source, allocation_budget);
}

inline std::vector<std::uint8_t> rgba_of(const DecodedImage& image) {
    return {image.samples.data(), image.samples.data() + image.samples.size()};
}

struct ReferenceImage {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// A PNG decoded by libspng itself as 8-bit straight RGBA: the expected pixels
// of the suites that ship PNG references, independent of the PNG decoder, so
// that a fault there can never turn another format's test into a pass or a
// skip. 16-bit samples are rounded to the nearest of 256 levels, as the
// loader's conversion does. A reference that is missing or that libspng
// cannot decode fails the test and comes back empty.
inline ReferenceImage read_png_reference(const std::string& path) {
    std::vector<std::uint8_t> bytes = read_bytes(path);
    ReferenceImage ref;
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, bytes.data(), bytes.size());
    spng_ihdr ihdr{};
    const bool wide = spng_get_ihdr(ctx, &ihdr) == 0 && ihdr.bit_depth == 16;
    const spng_format format = wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    std::size_t size = 0;
    std::vector<std::uint8_t> decoded;
    if (ihdr.width != 0 && spng_decoded_image_size(ctx, format, &size) == 0) {
        decoded.resize(size);
        if (spng_decode_image(ctx, decoded.data(), size, format, SPNG_DECODE_TRNS) != 0) decoded.clear();
    }
    spng_ctx_free(ctx);
    if (decoded.empty()) {
        ADD_FAILURE() << path << ": the reference PNG is missing or unreadable";
        return ref;
    }
    ref.width = ihdr.width;
    ref.height = ihdr.height;
    if (!wide) {
        ref.rgba = std::move(decoded);
        return ref;
    }
    ref.rgba.resize(decoded.size() / 2);
    for (std::size_t i = 0; i < ref.rgba.size(); ++i) {
        std::uint16_t v;
        std::memcpy(&v, decoded.data() + 2 * i, 2);
        ref.rgba[i] = static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
    }
    return ref;
}

// How closely a decoded picture must match its reference.
struct Closeness {
    int tolerance = 0;  // the largest difference allowed in any sample
    // Whether alpha counts: some references drop an alpha that the format
    // stores, or invent one that it does not.
    bool alpha = true;
    // Whether colours under alpha 0 in both count: references differ in
    // what they keep there.
    bool hidden_colours = true;
};

// A straight RGBA picture against its reference, sample by sample; the
// failure names the first sample that differs too much.
inline ::testing::AssertionResult matches_reference(const DecodedImage& got, const ReferenceImage& want,
                                                    Closeness closeness = {}) {
    if (got.width != want.width || got.height != want.height) {
        return ::testing::AssertionFailure() << "size " << got.width << "x" << got.height << ", reference "
                                             << want.width << "x" << want.height;
    }
    const std::size_t samples = got.width * got.height * 4;
    if (got.samples.size() != samples || want.rgba.size() != samples) {
        return ::testing::AssertionFailure() << got.samples.size() << " samples, reference " << want.rgba.size()
                                             << ", expected " << samples << " of straight RGBA";
    }
    const std::uint8_t* a = got.samples.data();
    const std::uint8_t* b = want.rgba.data();
    for (std::size_t i = 0; i < samples; ++i) {
        const std::size_t alpha_at = i - i % 4 + 3;
        if (i % 4 == 3 && !closeness.alpha) continue;
        if (i % 4 != 3 && !closeness.hidden_colours && a[alpha_at] == 0 && b[alpha_at] == 0) continue;
        if (std::abs(a[i] - b[i]) > closeness.tolerance) {
            return ::testing::AssertionFailure() << "pixel " << i / 4 << " channel " << i % 4 << ": " << int(a[i])
                                                 << ", reference " << int(b[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

// Largest difference between two equally long byte strings.
inline int max_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    int worst = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

// Every proper prefix of a valid file is a clean decoding failure, never a
// success made up from missing data. `name` tells the file in failures.
inline void expect_every_prefix_fails(std::string_view extension, const std::vector<std::uint8_t>& bytes,
                                      std::size_t step = 1, std::string_view name = {}) {
    SCOPED_TRACE(std::string(name));
    ASSERT_TRUE(decode_bytes(extension, bytes).has_value()) << "the whole file must decode";
    for (std::size_t length = 0; length < bytes.size(); length += step) {
        std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        auto decoded = decode_bytes(extension, prefix);
        ASSERT_FALSE(decoded.has_value()) << "a prefix of " << length << " of " << bytes.size() << " bytes decoded";
        EXPECT_EQ(decoded.error().kind, LoadErrorKind::decoding) << "prefix of " << length << " bytes";
    }
}

inline std::vector<std::filesystem::path> files_under(const std::string& folder, std::string_view extension) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == extension) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace trovix::testing
