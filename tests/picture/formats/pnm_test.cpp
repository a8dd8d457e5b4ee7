#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "picture/convert.h"
#include "picture/formats/format_test_support.h"

namespace trovix {
namespace {

using namespace testing;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

constexpr auto decode = decode_own<decode_pnm>;

// The 8-bit RGBA a picture takes from samples in `layout`, by the scalar
// rules: 16-bit samples narrowed as (v + 128) / 257, gray repeated into R, G
// and B, alpha 255 where the layout has none.
std::vector<unsigned> rgba_from(SampleLayout layout, const std::vector<unsigned>& samples) {
    const bool wide = layout == SampleLayout::gray16 || layout == SampleLayout::gray_alpha16 ||
                      layout == SampleLayout::rgb16 || layout == SampleLayout::rgba16;
    const std::size_t channels = bytes_per_pixel(layout) / (wide ? 2 : 1);
    std::vector<unsigned> rgba;
    for (std::size_t i = 0; i + channels <= samples.size(); i += channels) {
        auto at = [&](std::size_t c) {
            return wide ? unsigned{sample16_to_8(static_cast<std::uint16_t>(samples[i + c]))} : samples[i + c];
        };
        const bool gray = channels <= 2;
        rgba.push_back(at(0));
        rgba.push_back(gray ? at(0) : at(1));
        rgba.push_back(gray ? at(0) : at(2));
        rgba.push_back(channels == 2 ? at(1) : channels == 4 ? at(3) : 255);
    }
    return rgba;
}

std::vector<unsigned> samples(const DecodedImage& image) {
    return {image.samples.data(), image.samples.data() + image.samples.size()};
}

struct Fixture {
    const char* name;
    std::string bytes;
    std::size_t width, height;
    SampleLayout layout;  // the file's own, in which `samples` are given
    std::vector<unsigned> samples;
};

// Small files that pin what readers get wrong: PBM polarity and padding,
// maxval scaling, comments, the single whitespace before a raw raster.
const Fixture fixtures[] = {
    {"plain PBM: 1 is black, digits need no separator",
     "P1\n"          // magic
     "# a comment\n"  // comment line
     "3 2\n"         // width, height
     "1 0 1\n"       // row 0, separated
     "010\n",        // row 1, run together
     3, 2, SampleLayout::gray8, {0, 255, 0, 255, 0, 255}},
    {"raw PBM: rows padded to whole bytes, padding bits ignored",
     std::string("P4\n3 2\n") +  // magic, width 3, height 2
         "\xBF"                  // row 0: 101 then five padding bits set
         "\x40",                 // row 1: 010 then padding clear
     3, 2, SampleLayout::gray8, {0, 255, 0, 255, 0, 255}},
    {"maxval 3 scales to 0..255",
     std::string("P5 4 1 3\n") +  // magic, width 4, height 1, maxval 3
         std::string("\0\1\2\3", 4),
     4, 1, SampleLayout::gray8, {0, 85, 170, 255}},
    {"maxval 1000 gives 16 bits, rounded; a sample above maxval is clamped",
     "P2 4 1 1000\n"       // plain gray, maxval above 255
     "0 500 1000 4000\n",  // 500 × 65535 / 1000 = 32767.5 rounds up
     4, 1, SampleLayout::gray16, {0, 32768, 65535, 65535}},
    {"raw 16-bit samples are big-endian",
     std::string("P6 1 1 65535\n") +  // magic, 1 × 1, maxval 65535
         "\x01\x02\x03\x04\x05\x06",  // R G B
     1, 1, SampleLayout::rgb16, {0x0102, 0x0304, 0x0506}},
    {"comments wherever whitespace may stand",
     std::string("P6#after the magic\n"  // comment straight after the magic
                 "2# after the width\n"   // and after a number
                 " 1\n"                   // height
                 "#before maxval\n"
                 "255\n") +               // maxval, one whitespace, raster
         "abcdef",
     2, 1, SampleLayout::rgb8, {'a', 'b', 'c', 'd', 'e', 'f'}},
    {"exactly one whitespace after maxval: the second newline is a sample",
     "P5 2 1 255\n"  // header
     "\nA",          // raster: 10, 65
     2, 1, SampleLayout::gray8, {10, 65}},
    {"PAM RGB_ALPHA",
     "P7\n"
     "WIDTH 1\n"
     "HEIGHT 2\n"
     "# a comment line\n"
     "DEPTH 4\n"
     "MAXVAL 255\n"
     "TUPLTYPE RGB_ALPHA\n"
     "ENDHDR\n"
     "rgbaRGBA",
     1, 2, SampleLayout::rgba8, {'r', 'g', 'b', 'a', 'R', 'G', 'B', 'A'}},
    {"PAM BLACKANDWHITE: 1 is white, unlike PBM",
     std::string("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n") +
         std::string("\1\0", 2),
     2, 1, SampleLayout::gray8, {255, 0}},
    {"PAM GRAYSCALE_ALPHA at 16 bits",
     std::string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n") +
         "\x12\x34\xAB\xCD",
     1, 1, SampleLayout::gray_alpha16, {0x1234, 0xABCD}},
    {"PAM BLACKANDWHITE_ALPHA and GRAYSCALE give gray layouts",
     std::string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE_ALPHA\nENDHDR\n") +
         std::string("\0\1", 2),
     1, 1, SampleLayout::gray_alpha8, {0, 255}},
    {"raw samples above maxval take maxval's value, at 8 and 16 bits",
     std::string("P5 3 1 100\n") + "\x32\x64\xC8",  // 50, 100, 200
     3, 1, SampleLayout::gray8, {128, 255, 255}},
    {"raw 16-bit samples scaled from maxval 1000, then narrowed",
     std::string("P5 3 1 1000\n") + std::string("\x01\xF4\x03\xE8\xFF\xFF", 6),  // 500, 1000, 65535
     3, 1, SampleLayout::gray16, {32768, 65535, 65535}},
    {"raw PBM rows of more than a byte",
     std::string("P4 10 1\n") + "\x80\x40",  // pixels 0 and 9 black
     10, 1, SampleLayout::gray8, {0, 255, 255, 255, 255, 255, 255, 255, 255, 0}},
};

TEST(Pnm, FixturesDecodeToTheirSamples) {
    for (const Fixture& fixture : fixtures) {
        auto image = decode(bytes_of(fixture.bytes));
        ASSERT_TRUE(image) << fixture.name << ": " << image.error().message;
        EXPECT_EQ(image->width, fixture.width) << fixture.name;
        EXPECT_EQ(image->height, fixture.height) << fixture.name;
        EXPECT_EQ(image->layout, SampleLayout::rgba8) << fixture.name;
        EXPECT_EQ(samples(*image), rgba_from(fixture.layout, fixture.samples)) << fixture.name;
        // Only the alpha tuple types can be transparent.
        const std::size_t channels = bytes_per_pixel(fixture.layout) / (fixture.layout >= SampleLayout::gray16 ? 2 : 1);
        EXPECT_EQ(image->opaque, channels == 1 || channels == 3) << fixture.name;
    }
}

// Raw PAM rasters of every depth at full-range and scaled maxvals, 8 and 16
// bits, in rows of a width that ends inside a vector block and in several
// bands, against the scalar rules sample by sample.
TEST(Pnm, RawRastersOfEveryDepthAndMaxvalMatchTheScalarRules) {
    const std::size_t width = 3001, height = 40;
    Noise noise(11);
    for (std::uint32_t maxval : {255u, 100u, 65535u, 1000u}) {
        for (std::size_t depth = 1; depth <= 4; ++depth) {
            const bool wide = maxval > 255;
            std::string file = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
                               "\nDEPTH " + std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) +
                               "\nENDHDR\n";
            std::vector<unsigned> values;
            for (std::size_t i = 0; i < width * height * depth; ++i) {
                // Some above maxval, which take maxval's value.
                const unsigned v = (noise.next() >> 8) % (wide ? 65536 : 256);
                if (wide) file += static_cast<char>(v >> 8);
                file += static_cast<char>(v);
                const unsigned top = wide ? 65535 : 255;
                values.push_back((std::min(v, maxval) * top + maxval / 2) / maxval);
            }
            const SampleLayout layouts[] = {SampleLayout::gray8, SampleLayout::gray_alpha8, SampleLayout::rgb8,
                                            SampleLayout::rgba8};
            const SampleLayout wide_layouts[] = {SampleLayout::gray16, SampleLayout::gray_alpha16,
                                                 SampleLayout::rgb16, SampleLayout::rgba16};
            auto image = decode(bytes_of(file));
            ASSERT_TRUE(image) << maxval << " " << depth << ": " << image.error().message;
            ASSERT_EQ(samples(*image), rgba_from((wide ? wide_layouts : layouts)[depth - 1], values))
                << "maxval " << maxval << ", depth " << depth;
        }
    }
}

TEST(Pnm, EveryPrefixOfAFixtureFails) {
    for (const Fixture& fixture : fixtures) {
        Bytes bytes = bytes_of(fixture.bytes);
        // A plain raster may end without a line end after its last sample.
        std::size_t needed = bytes.size();
        while (fixture.bytes[1] <= '3' && (bytes[needed - 1] == '\n')) --needed;
        for (std::size_t n = 0; n < needed; ++n) {
            // A plain sample cut inside its digits is still a number.
            if (fixture.bytes[1] == '2' && n >= needed - 3) continue;
            auto image = decode(std::span(bytes).first(n));
            EXPECT_FALSE(image) << fixture.name << ", " << n << " bytes";
        }
    }
}

TEST(Pnm, BadFilesFail) {
    struct Case {
        const char* name;
        std::string bytes;
        LoadErrorKind kind;
    } cases[] = {
        {"bad magic", "P8 1 1 255\n\0", LoadErrorKind::decoding},
        {"text", "hello, world\n", LoadErrorKind::decoding},
        {"maxval 0", "P2 1 1 0\n0\n", LoadErrorKind::decoding},
        {"maxval 65536", "P2 1 1 65536\n0\n", LoadErrorKind::decoding},
        {"negative width", "P2 -1 1 255\n0\n", LoadErrorKind::decoding},
        {"no whitespace after maxval", "P5 1 1 255A", LoadErrorKind::decoding},
        {"letter in a plain raster", "P2 2 1 255\n1 x\n", LoadErrorKind::decoding},
        {"digit 2 in a plain bitmap", "P1 2 1\n12\n", LoadErrorKind::decoding},
        {"huge image", "P6 100000 100000 255\n", LoadErrorKind::memory_limit},
        {"unknown PAM tuple type",
         "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\nabcd", LoadErrorKind::unsupported},
        {"PAM depth does not fit the tuple type",
         "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\nabc", LoadErrorKind::decoding},
        {"PAM without MAXVAL", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nTUPLTYPE GRAYSCALE\nENDHDR\na",
         LoadErrorKind::decoding},
    };
    for (const Case& c : cases) {
        auto image = decode(bytes_of(c.bytes));
        ASSERT_FALSE(image) << c.name;
        EXPECT_EQ(image.error().kind, c.kind) << c.name << ": " << image.error().message;
        EXPECT_EQ(image.error().message.rfind("PNM: ", 0), 0u) << c.name << ": " << image.error().message;
    }
}

TEST(Pnm, NumbersCutByTheFirstReadAreReadWhole) {
    // The header is read in growing pieces; a comment long enough puts
    // maxval's digits across the end of the first piece.
    for (std::size_t first_digit = 4090; first_digit <= 4098; ++first_digit) {
        std::string file = "P2 1 1\n#";
        file.append(first_digit - file.size() - 1, 'x');
        file += "\n255\n200\n";
        ASSERT_EQ(file.find("255"), first_digit);
        auto image = decode(bytes_of(file));
        ASSERT_TRUE(image) << first_digit << ": " << image.error().message;
        EXPECT_EQ(samples(*image), (std::vector<unsigned>{200, 200, 200, 255})) << first_digit;
    }
}

TEST(Pnm, EmptyImagesDecodeWithoutPixels) {
    for (const char* file : {"P1 0 16384\n", "P5 16384 0 255\n", "P4 0 0\n"}) {
        auto image = decode(bytes_of(file));
        ASSERT_TRUE(image) << file << ": " << image.error().message;
        EXPECT_EQ(image->samples.size(), 0u) << file;
    }
    // No pixels, but a side over the limit all the same.
    for (const char* file : {"P1 0 4000000000\n", "P5 4000000000 0 255\n"}) {
        auto image = decode(bytes_of(file));
        ASSERT_FALSE(image) << file;
        EXPECT_EQ(image.error().kind, LoadErrorKind::dimension_limit) << file;
    }
}

void expect_same_rgba(const std::string& extension_a, const std::string& path_a, const std::string& extension_b,
                      const std::string& path_b, int tolerance = 0) {
    auto a = decode_bytes(extension_a, read_bytes(path_a));
    ASSERT_TRUE(a) << path_a << ": " << a.error().message;
    auto b = decode_bytes(extension_b, read_bytes(path_b));
    ASSERT_TRUE(b) << path_b << ": " << b.error().message;
    ASSERT_EQ(a->width, b->width) << path_a;
    ASSERT_EQ(a->height, b->height) << path_a;
    int worst = 0;
    for (std::size_t i = 0; i < a->samples.size(); ++i) {
        worst = std::max(worst, std::abs(int{a->samples.data()[i]} - int{b->samples.data()[i]}));
    }
    EXPECT_LE(worst, tolerance) << path_a << " against " << path_b;
}

// Raw and plain twins, and the farbfeld files made from the same PngSuite
// pictures: these need no other decoder of ours.
TEST(PnmCorpus, TwinsHoldTheSamePixels) {
    const std::string netpbm = corpus + "/generated-netpbm/";
    const std::string farbfeld = corpus + "/generated-farbfeld/";
    const std::string pillow = corpus + "/pillow/";
    const char* twins[][2] = {
        {"basn0g01.pbm", "basn0g01-plain.pbm"},       {"basn0g01.pbm", "basn0g01.pam"},
        {"basn0g08.pgm", "basn0g08-plain.pgm"},       {"basn0g08.pgm", "basn0g08.pam"},
        {"basn0g16.pgm", "basn0g16-plain.pgm"},       {"basn0g16.pgm", "basn0g16.pam"},
        {"basn2c08.ppm", "basn2c08-plain.ppm"},       {"basn2c08.ppm", "basn2c08.pam"},
        {"basn2c08.ppm", "basn2c08-comments.ppm"},    {"basn2c16.ppm", "basn2c16-plain.ppm"},
        {"basn2c16.ppm", "basn2c16.pam"},             {"basn2c16-maxval1000.ppm", "basn2c16-maxval1000-plain.ppm"},
        {"basn6a08.pam", "basn6a08-comments.pam"},
    };
    for (auto& twin : twins) expect_same_rgba("pam", netpbm + twin[0], "pam", netpbm + twin[1]);

    for (const char* stem : {"basn0g08", "basn0g16", "basn2c08", "basn2c16", "basn3p08"}) {
        std::string pnm = netpbm + stem + (stem[5] == 'g' ? ".pgm" : ".ppm");
        expect_same_rgba("pam", pnm, "ff", farbfeld + stem + ".ff");
    }
    for (const char* stem : {"basn4a16", "basn6a08", "basn6a16"}) {
        expect_same_rgba("pam", netpbm + stem + ".pam", "ff", farbfeld + stem + ".ff");
    }

    expect_same_rgba("pbm", pillow + "hopper_1bit.pbm", "pbm", pillow + "hopper_1bit_plain.pbm");
    expect_same_rgba("pgm", pillow + "hopper_8bit.pgm", "pgm", pillow + "hopper_8bit_plain.pgm");
    expect_same_rgba("ppm", pillow + "hopper_8bit.ppm", "ppm", pillow + "hopper_8bit_plain.ppm");
    expect_same_rgba("pgm", pillow + "hopper_16bit.pgm", "pgm", pillow + "hopper_16bit_plain.pgm");
}

// The pictures the files were made from, decoded by libspng itself.
void expect_matches_png(const std::string& extension, const std::string& file, const std::string& png,
                        int tolerance = 0) {
    auto image = decode_bytes(extension, read_bytes(file));
    ASSERT_TRUE(image) << file << ": " << image.error().message;
    EXPECT_TRUE(matches_reference(*image, read_png_reference(png), {.tolerance = tolerance})) << file;
}

TEST(PnmCorpus, MatchesThePngOriginals) {
    const std::string netpbm = corpus + "/generated-netpbm/";
    struct Pair {
        std::string file;
        std::string png;
        int tolerance;
    } pairs[] = {
        {netpbm + "basn0g01.pbm", "basn0g01", 0},
        {netpbm + "basn0g01.pam", "basn0g01", 0},
        {netpbm + "basn0g08.pgm", "basn0g08", 0},
        {netpbm + "basn0g16.pam", "basn0g16", 0},
        // 15 levels cannot hold the original's 256: half a step is 8.5.
        {netpbm + "basn0g08-maxval15.pgm", "basn0g08", 9},
        {netpbm + "basn2c08-maxval100.ppm", "basn2c08", 1},
        {netpbm + "basn2c16-maxval1000.ppm", "basn2c16", 1},
        {netpbm + "basn2c16.ppm", "basn2c16", 0},
        {netpbm + "basn3p08.ppm", "basn3p08", 0},
        {netpbm + "basn4a08.pam", "basn4a08", 0},
        {netpbm + "basn4a16.pam", "basn4a16", 0},
        {netpbm + "basn6a08.pam", "basn6a08", 0},
        {netpbm + "basn6a16.pam", "basn6a16", 0},
    };
    for (const Pair& pair : pairs) {
        expect_matches_png("pam", pair.file, corpus + "/pngsuite/" + pair.png + ".png", pair.tolerance);
    }
    expect_matches_png("ppm", corpus + "/pillow/hopper_8bit.ppm", corpus + "/pillow/hopper.png");
    for (const char* name : {"narrow.pbm", "issue-794.pbm"}) {
        expect_matches_png("pbm", corpus + "/image-rs-image/images/pbm/images/" + name,
                           corpus + "/image-rs-image/reference/pbm/images/" + name + ".png");
    }
}

TEST(PnmCorpus, OtherSuitesDecodeOrFailAsExpected) {
    const char* decodable[] = {
        "stb-tests/pbm/basi0g16.pgm", "stb-tests/pbm/basi2c16.ppm", "stb-tests/pbm/cdfn2c08.ppm",
        "stb-tests/pbm/cdun2c08.ppm", "stb-tests/pbm/comment.pgm", "stb-tests/pbm/ctfn0g04.pgm",
        "serenity-test-inputs/pnm/buggie-raw.pbm", "serenity-test-inputs/pnm/buggie-raw.pgm",
        "serenity-test-inputs/pnm/buggie-raw.ppm", "libwebp-test-data/grid.pam", "libwebp-test-data/peak.pam",
        "libwebp-test-data/grid.pgm", "libwebp-test-data/peak.ppm", "image-tiff/images/miniswhite-1c-1b.pbm",
        "image-tiff/images/random-fp16.pgm", "libjpeg-turbo-testimages/monkey16.pgm",
        "pillow/16_bit_binary.pgm", "pillow/hopper.ppm", "pillow/hopper.pnm",
    };
    for (const char* name : decodable) {
        auto image = decode(read_bytes(corpus + "/" + name));
        EXPECT_TRUE(image) << name << ": " << image.error().message;
    }

    auto pam = decode(read_bytes(corpus + "/serenity-test-inputs/pnm/2x1.pam"));
    ASSERT_TRUE(pam) << pam.error().message;
    EXPECT_EQ(samples(*pam), (std::vector<unsigned>{48, 122, 48, 255, 48, 48, 122, 255}));

    EXPECT_EQ(decode(read_bytes(corpus + "/serenity-test-inputs/pnm/2x1-cmyk.pam")).error().kind,
              LoadErrorKind::unsupported);
    for (const char* name : {"generated-netpbm/basn2c08-truncated.ppm", "pillow/negative_size.ppm",
                             "pillow/courB08.pbm" /* a PNG file under a PBM name */}) {
        auto image = decode(read_bytes(corpus + "/" + name));
        ASSERT_FALSE(image) << name;
        EXPECT_EQ(image.error().kind, LoadErrorKind::decoding) << name;
    }
}

// Every prefix of real files, raw and PAM, including cuts inside the header.
TEST(PnmCorpus, EveryPrefixOfARawFileFails) {
    for (const char* name : {"generated-netpbm/basn0g01.pbm", "generated-netpbm/basn2c16.ppm",
                             "generated-netpbm/basn6a08-comments.pam"}) {
        Bytes bytes = read_bytes(corpus + "/" + name);
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            auto image = decode(std::span(bytes).first(n));
            ASSERT_FALSE(image) << name << ", " << n << " bytes";
            ASSERT_EQ(image.error().kind, LoadErrorKind::decoding) << name << ", " << n << " bytes";
        }
    }
}

}  // namespace
}  // namespace trovix
