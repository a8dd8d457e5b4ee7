/*
 * Feeds the WebP decoder pictures encoded on the spot, hand-built headers and chunks, and corpus
 * files, and checks the pixels or the kind of error that comes back. Bytes usually go through
 * decode_bytes, and rgba_of brings the result to RGBA for comparison with the source pixels or a
 * reference. decode_saved_over instead calls decode_webp on a Source whose file is rewritten
 * between two reads. The helpers at namespace level build inputs: take owns the encoder's buffer,
 * put_chunk writes RIFF chunks, and lossless_header makes a file with no bitstream behind it. The
 * tests over corpus folders also demand a number of files, so an empty folder fails them.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <webp/encode.h>

#include "picture/formats/format_test_support.h"
#include "testdata/cost_bombs_misc.h"

namespace trovix {
namespace {

using namespace testing;

// MD5 (RFC 1321), only to compare with the digests the libwebp suite lists.
std::string md5_hex(const std::vector<std::uint8_t>& message) {
    // The lambda runs during compilation, so the table is a constant and no call pays for filling
    // it.
    static constexpr std::array<std::uint32_t, 64> k = [] {
        std::array<std::uint32_t, 64> t{};
        const std::uint32_t values[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
            0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
            0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
            0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
            0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
            0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
            0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
        for (int i = 0; i < 64; ++i) t[static_cast<std::size_t>(i)] = values[i];
        return t;
    }();
    // Left-rotation amounts, one per step: each row serves one round of 16 steps and repeats its
    // four amounts.
    static constexpr int shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                       5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                       4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                       6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    // Padding is appended to a copy, as the message itself is const and its unpadded length is
    // needed for the trailer.
    std::vector<std::uint8_t> data = message;
    const std::uint64_t bits = static_cast<std::uint64_t>(message.size()) * 8;
    // The marker byte is added even when the length already fits, then zeros leave 8 bytes of the
    // last block for the bit count. A 56-byte message becomes 57, is filled to 120 and ends at
    // 128, so it takes two blocks; an empty one takes a single block.
    data.push_back(0x80);
    while (data.size() % 64 != 56) data.push_back(0);
    // The length goes in low byte first and counts the message's bits without the padding, which
    // is why `bits` is computed from `message` and not from `data`.
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    std::uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    // The padded size is a multiple of 64, so the last block is whole and the reads below stay
    // inside `data`.
    for (std::size_t block = 0; block < data.size(); block += 64) {
        std::uint32_t m[16];
        for (int i = 0; i < 16; ++i) {
            const std::uint8_t* p = &data[block + static_cast<std::size_t>(i) * 4];
            // Putting the word together byte by byte gives the same little-endian value on any
            // host. The casts come before the shifts because a byte promoted to int and shifted by
            // 24 could reach the sign bit.
            m[i] = p[0] | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        // Each round has its own mixing function and its own order of reading the 16 words. The
        // first step of the rounds takes word 0, then (5 · 16 + 1) % 16 = 1, (3 · 32 + 5) % 16 = 5
        // and (7 · 48) % 16 = 0.
        for (int i = 0; i < 64; ++i) {
            std::uint32_t f;
            int g;
            if (i < 16) f = (b & c) | (~b & d), g = i;
            else if (i < 32) f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
            else if (i < 48) f = b ^ c ^ d, g = (3 * i + 5) % 16;
            else f = c ^ (b | ~d), g = (7 * i) % 16;
            // This must come before the registers move, since it needs the old `a`; the sums wrap
            // modulo 2^32 as MD5 requires.
            f += a + k[static_cast<std::size_t>(i)] + m[g];
            // The order matters: each register is read before it is overwritten, and `b` still
            // holds its old value when the rotated sum is added to it.
            a = d, d = c, c = b;
            // The amounts lie between 4 and 23, so neither shift reaches 32, which would be
            // undefined for a 32-bit value.
            b += (f << shifts[i]) | (f >> (32 - shifts[i]));
        }
        // The block's result is added to the state it started from, so each block depends on the
        // ones before it.
        h[0] += a, h[1] += b, h[2] += c, h[3] += d;
    }
    std::ostringstream out;
    for (std::uint32_t word : h) {
        for (int i = 0; i < 4; ++i) {
            // Bytes are printed low first, and within a byte the high digit first: the word
            // 0x67452301 comes out as 01234567.
            out << "0123456789abcdef"[(word >> (8 * i + 4)) & 15] << "0123456789abcdef"[(word >> (8 * i)) & 15];
        }
    }
    return out.str();
}

// Takes over a buffer allocated by libwebp: the bytes are copied, then the buffer is released with
// libwebp's own function. The caller's pointer is dangling afterwards and must not be read or
// freed again.
std::vector<std::uint8_t> take(std::uint8_t* encoded, std::size_t size) {
    std::vector<std::uint8_t> bytes(encoded, encoded + size);
    WebPFree(encoded);
    return bytes;
}

// 3 × 2 pixels that all differ in every channel.
const std::vector<std::uint8_t> six_pixels = {10,  20,  30,  255, 40,  50,  60,  128, 70,  80,  90,  1,
                                              100, 110, 120, 64,  130, 140, 150, 200, 160, 170, 180, 255};

TEST(WebpDecoder, LosslessFixturesDecodeExactly) {
    std::uint8_t* out = nullptr;
    // The stride is in bytes, 3 pixels × 4. None of the six alphas is 0, and that matters: with
    // its default settings the lossless encoder may change the colour under fully transparent
    // pixels, and an exact comparison would then fail.
    std::size_t size = WebPEncodeLosslessRGBA(six_pixels.data(), 3, 2, 12, &out);
    ASSERT_GT(size, 0u);
    auto decoded = decode_bytes("webp", take(out, size));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(decoded->width, 3u);
    EXPECT_EQ(decoded->height, 2u);
    EXPECT_EQ(rgba_of(*decoded), six_pixels);

    // The same colours once without alpha, as input for the RGB encoder, and once with alpha 255,
    // as the result expected back from a file that stores no alpha.
    std::vector<std::uint8_t> rgb, opaque;
    for (std::size_t i = 0; i < six_pixels.size(); i += 4) {
        rgb.insert(rgb.end(), six_pixels.begin() + i, six_pixels.begin() + i + 3);
        opaque.insert(opaque.end(), six_pixels.begin() + i, six_pixels.begin() + i + 3);
        opaque.push_back(255);
    }
    // Three bytes per pixel make a stride of 9. The encoder sets `out` anew, so the pointer
    // already freed by take is not used again.
    size = WebPEncodeLosslessRGB(rgb.data(), 3, 2, 9, &out);
    ASSERT_GT(size, 0u);
    decoded = decode_bytes("webp", take(out, size));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(rgba_of(*decoded), opaque);
}

// A smooth 16 × 16 picture: lossy coding keeps it close, and four distinct
// corners still show a flip or a channel swap.
std::vector<std::uint8_t> gradient_rgba(bool with_alpha) {
    std::vector<std::uint8_t> pixels;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            // The values stay within a byte at the far edge: 15 · 16 = 240, 200 − 15 · 6 = 110 and
            // 40 + 15 · 12 = 220. Alpha starts at 40, so no pixel is fully transparent and its
            // colour is not free to change.
            pixels.insert(pixels.end(), {static_cast<std::uint8_t>(x * 16), static_cast<std::uint8_t>(y * 16),
                                         static_cast<std::uint8_t>(200 - x * 6), static_cast<std::uint8_t>(
                                                                                     with_alpha ? 40 + y * 12 : 255)});
        }
    }
    return pixels;
}

TEST(WebpDecoder, LossyFixturesStayCloseAndKeepAlphaExactly) {
    for (bool with_alpha : {false, true}) {
        SCOPED_TRACE(with_alpha ? "with alpha" : "opaque");
        const auto pixels = gradient_rgba(with_alpha);
        std::uint8_t* out = nullptr;
        std::size_t size = WebPEncodeRGBA(pixels.data(), 16, 16, 64, 95, &out);
        ASSERT_GT(size, 0u);
        auto decoded = decode_bytes("webp", take(out, size));
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        ASSERT_EQ(decoded->width, 16u);
        auto got = rgba_of(*decoded);
        ASSERT_EQ(got.size(), pixels.size());
        // Quality 95 on a smooth picture leaves small errors; swapped channels or a flipped
        // picture would differ by far more than 20 at the corners.
        EXPECT_LE(testing::max_difference(got, pixels), 20);
        // Colour may drift but alpha may not: libwebp's default settings compress the alpha plane
        // without loss. In the opaque round this checks for 255 throughout.
        for (std::size_t i = 3; i < got.size(); i += 4) ASSERT_EQ(got[i], pixels[i]) << "alpha of pixel " << i / 4;
    }
}

TEST(WebpDecoder, EveryPrefixOfAValidFileFails) {
    for (bool lossless : {true, false}) {
        SCOPED_TRACE(lossless ? "lossless" : "lossy");
        const auto pixels = gradient_rgba(true);
        // The lossy file with alpha keeps it in a chunk of its own ahead of the colour data, so
        // the cuts fall within either chunk as well as in the headers.
        std::uint8_t* out = nullptr;
        std::size_t size = lossless ? WebPEncodeLosslessRGBA(pixels.data(), 16, 16, 64, &out)
                                    : WebPEncodeRGBA(pixels.data(), 16, 16, 64, 80, &out);
        ASSERT_GT(size, 0u);
        testing::expect_every_prefix_fails("webp", take(out, size));
    }
}

// A picture of `width` × `height` in one of the ways the decoder tells
// apart: lossy or lossless, with alpha or without. Noise, so that the file's
// size follows the picture's.
std::vector<std::uint8_t> encoded(int width, int height, bool lossless, bool alpha) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    // The fixed seed makes each run, and each call with the same size, start from the same bytes.
    Noise noise(12345);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // A byte is drawn even where opaque alpha replaces it, so the colours given to the encoder
        // are the same with and without alpha.
        const std::uint8_t random = noise.byte();
        pixels[i] = i % 4 == 3 && !alpha ? 255 : random;
    }
    std::uint8_t* out = nullptr;
    const std::size_t size = lossless ? WebPEncodeLosslessRGBA(pixels.data(), width, height, width * 4, &out)
                                      : WebPEncodeRGBA(pixels.data(), width, height, width * 4, 80, &out);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so compile
    // only in void functions.
    EXPECT_GT(size, 0u);
    return take(out, size);
}

// The file saved over in place, same inode, after the Source's first read:
// the decoder's header comes from that read, everything it reads later
// (the picture's chunks, each window of the bitstream) from the new file.
Result<DecodedImage> decode_saved_over(const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& after) {
    char path[] = "/tmp/trovix-webp-saved-over-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
    Source source = Source::from_fd(fd);
    // This forces the first read while the old content is in place. Without it the decoder would
    // see only the new file, and there would be no change to notice.
    EXPECT_TRUE(source.prefix(64).has_value());
    // Opening the same path with O_TRUNC empties the existing file, so `fd` goes on to read the
    // new bytes. Replacing the file by a rename would leave `fd` on the old content.
    const int writer = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    EXPECT_GE(writer, 0);
    EXPECT_EQ(::write(writer, after.data(), after.size()), static_cast<ssize_t>(after.size()));
    ::close(writer);
    // The descriptor is closed only after the decode, which still reads through it.
    auto decoded = decode_webp(source, allocation_budget);
    ::close(fd);
    ::unlink(path);
    return decoded;
}

// libwebp parses the header again from every window it decodes; a parse
// that differs from the header the buffer was sized by is a changed file,
// refused before a pixel is written. Without that, a smaller picture fills
// part of the buffer and the rest is shown as it was allocated, and a
// picture gaining alpha is reported opaque.
TEST(WebpDecoder, HeaderParsedAgainMustMatchTheFirst) {
    const auto lossless = encoded(64, 48, true, false);
    const auto lossy = encoded(64, 48, false, false);
    struct Case {
        const char* name;
        // A reference is enough here, as the two originals outlive the table; `after` is a
        // temporary and has to be held by value.
        const std::vector<std::uint8_t>& before;
        std::vector<std::uint8_t> after;
    } cases[] = {
        {"narrower", lossless, encoded(32, 48, true, false)},
        {"shorter", lossless, encoded(64, 24, true, false)},
        {"wider and shorter, as many pixels", lossless, encoded(96, 32, true, false)},
        {"larger, in fewer bytes", lossless, encoded(128, 96, true, false)},
        {"gains alpha", lossy, encoded(64, 48, false, true)},
        {"lossless becomes lossy", lossless, encoded(64, 48, false, false)},
    };
    // Comparing pixel counts would not be enough: 96 × 32 and 64 × 48 are both 3072 pixels. In the
    // last case size and alpha agree as well, and only the kind of bitstream differs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_saved_over(c.before, c.after);
        // gtest evaluates the streamed message only when the assertion fails, which here means
        // that a picture exists and its size can be read.
        ASSERT_FALSE(decoded.has_value()) << decoded->width << " x " << decoded->height;
        EXPECT_EQ(decoded.error().kind, LoadErrorKind::decoding) << decoded.error().message;
    }
    // The same file written again is the same picture.
    for (const auto* same : {&lossless, &lossy}) {
        // The control for the cases above: rewriting alone must not be an error, only a header
        // that changed.
        auto decoded = decode_saved_over(*same, *same);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(decoded->width, 64u);
        EXPECT_EQ(decoded->height, 48u);
    }
}

// Appends one RIFF chunk: four characters of type, the payload's size in little-endian order, then
// the payload. `type` must have at least four characters.
void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& payload) {
    out.insert(out.end(), type, type + 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(payload.size() >> (8 * i)));
    out.insert(out.end(), payload.begin(), payload.end());
    // Chunks start at even offsets, so an odd payload gets a zero byte that the size field does
    // not count. A payload of 333 bytes is declared as 333 and takes 8 + 333 + 1 = 342 in the
    // file.
    if (payload.size() % 2 == 1) out.push_back(0);
}

// The picture's chunks are all the decoder reads: metadata that pushes the
// picture past the first read, chunks after it and bytes after the RIFF
// data change nothing, and a picture chunk cut short is still damage.
TEST(WebpDecoder, OnlyThePicturesChunksCount) {
    const auto pixels = gradient_rgba(true);
    std::uint8_t* out = nullptr;
    const std::size_t size = WebPEncodeLosslessRGBA(pixels.data(), 16, 16, 64, &out);
    ASSERT_GT(size, 0u);
    const std::vector<std::uint8_t> simple = take(out, size);
    // The payload starts at byte 20, after 12 bytes of RIFF header and 8 of chunk header. It runs
    // to the end of the file, so a padding byte there would be carried along as payload.
    const std::vector<std::uint8_t> vp8l(simple.begin() + 20, simple.end());  // past RIFF and chunk headers
    auto expected = decode_bytes("webp", simple);
    ASSERT_TRUE(expected.has_value()) << expected.error().message;

    // Builds an extended file in the order VP8X, EXIF, VP8L, XMP. `picture_bytes` says how much of
    // the padded VP8L payload is kept, and `trailing` how many bytes follow the RIFF data.
    auto extended = [&](std::size_t metadata, std::size_t picture_bytes, std::size_t trailing) {
        std::vector<std::uint8_t> body = {'W', 'E', 'B', 'P'};
        // Alpha, EXIF and XMP flags; a 16 × 16 canvas.
        put_chunk(body, "VP8X", {0x1c, 0, 0, 0, 15, 0, 0, 15, 0, 0});
        put_chunk(body, "EXIF", std::vector<std::uint8_t>(metadata, 0xE1));
        put_chunk(body, "VP8L", vp8l);
        // Removes the tail of the picture just written but leaves its size field alone, so a
        // shortened chunk still claims its full length. With `picture_bytes` equal to `whole`
        // nothing is removed.
        body.resize(body.size() - (vp8l.size() + vp8l.size() % 2 - picture_bytes));
        put_chunk(body, "XMP ", std::vector<std::uint8_t>(333, 0x3C));
        std::vector<std::uint8_t> file = {'R', 'I', 'F', 'F'};
        // The RIFF size is taken from `body`, which begins at WEBP, and before the trailing bytes
        // are added, so those lie outside the declared data.
        for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(body.size() >> (8 * i)));
        file.insert(file.end(), body.begin(), body.end());
        file.resize(file.size() + trailing, 0xAB);
        return file;
    };
    const std::size_t whole = vp8l.size() + vp8l.size() % 2;
    // An odd 7 also puts a padding byte between the metadata and the picture, while 9000 moves the
    // picture far from the start of the file.
    for (std::size_t metadata : {std::size_t{7}, std::size_t{9000}}) {
        for (std::size_t trailing : {std::size_t{0}, std::size_t{5000}}) {
            SCOPED_TRACE(std::to_string(metadata) + " bytes of metadata, " + std::to_string(trailing) + " trailing");
            auto decoded = decode_bytes("webp", extended(metadata, whole, trailing));
            ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
            EXPECT_EQ(rgba_of(*decoded), rgba_of(*expected));
            auto cut = decode_bytes("webp", extended(metadata, whole / 2, trailing));
            ASSERT_FALSE(cut.has_value());
            EXPECT_EQ(cut.error().kind, LoadErrorKind::decoding) << cut.error().message;
        }
    }
}

// RIFF and VP8L headers alone: 14-bit width − 1, height − 1, alpha bit.
std::vector<std::uint8_t> lossless_header(std::uint32_t width, std::uint32_t height, bool alpha) {
    std::vector<std::uint8_t> bytes = {'R', 'I', 'F', 'F', 0, 0, 0, 2, 'W', 'E', 'B', 'P',
                                       'V', 'P', '8', 'L', 0, 0, 0, 1, 0x2f};
    // Width and height take 14 bits each, so both must be from 1 to 16384; a zero would wrap and
    // spill into the other fields. For 3 × 2 with alpha the word is 2 | 1 << 14 | 1 << 28 =
    // 0x10004002, stored low byte first.
    std::uint32_t bits = (width - 1) | (height - 1) << 14 | std::uint32_t{alpha} << 28;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    return bytes;
}

TEST(WebpDecoder, BudgetIsTestedOnTheHeaderInTheImagesOwnLayout) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        LoadErrorKind kind;
    } cases[] = {
        {"RGBA 16383 x 8193", lossless_header(16383, 8193, true), LoadErrorKind::memory_limit},
        {"RGB 16383 x 8193", lossless_header(16383, 8193, false), LoadErrorKind::decoding},
        {"RGB 16383 x 16383", lossless_header(16383, 16383, false), LoadErrorKind::memory_limit},
        {"not a RIFF file", {'G', 'I', 'F', '8', '9', 'a'}, LoadErrorKind::decoding},
    };
    // The first two cases have the same size and differ only in alpha. At four bytes a pixel 16383
    // × 8193 needs 536,903,676 bytes and is over the budget; at three it needs 402,677,757, gets
    // past that test and fails on the absent bitstream instead.
    for (const Case& c : cases) {
        auto decoded = decode_bytes("webp", c.bytes);
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error().kind, c.kind) << c.name << ": " << decoded.error().message;
    }
}

// The listed digests cover the whole PAM file, header included, so a changed space or line order
// in this text would make them all differ.
std::vector<std::uint8_t> as_pam(const DecodedImage& image) {
    std::string header = "P7\nWIDTH " + std::to_string(image.width) + "\nHEIGHT " + std::to_string(image.height) +
                         "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), image.samples.data(), image.samples.data() + image.samples.size());
    return bytes;
}

TEST(WebpDecoder, LibwebpVectorsMatchTheirListedDigests) {
    std::ifstream list(corpus_path("libwebp-test-data/libwebp_tests.md5"));
    std::string digest, name;
    int checked = 0;
    // Each entry is a digest followed by a file name. If the list cannot be opened the loop does
    // not run at all, and the count after it reports that.
    while (list >> digest >> name) {
        const std::string suffix = ".webp.pam";
        // The length is tested first, since the subtraction in compare would wrap for a name
        // shorter than the suffix. Entries for other output formats are passed over.
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        // Drops the four characters of .pam, which leaves the name of the WebP file to decode.
        const std::string file = name.substr(0, name.size() - 4);
        SCOPED_TRACE(file);
        auto decoded = decode_bytes("webp", read_bytes(corpus_path("libwebp-test-data/" + file)));
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(md5_hex(as_pam(*decoded)), digest);
        ++checked;
    }
    EXPECT_EQ(checked, 96) << "the digest list was not read in full";
}

TEST(WebpDecoder, SuitePicturesMatchTheirPngReferences) {
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"libwebp-test-data/lossless_color_transform.webp", "libwebp-test-data/lossless_color_transform.png"},
        {"image-webp/images/animated/random_lossless.webp", "image-webp/reference/animated/random_lossless-1.png"},
        {"image-webp/images/animated/random_lossy.webp", "image-webp/reference/animated/random_lossy-1.png"},
    };
    for (const char* name : {"color_index", "dark", "lossless_indexed_1bit_palette", "lossless_indexed_2bit_palette",
                             "lossless_indexed_4bit_palette", "tiny"}) {
        pairs.emplace_back(std::string("image-webp/images/regression/") + name + ".webp",
                           std::string("image-webp/reference/regression/") + name + ".png");
    }
    // The files of each of these two families all show one picture, so a whole family shares a
    // single PNG.
    for (const auto& entry : std::filesystem::directory_iterator(corpus_path("libwebp-test-data"))) {
        const std::string file = entry.path().filename().string();
        if (file.rfind("lossless_vec_1_", 0) == 0) pairs.emplace_back("libwebp-test-data/" + file, "libwebp-test-data/grid.png");
        if (file.rfind("lossless_vec_2_", 0) == 0) pairs.emplace_back("libwebp-test-data/" + file, "libwebp-test-data/peak.png");
    }
    // Nine pairs are written out above, so at least twelve must come from the directory; a folder
    // without those families stops the test here.
    ASSERT_GT(pairs.size(), 20u);
    for (const auto& [webp, png] : pairs) {
        SCOPED_TRACE(webp);
        auto reference = read_png_reference(corpus_path(png));
        // Stops on a reference without pixels, which would otherwise be reported as a decoder
        // mismatch.
        ASSERT_FALSE(reference.rgba.empty());
        auto decoded = decode_bytes("webp", read_bytes(corpus_path(webp)));
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(decoded->width, reference.width);
        EXPECT_EQ(decoded->height, reference.height);
        // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing pixel values, as
        // EXPECT_EQ would.
        EXPECT_TRUE(rgba_of(*decoded) == reference.rgba);
    }
}

TEST(WebpDecoder, EveryCorpusFileEndsCleanly) {
    // Valid, odd and damaged files alike must come back as a picture or a
    // load error; the extended images of the image-rs suite must decode.
    int decoded_count = 0;
    for (const char* folder : {"libwebp-test-data", "image-webp", "image-rs-image/images/webp",
                               "image-rs-image/regression/webp"}) {
        for (const auto& path : files_under(corpus_path(folder), ".webp")) {
            auto decoded = decode_bytes("webp", read_bytes(path.string()));
            if (decoded) ++decoded_count;
            // Only paths through images/webp have to decode. For the other files an error is an
            // accepted result, and the loop asks only that the call returns.
            if (path.string().find("/images/webp/") != std::string::npos) {
                EXPECT_TRUE(decoded.has_value()) << path << ": " << decoded.error().message;
            }
        }
    }
    EXPECT_GT(decoded_count, 140);
}

// A writer may pad a picture's chunk past its bitstream, or follow it with
// chunks of its own; libwebp decodes such files, and so must the windows that
// read the bitstream. Every corpus picture with 2 MiB of zeros in its image
// chunk, and with a 2 MiB chunk after it, decodes to the same pixels.
TEST(WebpDecoder, PaddingAfterTheBitstreamChangesNothing) {
    constexpr std::size_t padding = std::size_t{2} << 20;
    // Overwrites four bytes already present, low byte first; it does not grow the vector, so `at +
    // 4` must not pass the end.
    auto put_le32_at = [](std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t value) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    // The file with its first top-level VP8 or VP8L chunk padded inside or
    // followed by a JUNK chunk, or nothing when it has no such chunk.
    auto padded = [&](const std::vector<std::uint8_t>& file, bool inside) -> std::optional<std::vector<std::uint8_t>> {
        if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0) return std::nullopt;
        // Walks the chunks after the 12-byte RIFF header, and only while a full chunk header is
        // left to read. A size that points past the end stops the loop. Chunks nested in animation
        // frames are stepped over with their parent, so such files yield nothing.
        for (std::size_t at = 12; at + 8 <= file.size();) {
            const std::size_t size = file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 | std::size_t{file[at + 7]} << 24;
            const std::size_t end = at + 8 + size + size % 2;
            if (std::memcmp(&file[at], "VP8 ", 4) == 0 || std::memcmp(&file[at], "VP8L", 4) == 0) {
                // A picture chunk that runs past the end of the file has no end to pad after.
                if (end > file.size()) return std::nullopt;
                std::vector<std::uint8_t> out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(end));
                if (inside) {
                    out.resize(out.size() + padding);
                    // An old padding byte now lies inside the payload and has to be counted. A
                    // size of 101 becomes 101 + 1 + 2,097,152 = 2,097,254, which is even, so no
                    // new padding byte is needed.
                    put_le32_at(out, at + 4, size + size % 2 + padding);
                } else {
                    put_chunk(out, "JUNK", std::vector<std::uint8_t>(padding, 0));
                }
                out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(end), file.end());
                // The RIFF size counts everything after its own first 8 bytes and must grow with
                // the file, or the added bytes would lie outside the declared data.
                put_le32_at(out, 4, out.size() - 8);
                return out;
            }
            at = end;
        }
        return std::nullopt;
    };
    int compared = 0, lossless = 0;
    for (const char* folder : {"libwebp-test-data", "image-webp", "image-rs-image/images/webp"}) {
        for (const auto& path : files_under(corpus_path(folder), ".webp")) {
            const auto file = read_bytes(path.string());
            auto plain = decode_bytes("webp", file);
            // Only pictures that decode unpadded can serve as their own reference; damaged corpus
            // files are left out.
            if (!plain) continue;
            for (bool inside : {true, false}) {
                auto bigger = padded(file, inside);
                if (!bigger) continue;
                auto decoded = decode_bytes("webp", *bigger);
                ASSERT_TRUE(decoded.has_value()) << path << (inside ? " padded inside" : " followed by a chunk")
                                                 << ": " << decoded.error().message;
                EXPECT_TRUE(rgba_of(*decoded) == rgba_of(*plain)) << path;
                ++compared;
                if (inside && std::search(file.begin(), file.end(), "VP8L", "VP8L" + 4) != file.end()) ++lossless;
            }
        }
    }
    // So that a corpus moved away cannot pass unseen.
    EXPECT_GT(compared, 200);
    EXPECT_GT(lossless, 40);
}

// libwebp reads the codes of every Huffman group an entropy image names
// before its first pixel; encoders name no more groups than the entropy image
// has pixels. A 1 × 1 picture (an entropy image of one pixel) may name group
// 0 and no other, wherever the bitstream lies in its file.
TEST(WebpDecoder, HuffmanGroupsPastTheEntropyImageAreRefused) {
    // Built without a group number, this gives the pixel that the file naming group 0 must
    // reproduce.
    const auto plain = decode_bytes("webp", cost_bombs::misc::webp_lossless_1x1_group(std::nullopt));
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    // Takes its file by value and enlarges it with zeros. It relies on the VP8L chunk coming
    // straight after the RIFF header: its size field is then at byte 16 and its payload at byte
    // 20, so both sizes follow from the file's length.
    auto padded = [](std::vector<std::uint8_t> file) {
        file.resize(file.size() + (std::size_t{2} << 20), 0);
        const std::size_t chunk = file.size() - 20;
        for (int i = 0; i < 4; ++i) {
            file[4 + i] = static_cast<std::uint8_t>((file.size() - 8) >> (8 * i));
            file[16 + i] = static_cast<std::uint8_t>(chunk >> (8 * i));
        }
        return file;
    };
    for (bool pad : {false, true}) {
        // 0 is the one group allowed, 1 the first past the limit, and 65535 the largest number 16
        // bits can hold.
        for (std::uint16_t group : {0, 1, 255, 65535}) {
            SCOPED_TRACE("group " + std::to_string(group) + (pad ? ", padded" : ""));
            auto file = cost_bombs::misc::webp_lossless_1x1_group(group);
            auto decoded = decode_bytes("webp", pad ? padded(file) : file);
            if (group == 0) {
                ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
                EXPECT_EQ(rgba_of(*decoded), rgba_of(*plain));
            } else {
                ASSERT_FALSE(decoded.has_value());
                EXPECT_EQ(decoded.error().kind, LoadErrorKind::decoding) << decoded.error().message;
            }
        }
    }
}

}  // namespace
}  // namespace trovix
