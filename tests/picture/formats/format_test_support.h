#pragma once
// Shared by the decoders' tests: reading corpus files, decoding through the
// loader, and a PNG oracle.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <spng.h>

#include "picture/loading.h"
#include "picture/source.h"

namespace trovix::testing {

using Bytes = std::vector<std::uint8_t>;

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

inline std::vector<std::uint8_t> rgba_of(const DecodedImage& image) {
    return {image.samples.data(), image.samples.data() + image.samples.size()};
}

struct ReferenceImage {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// A PNG decoded by libspng itself as 8-bit straight RGBA: the expected pixels
// of the suites that ship PNG references, independent of the PNG decoder.
inline ReferenceImage read_png_reference(const std::string& path) {
    std::vector<std::uint8_t> bytes = read_bytes(path);
    ReferenceImage ref;
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, bytes.data(), bytes.size());
    spng_ihdr ihdr{};
    std::size_t size = 0;
    if (spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
        ref.rgba.resize(size);
        if (spng_decode_image(ctx, ref.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) == 0) {
            ref.width = ihdr.width;
            ref.height = ihdr.height;
        } else {
            ref.rgba.clear();
        }
    }
    spng_ctx_free(ctx);
    return ref;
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
