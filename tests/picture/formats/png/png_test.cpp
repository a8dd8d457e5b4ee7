// PNG decoding: fixtures encoded here with libspng, PngSuite with its farbfeld
// and PAM twins and its sets of identical pictures, and damaged files.

#include <spng.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "picture/formats/format_test_support.h"
#include "picture/formats/png/png_rows.h"
#include "testdata/png_encode.h"

namespace trovix {
namespace {

namespace fs = std::filesystem;
using namespace testing;

const fs::path pngsuite = fs::path(TROVIX_CORPUS_DIR) / "pngsuite";

Result<DecodedImage> decode(std::span<const std::uint8_t> bytes) { return decode_bytes("png", bytes); }

Bytes rgba_of(const Result<DecodedImage>& image) {
    auto bytes = image->samples.bytes();
    return Bytes(bytes.begin(), bytes.end());
}


constexpr std::uint32_t fixture_width = 3, fixture_height = 2;
constexpr int fixture_pixels = fixture_width * fixture_height;

// Distinct per pixel and channel, so flips, transposes and swapped channels show.
std::uint8_t sample8(int pixel, int channel) { return static_cast<std::uint8_t>(20 + 40 * pixel + 7 * channel); }
// Low bytes past 0x80, where rounding (v + 128) / 257 and truncating v >> 8 differ.
std::uint16_t sample16(int pixel, int channel) {
    return static_cast<std::uint16_t>((10 + 40 * pixel + 9 * channel) * 256 + 0xC0 + channel);
}
std::uint8_t to8(std::uint16_t v) { return static_cast<std::uint8_t>((v + 128) / 257); }

struct EncodedCase {
    const char* name;
    std::uint8_t color_type;
    std::uint8_t bit_depth;
    std::uint8_t interlace;
    int transparent_pixel;  // the pixel whose colour tRNS names, -1 for none
};

class EncodedPng : public ::testing::TestWithParam<EncodedCase> {};

TEST_P(EncodedPng, DecodesEveryPixelInPlace) {
    const EncodedCase& c = GetParam();
    int channels = c.color_type == SPNG_COLOR_TYPE_GRAYSCALE         ? 1
                   : c.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                   : c.color_type == SPNG_COLOR_TYPE_TRUECOLOR       ? 3
                                                                     : 4;
    Bytes samples;
    Bytes expected;
    for (int p = 0; p < fixture_pixels; ++p) {
        std::uint8_t value[4];
        for (int ch = 0; ch < channels; ++ch) {
            if (c.bit_depth == 16) {
                std::uint16_t v = sample16(p, ch);
                auto* raw = reinterpret_cast<const std::uint8_t*>(&v);
                samples.insert(samples.end(), raw, raw + 2);
                value[ch] = to8(v);
            } else {
                samples.push_back(sample8(p, ch));
                value[ch] = sample8(p, ch);
            }
        }
        std::uint8_t alpha = channels == 2 ? value[1] : channels == 4 ? value[3] : 255;
        if (p == c.transparent_pixel) alpha = 0;
        if (channels <= 2) expected.insert(expected.end(), {value[0], value[0], value[0], alpha});
        else expected.insert(expected.end(), {value[0], value[1], value[2], alpha});
    }
    spng_trns trns{};
    if (c.transparent_pixel >= 0) {
        int p = c.transparent_pixel;
        auto pick = [&](int ch) { return c.bit_depth == 16 ? sample16(p, ch) : std::uint16_t{sample8(p, ch)}; };
        trns.gray = pick(0);
        trns.red = pick(0);
        trns.green = pick(1);
        trns.blue = pick(2);
    }
    spng_ihdr ihdr{fixture_width, fixture_height, c.bit_depth, c.color_type, 0, 0, c.interlace};
    Bytes png = encode_png(ihdr, samples, nullptr, c.transparent_pixel >= 0 ? &trns : nullptr);

    auto image = decode(png);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, fixture_width);
    EXPECT_EQ(image->height, fixture_height);
    EXPECT_EQ(rgba_of(image), expected);
}

INSTANTIATE_TEST_SUITE_P(
    ColourTypes, EncodedPng,
    ::testing::Values(EncodedCase{"gray8", SPNG_COLOR_TYPE_GRAYSCALE, 8, 0, -1},
                    EncodedCase{"gray8_trns", SPNG_COLOR_TYPE_GRAYSCALE, 8, 0, 2},
                    EncodedCase{"gray16", SPNG_COLOR_TYPE_GRAYSCALE, 16, 0, -1},
                    EncodedCase{"gray16_trns", SPNG_COLOR_TYPE_GRAYSCALE, 16, 0, 1},
                    EncodedCase{"gray_alpha8", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, 0, -1},
                    EncodedCase{"gray_alpha16", SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 16, 0, -1},
                    EncodedCase{"rgb8", SPNG_COLOR_TYPE_TRUECOLOR, 8, 0, -1},
                    EncodedCase{"rgb8_interlaced", SPNG_COLOR_TYPE_TRUECOLOR, 8, 1, -1},
                    EncodedCase{"rgb8_trns", SPNG_COLOR_TYPE_TRUECOLOR, 8, 0, 5},
                    EncodedCase{"rgb16", SPNG_COLOR_TYPE_TRUECOLOR, 16, 0, -1},
                    EncodedCase{"rgb16_trns", SPNG_COLOR_TYPE_TRUECOLOR, 16, 0, 4},
                    EncodedCase{"rgba8", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, 0, -1},
                    EncodedCase{"rgba16", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, 0, -1},
                    EncodedCase{"rgba16_interlaced", SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16, 1, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// Gray of 1, 2 or 4 bits, with rows that end inside a byte and Adam7 passes
// that are empty or hold a single column, against the same picture at 8 bits.
struct PackedGrayCase {
    const char* name;
    std::uint8_t bit_depth;
    std::uint32_t width, height;
    std::uint8_t interlace;
    int transparent_level;  // the sample value tRNS names, -1 for none
};

class PackedGrayPng : public ::testing::TestWithParam<PackedGrayCase> {};

TEST_P(PackedGrayPng, DecodesLikeTheSamePictureAtEightBits) {
    const PackedGrayCase& c = GetParam();
    const unsigned levels = 1u << c.bit_depth, scale = 255 / (levels - 1);
    // Every level in every position of a byte, in an order that a flip or a
    // shift by one pixel changes.
    auto level = [&](std::uint32_t x, std::uint32_t y) { return (x * 7 + y * 3 + x * y) % levels; };
    const std::size_t packed_stride = (std::size_t{c.width} * c.bit_depth + 7) / 8;
    Bytes packed(packed_stride * c.height, 0), wide;
    for (std::uint32_t y = 0; y < c.height; ++y) {
        for (std::uint32_t x = 0; x < c.width; ++x) {
            const std::size_t bit = std::size_t{x} * c.bit_depth;
            packed[y * packed_stride + bit / 8] |= static_cast<std::uint8_t>(level(x, y) << (8 - c.bit_depth - bit % 8));
            wide.push_back(static_cast<std::uint8_t>(level(x, y) * scale));
        }
    }
    spng_trns packed_trns{}, wide_trns{};
    packed_trns.gray = static_cast<std::uint16_t>(c.transparent_level);
    wide_trns.gray = static_cast<std::uint16_t>(c.transparent_level * scale);
    const bool has_trns = c.transparent_level >= 0;
    spng_ihdr packed_ihdr{c.width, c.height, c.bit_depth, SPNG_COLOR_TYPE_GRAYSCALE, 0, 0, c.interlace};
    spng_ihdr wide_ihdr{c.width, c.height, 8, SPNG_COLOR_TYPE_GRAYSCALE, 0, 0, 0};

    auto image = decode(encode_png(packed_ihdr, packed, nullptr, has_trns ? &packed_trns : nullptr));
    auto reference = decode(encode_png(wide_ihdr, wide, nullptr, has_trns ? &wide_trns : nullptr));
    ASSERT_TRUE(image) << image.error().message;
    ASSERT_TRUE(reference) << reference.error().message;
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    EXPECT_EQ(rgba_of(image), rgba_of(reference));
}

INSTANTIATE_TEST_SUITE_P(
    Depths, PackedGrayPng,
    ::testing::Values(PackedGrayCase{"gray1_13x5", 1, 13, 5, 0, -1},
                    PackedGrayCase{"gray1_13x11_trns", 1, 13, 11, 0, 1},
                    PackedGrayCase{"gray1_interlaced_13x11", 1, 13, 11, 1, -1},
                    PackedGrayCase{"gray2_7x3_trns", 2, 7, 3, 0, 2},
                    PackedGrayCase{"gray2_interlaced_1x9_trns", 2, 1, 9, 1, 0},
                    PackedGrayCase{"gray4_9x4", 4, 9, 4, 0, -1},
                    PackedGrayCase{"gray4_interlaced_17x10_trns", 4, 17, 10, 1, 11}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Png, PaletteWithTransparencyExpandsToRgba) {
    Palette palette;
    Bytes indices;
    Bytes expected;
    for (int p = 0; p < fixture_pixels; ++p) {
        // Entries in reverse, so that index and colour are not confused.
        int entry = fixture_pixels - 1 - p;
        indices.push_back(static_cast<std::uint8_t>(entry));
    }
    for (int e = 0; e < fixture_pixels; ++e) {
        std::uint8_t r = sample8(e, 0), g = sample8(e, 1), b = sample8(e, 2);
        palette.entries.push_back(spng_plte_entry{r, g, b, 255});
        // tRNS may be shorter than the palette: the last entries stay opaque.
        if (e < 4) palette.alpha.push_back(static_cast<std::uint8_t>(e * 60));
    }
    for (int p = 0; p < fixture_pixels; ++p) {
        int e = fixture_pixels - 1 - p;
        std::uint8_t alpha = e < 4 ? static_cast<std::uint8_t>(e * 60) : 255;
        expected.insert(expected.end(), {sample8(e, 0), sample8(e, 1), sample8(e, 2), alpha});
    }
    spng_ihdr ihdr{fixture_width, fixture_height, 8, SPNG_COLOR_TYPE_INDEXED, 0, 0, 0};
    auto image = decode(encode_png(ihdr, indices, &palette));
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(rgba_of(image), expected);
}

// A farbfeld file: "farbfeld", width and height as 32-bit big-endian, then
// 16-bit big-endian RGBA, brought to 8 bits by the loader's rounding.
Bytes farbfeld_as_rgba8(const fs::path& path, std::size_t& width, std::size_t& height) {
    Bytes file = read_bytes(path);
    auto be32 = [&](std::size_t at) {
        return std::uint32_t{file[at]} << 24 | std::uint32_t{file[at + 1]} << 16 | std::uint32_t{file[at + 2]} << 8 |
               file[at + 3];
    };
    width = be32(8);
    height = be32(12);
    Bytes rgba;
    for (std::size_t at = 16; at + 1 < file.size(); at += 2) {
        rgba.push_back(to8(static_cast<std::uint16_t>(file[at] << 8 | file[at + 1])));
    }
    return rgba;
}

// Pictures of PngSuite made into farbfeld by other tools (png2ff, and another
// image library's test set for transparency): exact references, including
// 16-bit samples and tRNS.
TEST(PngSuite, MatchesFarbfeldTwins) {
    const fs::path folders[] = {fs::path(TROVIX_CORPUS_DIR) / "generated-farbfeld",
                                fs::path(TROVIX_CORPUS_DIR) / "image-rs-image/images/farbfeld/transparency"};
    int compared = 0;
    for (const fs::path& folder : folders) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            fs::path png = pngsuite / entry.path().filename().replace_extension(".png");
            if (entry.path().extension() != ".ff" || !fs::exists(png)) continue;
            SCOPED_TRACE(entry.path().string());
            std::size_t width = 0, height = 0;
            Bytes expected = farbfeld_as_rgba8(entry.path(), width, height);
            auto image = load_straight_rgba(png.string());
            ASSERT_TRUE(image) << image.error().message;
            EXPECT_EQ(image->width, width);
            EXPECT_EQ(image->height, height);
            EXPECT_EQ(rgba_of(image), expected);
            ++compared;
        }
    }
    EXPECT_GE(compared, 20);  // the twins exist: a moved corpus must not pass silently
}

// PngSuite's sets of files that hold one picture in different encodings:
// interlaced and not, zlib levels, IDAT split differently; and in each file
// name's colour code the same picture at several bit depths is not implied,
// so only the sets the suite documents are compared.
TEST(PngSuite, EncodingsOfOnePictureDecodeAlike) {
    std::map<std::string, std::vector<fs::path>> sets;
    for (const auto& entry : fs::directory_iterator(pngsuite)) {
        std::string name = entry.path().stem().string();
        if (entry.path().extension() != ".png" || name.size() != 8) continue;
        if (name.starts_with("bas")) sets["bas" + name.substr(4)].push_back(entry.path());
        if (name[0] == 's' && std::isdigit(static_cast<unsigned char>(name[1])))
            sets[name.substr(0, 3) + name.substr(4)].push_back(entry.path());
        if (name[0] == 'z') sets["z" + name.substr(3)].push_back(entry.path());
        if (name.starts_with("oi")) sets["oi" + name.substr(3)].push_back(entry.path());
    }
    for (const auto& [key, paths] : sets) {
        SCOPED_TRACE(key);
        ASSERT_GE(paths.size(), 2u);
        auto first = load_straight_rgba(paths[0].string());
        ASSERT_TRUE(first) << paths[0];
        for (std::size_t i = 1; i < paths.size(); ++i) {
            auto other = load_straight_rgba(paths[i].string());
            ASSERT_TRUE(other) << paths[i];
            EXPECT_EQ(other->width, first->width) << paths[i];
            EXPECT_EQ(rgba_of(other), rgba_of(first)) << paths[i];
        }
    }
}

TEST(PngSuite, CorruptFilesFailAndAllOthersDecode) {
    int corrupt = 0, valid = 0;
    for (const auto& entry : fs::directory_iterator(pngsuite)) {
        if (entry.path().extension() != ".png") continue;
        SCOPED_TRACE(entry.path().string());
        auto image = load_straight_rgba(entry.path().string());
        if (entry.path().filename().string().starts_with("x")) {
            ++corrupt;
            ASSERT_FALSE(image);
            EXPECT_EQ(image.error().kind, LoadErrorKind::decoding);
        } else {
            ++valid;
            ASSERT_TRUE(image) << image.error().message;
            // Every picture of the suite is between 1 × 1 and 256 × 256.
            EXPECT_GE(image->width, 1u);
            EXPECT_LE(image->width, 256u);
            EXPECT_EQ(image->samples.size(), image->width * image->height * 4);
        }
    }
    EXPECT_EQ(corrupt, 14);
    EXPECT_EQ(valid, 161);
}

TEST(Png, AnimatedPngShowsItsDefaultImage) {
    // The ball's default image is its first frame; the reference is that frame alone.
    fs::path folder = fs::path(TROVIX_CORPUS_DIR) / "image-rs-image";
    auto image = load_straight_rgba((folder / "images/png/apng/ball.png").string());
    auto first_frame = load_straight_rgba((folder / "reference/png/apng/ball.png.anim_01.png").string());
    ASSERT_TRUE(image);
    ASSERT_TRUE(first_frame);
    EXPECT_EQ(image->width, 100u);
    EXPECT_EQ(rgba_of(image), rgba_of(first_frame));

    // Animation chunks out of order or missing do not touch the default image;
    // only a file whose IEND comes too early is damaged as a PNG.
    int decoded = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(TROVIX_CORPUS_DIR) / "pillow/apng")) {
        auto result = load_straight_rgba(entry.path().string());
        if (entry.path().filename() == "syntax_num_frames_zero.png") {
            EXPECT_FALSE(result);
        } else {
            EXPECT_TRUE(result) << entry.path();
            ++decoded;
        }
    }
    EXPECT_EQ(decoded, 53);
}

TEST(Png, EveryPrefixOfAValidFileFails) {
    // Interlaced, 16-bit RGBA and interlaced 1-bit gray: the streaming path;
    // plain 8-bit RGB and 16-bit gray: the image data inflated whole.
    for (const char* name : {"basi6a16.png", "basi0g01.png", "basn2c08.png", "basn0g16.png"}) {
        Bytes file = read_bytes(pngsuite / name);
        ASSERT_GT(file.size(), 100u);
        expect_every_prefix_fails("png", file, 1, name);
    }
}

TEST(Png, DamagedFilesFail) {
    const fs::path corpus = TROVIX_CORPUS_DIR;
    std::vector<fs::path> files = {corpus / "pillow/broken.png", corpus / "pillow/broken_data_stream.png",
                                   corpus / "pillow/truncated_image.png", corpus / "pillow/truncated_end_chunk.png"};
    // Apple's CgBI variant (raw deflate, BGRA) is not PNG as the standard defines it.
    for (const auto& entry : fs::directory_iterator(corpus / "stb-tests/pngsuite/iphone")) {
        if (entry.path().extension() == ".png") files.push_back(entry.path());
    }
    ASSERT_GT(files.size(), 4u);
    for (const fs::path& file : files) {
        auto image = load_straight_rgba(file.string());
        ASSERT_FALSE(image) << file;
        EXPECT_EQ(image.error().kind, LoadErrorKind::decoding) << file;
    }
}


// The streaming decode places rows by the header's size; handed a buffer
// that a different reading of the header sized, it refuses before writing
// a row past it (under the address sanitizer, a write past the buffer
// fails loudly).
TEST(PngDecoder, StreamingRefusesABufferSmallerThanThePicture) {
    constexpr std::uint32_t side = 8;
    Bytes samples(side * side * 4);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes file = encode_png(spng_ihdr{side, side, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, 0}, samples);
    // The IDAT run, walked here from the chunk after IHDR.
    PngIdatRun run;
    for (std::size_t at = 33; at + 8 <= file.size();) {
        const std::uint32_t length = be32(file.data() + at);
        const bool idat = std::memcmp(file.data() + at + 4, "IDAT", 4) == 0;
        if (idat && run.data_bytes == 0) run.first_chunk = at;
        if (idat) run.data_bytes += length, run.end = at + 12 + length;
        at += 12 + std::size_t{length};
    }
    ASSERT_GT(run.data_bytes, 0u);
    PngPixels pixels;
    pixels.width = pixels.height = side;
    pixels.depth = 8;
    pixels.colour_type = png_rgba;
    for (std::size_t room : {samples.size() - 1, samples.size() - side * 4, std::size_t{0}}) {
        SCOPED_TRACE(room);
        Source source = Source::from_memory(file);
        std::vector<std::uint8_t> picture(room);
        auto decoded = png_decode_streaming(source, pixels, run, picture);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().kind, LoadErrorKind::decoding) << decoded.error().message;
    }
    Source source = Source::from_memory(file);
    std::vector<std::uint8_t> picture(samples.size());
    auto decoded = png_decode_streaming(source, pixels, run, picture);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(picture, samples);
}

}  // namespace
}  // namespace trovix
