// The PNG decoder against libspng decoding the same bytes on its own: every
// PNG of the corpus gives the same picture, or fails with the same kind, and
// the row filters against their scalar reference.

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zlib.h>

#include "testdata/bombs.h"
#include "picture/convert.h"
#include "picture/formats/format_test_support.h"
#include "testdata/png_libspng.h"
#include "picture/formats/png/png_unfilter.h"

namespace trovix {
namespace {

using testing::Bytes;

// libspng's result as the loader turns it into straight RGBA.
Result<DecodedImage> oracle(const Bytes& bytes) {
    Source source = Source::from_memory(bytes);
    auto decoded = testing::decode_png_libspng(source);
    if (!decoded) return decoded;
    // The size limit is applied here so that an oversized picture fails with a kind the decoder's
    // own error can be compared with. A side of exactly max_dimension still passes.
    if (decoded->width > max_dimension || decoded->height > max_dimension) {
        return fail(LoadErrorKind::dimension_limit, "too large");
    }
    return to_rgba8(std::move(*decoded));
}

// Each file is decoded twice from the same bytes. The outcomes are compared first, then the error
// kinds if both failed, or size, opacity and pixels if both succeeded. A mismatch is recorded
// without ending the loop, so one run reports every differing file.
TEST(PngOracle, EveryCorpusFileDecodesAsLibspngDecodesIt) {
    int compared = 0;
    for (const auto& path : testing::files_under(testing::corpus, ".png")) {
        SCOPED_TRACE(path.string());
        const Bytes bytes = testing::read_bytes(path.string());
        auto expected = oracle(bytes);
        auto actual = testing::decode_bytes("png", bytes);
        // Counted before the early exits below, so files that fail to decode count too.
        ++compared;
        const std::string name = path.lexically_relative(testing::corpus).string();
        if (actual.has_value() != expected.has_value()) {
            // The two outcomes differ here, so exactly one side holds an error: libspng's if the
            // decoder succeeded, otherwise the decoder's. error() is read from that side alone.
            ADD_FAILURE() << name << (actual ? " decodes, libspng: " + expected.error().message
                                             : " fails: " + actual.error().message);
            continue;
        }
        if (!expected) {
            EXPECT_EQ(actual.error().kind, expected.error().kind) << name << ": " << actual.error().message;
            continue;
        }
        EXPECT_EQ(actual->width, expected->width);
        EXPECT_EQ(actual->height, expected->height);
        EXPECT_EQ(actual->opaque, expected->opaque);
        // Comparing inside EXPECT_TRUE makes a failure print the name, not two whole pixel
        // buffers.
        EXPECT_TRUE(testing::rgba_of(*actual) == testing::rgba_of(*expected)) << name;
    }
    // Without this floor, an empty or misplaced corpus would run the loop zero times and pass.
    EXPECT_GT(compared, 600);
}

// The decoding of `bytes` by both, compared.
void expect_as_libspng(const Bytes& bytes, const std::string& name) {
    auto expected = oracle(bytes);
    auto actual = testing::decode_bytes("png", bytes);
    // A failed ASSERT returns from this helper alone, so the caller goes on to its next stream.
    ASSERT_EQ(actual.has_value(), expected.has_value())
        << name << ": " << (actual ? "libspng: " + expected.error().message : actual.error().message);
    if (!expected) {
        EXPECT_EQ(actual.error().kind, expected.error().kind) << name;
    } else {
        EXPECT_EQ(actual->width, expected->width) << name;
        EXPECT_TRUE(testing::rgba_of(*actual) == testing::rgba_of(*expected)) << name;
    }
}

// A zlib stream of `raw` as `blocks`: empty stored blocks before the data (a
// stream padded far past its rows), a wrong checksum, or plain.
enum class Stream { plain, padded, bad_checksum };

Bytes zlib_stream(const Bytes& raw, Stream kind) {
    // The two-byte zlib header is written by hand: deflate with a 32 KiB window. Read big-endian
    // it is 30721 = 31 × 991, and the format requires a multiple of 31.
    Bytes out = {0x78, 0x01};
    if (kind == Stream::padded) {
        // Each block is a non-final stored header, length 0 and its complement 0xffff. The 2000
        // blocks add 10,000 bytes that inflate to nothing and end on a byte boundary, so the
        // deflate data can follow directly.
        for (int i = 0; i < 2000; ++i) out.insert(out.end(), {0x00, 0x00, 0x00, 0xff, 0xff});
    }
    z_stream z{};
    // Negative window bits give raw deflate, with no header or checksum of its own, since both are
    // written by hand around it.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // A buffer of deflateBound bytes lets the single Z_FINISH call below complete the stream;
    // total_out then gives the size to trim to.
    Bytes deflated(deflateBound(&z, static_cast<uLong>(raw.size())));
    z.next_in = const_cast<Bytef*>(raw.data());
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = deflated.data();
    z.avail_out = static_cast<uInt>(deflated.size());
    deflate(&z, Z_FINISH);
    deflated.resize(z.total_out);
    deflateEnd(&z);
    out.insert(out.end(), deflated.begin(), deflated.end());
    // The checksum covers the uncompressed rows, so the empty blocks do not change it.
    uLong check = adler32(adler32(0, nullptr, 0), raw.data(), static_cast<uInt>(raw.size()));
    if (kind == Stream::bad_checksum) check ^= 1;
    bombs::put32be(out, static_cast<std::uint32_t>(check));
    return out;
}

// An 8-bit gray or palette picture of 13 × 11 from its filtered rows, the
// stream cut into IDAT chunks of `chunk` bytes.
Bytes png_of(std::uint8_t colour_type, const Bytes& stream, std::size_t chunk = 1 << 20) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    bombs::put32be(ihdr, 13), bombs::put32be(ihdr, 11);
    ihdr.insert(ihdr.end(), {8, colour_type, 0, 0, 0});
    bombs::png_chunk(out, "IHDR", ihdr);
    // Twelve bytes make four entries, so indices 0 to 3 are valid. The palette has to precede the
    // image data.
    if (colour_type == 3) bombs::png_chunk(out, "PLTE", {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120});
    // The last chunk takes what remains: 5 bytes with `chunk` 2 give chunks of 2, 2 and 1. `chunk`
    // must not be 0, or the loop would never advance.
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const std::size_t end = std::min(stream.size(), at + chunk);
        bombs::png_chunk(out, "IDAT", Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                            stream.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    bombs::png_chunk(out, "IEND", {});
    return out;
}

// `rows` rows of 13 values, every filter type in turn.
Bytes filtered_rows(int rows) {
    Bytes raw;
    for (int y = 0; y < rows; ++y) {
        // Each row is 14 bytes, the filter type and then 13 filtered values. Types run 0 to 4 and
        // start again at row 5.
        raw.push_back(static_cast<std::uint8_t>(y % 5));
        for (int x = 0; x < 13; ++x) raw.push_back(static_cast<std::uint8_t>(x * 37 + y * 11));
    }
    return raw;
}

TEST(PngOracle, DamagedAndUnusualStreamsAsLibspng) {
    // Gray rows may take any value; palette rows hold indices 0 to 3 with
    // filter 0, which keeps them as written.
    const Bytes rows = filtered_rows(11);
    expect_as_libspng(png_of(0, zlib_stream(rows, Stream::plain)), "plain");
    expect_as_libspng(png_of(0, zlib_stream(rows, Stream::plain), 1), "one byte per IDAT chunk");
    expect_as_libspng(png_of(0, zlib_stream(rows, Stream::padded)), "padded with 2000 empty blocks");
    expect_as_libspng(png_of(0, zlib_stream(rows, Stream::bad_checksum)), "wrong checksum");
    expect_as_libspng(png_of(0, zlib_stream(filtered_rows(12), Stream::plain)), "a row more than the picture");
    expect_as_libspng(png_of(0, zlib_stream(filtered_rows(10), Stream::plain)), "a row short");
    Bytes bad_filter = rows;
    // Offset 42 is the filter byte of row 3; 5 is one past the last type PNG defines.
    bad_filter[3 * 14] = 5;
    expect_as_libspng(png_of(0, zlib_stream(bad_filter, Stream::plain)), "filter 5 on a row");
    Bytes palette_rows;
    for (int y = 0; y < 11; ++y) {
        palette_rows.push_back(0);
        for (int x = 0; x < 13; ++x) palette_rows.push_back(static_cast<std::uint8_t>((x + y) % 4));
    }
    expect_as_libspng(png_of(3, zlib_stream(palette_rows, Stream::plain)), "palette");
    // Offset 77 is row 5, column 6, after that row's filter byte. It held (6 + 5) % 4 = 3.
    palette_rows[5 * 14 + 7] = 4;  // one past the four entries
    expect_as_libspng(png_of(3, zlib_stream(palette_rows, Stream::plain)), "palette index out of range");
}

struct FilterCase {
    PngFilter filter;
    // Also the distance back to the left neighbour that sub, average and paeth use.
    std::size_t pixel_bytes;
};

class PngUnfilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(PngUnfilter, MatchesTheScalarReference) {
    const auto [filter, pixel_bytes] = GetParam();
    // The seed depends on the case alone, so a failure repeats with the same rows.
    std::mt19937 random(static_cast<unsigned>(pixel_bytes * 8 + static_cast<unsigned>(filter)));
    for (std::size_t pixels : {1, 2, 3, 5, 7, 16, 17, 33, 255}) {
        const std::size_t bytes = pixels * pixel_bytes;
        Bytes in(bytes), above(bytes), expected(bytes), out(bytes);
        // Random rows reach every branch of Paeth; rows of 0 and 255 reach
        // the sums' extremes.
        for (int pattern = 0; pattern < 3; ++pattern) {
            for (std::size_t i = 0; i < bytes; ++i) {
                // Pattern 2 alternates 0 and 255 here while the row above cycles through 255, 135
                // and 15, so the pairs repeat every six bytes.
                in[i] = pattern == 0 ? static_cast<std::uint8_t>(random()) : pattern == 1 ? 255 : i % 2 * 255;
                above[i] = pattern == 0 ? static_cast<std::uint8_t>(random()) : pattern == 1 ? 0 : 255 - i % 3 * 120;
            }
            png_unfilter_reference(filter, in.data(), above.data(), expected.data(), bytes, pixel_bytes);
            png_unfilter(filter, in.data(), above.data(), out.data(), bytes, pixel_bytes);
            EXPECT_EQ(out, expected) << pixels << " pixels, pattern " << pattern;
            Bytes in_place = in;  // the streaming path undoes rows where they lie
            png_unfilter(filter, in_place.data(), above.data(), in_place.data(), bytes, pixel_bytes);
            EXPECT_EQ(in_place, expected) << pixels << " pixels in place, pattern " << pattern;
        }
    }
}

std::vector<FilterCase> filter_cases() {
    std::vector<FilterCase> cases;
    for (auto filter : {PngFilter::none, PngFilter::sub, PngFilter::up, PngFilter::average, PngFilter::paeth}) {
        // These are the whole-byte pixel sizes of PNG, from 8-bit gray to 16-bit RGBA; five
        // filters by six sizes make 30 cases.
        for (std::size_t pixel_bytes : {1, 2, 3, 4, 6, 8}) cases.push_back({filter, pixel_bytes});
    }
    return cases;
}

std::string filter_case_name(const ::testing::TestParamInfo<FilterCase>& info) {
    // Indexed by the filter's numeric value, so the order must follow PngFilter. The result, such
    // as paeth_4bytes, has to be unique and limited to characters GoogleTest accepts in names.
    static const char* const names[] = {"none", "sub", "up", "average", "paeth"};
    return std::string(names[static_cast<int>(info.param.filter)]) + "_" + std::to_string(info.param.pixel_bytes) +
           "bytes";
}

INSTANTIATE_TEST_SUITE_P(EveryFilterAndPixelSize, PngUnfilter, ::testing::ValuesIn(filter_cases()), filter_case_name);

}  // namespace
}  // namespace trovix
