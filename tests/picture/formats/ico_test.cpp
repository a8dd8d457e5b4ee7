#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testdata/bombs.h"
#include "picture/formats/format_test_support.h"

namespace trovix {
namespace {

using namespace testing;

constexpr auto decode = decode_own<decode_ico>;

using bombs::put32le;

struct Entry {
    std::uint8_t width, height;  // as the directory stores them: 0 is 256
    std::uint16_t bits;          // as the directory stores them
    Bytes data;
};

// The 6-byte header and one 16-byte directory entry per image, then the data.
Bytes icon(const std::vector<Entry>& entries) {
    Bytes file = {0, 0,  // reserved
                  1, 0,  // type: icon
                  static_cast<std::uint8_t>(entries.size()), 0};
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * entries.size());
    for (const Entry& e : entries) {
        file.insert(file.end(), {e.width, e.height,
                                 0, 0,   // colour count, reserved
                                 1, 0,   // planes
                                 static_cast<std::uint8_t>(e.bits), static_cast<std::uint8_t>(e.bits >> 8)});
        put32le(file, static_cast<std::uint32_t>(e.data.size()));  // data size
        put32le(file, offset);                                     // data offset
        offset += static_cast<std::uint32_t>(e.data.size());
    }
    for (const Entry& e : entries) file.insert(file.end(), e.data.begin(), e.data.end());
    return file;
}

// A bitmap entry: 40-byte header with doubled height, a grey palette for
// 8 bits, every colour index or 32-bit pixel `fill`, and an AND mask of zeros
// (opaque).
Bytes bitmap(std::uint32_t size, std::uint16_t bits, std::uint8_t fill) {
    Bytes data;
    put32le(data, 40);        // header size
    put32le(data, size);      // width
    put32le(data, 2 * size);  // height: colours and mask
    data.insert(data.end(), {1, 0, static_cast<std::uint8_t>(bits), 0});  // planes, bits per pixel
    for (int i = 0; i < 6; ++i) put32le(data, 0);                           // compression none, sizes, colours
    if (bits == 8) {
        for (int i = 0; i < 256; ++i) data.insert(data.end(), {std::uint8_t(i), std::uint8_t(i), std::uint8_t(i), 0});
    }
    std::size_t stride = (size * bits + 31) / 32 * 4;
    data.insert(data.end(), stride * size, fill);
    data.insert(data.end(), (size + 31) / 32 * 4 * size, 0);
    return data;
}

TEST(Ico, TheEntryIsChosenByBitsThenAreaThenLast) {
    // 16 × 16 at 32 bits beats 48 × 48 at 8 bits.
    auto image = decode(icon({{16, 16, 32, bitmap(16, 32, 0x11)}, {48, 48, 8, bitmap(48, 8, 0x22)}}));
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, 16u);

    // Of two 32 × 32 entries at 32 bits, the second.
    image = decode(icon({{32, 32, 32, bitmap(32, 32, 0x11)}, {32, 32, 32, bitmap(32, 32, 0x22)}}));
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->samples.data()[0], 0x22);

    // At equal bits the greater area, where a stored 0 means 256.
    image = decode(icon({{0, 0, 8, bitmap(256, 8, 0x11)}, {255, 255, 8, bitmap(8, 8, 0x22)}}));
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, 256u);

    // A directory that leaves bits per pixel 0 defers to the bitmap's own
    // header: 8 bits at 16 × 16 beat 4 bits at 32 × 32.
    Bytes four_bits = bitmap(32, 4, 0);
    Bytes palette(16 * 4, 0);
    four_bits.insert(four_bits.begin() + 40, palette.begin(), palette.end());
    image = decode(icon({{32, 32, 0, four_bits}, {16, 16, 0, bitmap(16, 8, 0x22)}}));
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, 16u);
}

TEST(Ico, TheAndMaskMakesTransparency) {
    // 2 × 2 at 1 bit: bitmap rows bottom-up, padded to 4 bytes; the mask
    // likewise. Mask bit set: transparent black.
    Bytes data = {40, 0, 0, 0,  // header size
                  2, 0, 0, 0,   // width
                  4, 0, 0, 0,   // height, doubled
                  1, 0, 1, 0,   // planes, bits per pixel
                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // none, sizes, colours
                  0x00, 0x00, 0xFF, 0,  // colour 0: red (B G R unused)
                  0xFF, 0x00, 0x00, 0,  // colour 1: blue
                  0b0100'0000, 0, 0, 0,  // bottom row: red blue
                  0b1000'0000, 0, 0, 0,  // top row: blue red
                  0b0100'0000, 0, 0, 0,  // mask, bottom row: the blue pixel transparent
                  0b0000'0000, 0, 0, 0}; // mask, top row: opaque
    auto image = decode(icon({{2, 2, 1, data}}));
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->layout, SampleLayout::rgba8);
    EXPECT_EQ(rgba_of(*image), (Bytes{0, 0, 255, 255, 255, 0, 0, 255,  //
                                      255, 0, 0, 255, 0, 0, 0, 0}));

    // A 32-bit bitmap keeps its alpha, and ignores the mask...
    Bytes rgba = bitmap(1, 32, 0x80);
    rgba[rgba.size() - 4] = 0x80;  // mask bit set
    image = decode(icon({{1, 1, 32, rgba}}));
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(rgba_of(*image), (Bytes{0x80, 0x80, 0x80, 0x80}));
    // ...unless its alpha is zero throughout: then the mask decides.
    Bytes no_alpha = bitmap(2, 32, 0);
    no_alpha[no_alpha.size() - 4] = 0b0100'0000;  // top row (stored last), second pixel transparent
    image = decode(icon({{2, 2, 32, no_alpha}}));
    ASSERT_TRUE(image) << image.error().message;
    Bytes alphas;
    for (std::size_t i = 3; i < 16; i += 4) alphas.push_back(image->samples.data()[i]);
    EXPECT_EQ(alphas, (Bytes{255, 0, 255, 255}));
}

TEST(Ico, PngEntriesGoThroughThePngDecoder) {
    Bytes png = read_bytes(corpus + "/pngsuite/basn6a08.png");
    auto image = decode_bytes("ico", icon({{32, 32, 32, png}}));
    auto direct = decode_bytes("png", png);
    ASSERT_TRUE(image && direct);
    EXPECT_EQ(rgba_of(*image), rgba_of(*direct));
}

TEST(Ico, RefusalsHaveTheirKind) {
    Bytes outside = icon({{1, 1, 32, bitmap(1, 32, 0)}});
    outside[6 + 12] = 0xF0;  // data offset far past the end
    struct Refusal {
        const char* name;
        Bytes file;
        LoadErrorKind kind;
    } refusals[] = {
        {"no entry", Bytes{0, 0, 1, 0, 0, 0}, LoadErrorKind::decoding},
        {"directory cut short", Bytes{0, 0, 1, 0, 1, 0, 16, 16}, LoadErrorKind::decoding},
        {"cursor, not icon", Bytes{0, 0, 2, 0, 0, 0}, LoadErrorKind::decoding},
        {"entry outside the file", outside, LoadErrorKind::decoding},
        {"mask cut short", [] {
             Bytes file = icon({{4, 4, 8, bitmap(4, 8, 0)}});
             file.resize(file.size() - 1);
             return file;
         }(), LoadErrorKind::decoding},
    };
    for (const Refusal& r : refusals) {
        auto image = decode(r.file);
        ASSERT_FALSE(image) << r.name;
        EXPECT_EQ(image.error().kind, r.kind) << r.name << ": " << image.error().message;
    }
}

TEST(IcoCorpus, FilesMatchTheirReferences) {
    const std::string base = corpus + "/image-rs-image/";
    int compared = 0;
    for (const auto& entry : std::filesystem::directory_iterator(base + "images/ico/images")) {
        std::string name = entry.path().filename();
        SCOPED_TRACE(name);
        auto image = decode_bytes("ico", read_bytes(entry.path()));
        ASSERT_TRUE(image) << image.error().message;
        // That reference shows the first of two equal entries; the last is
        // the one to show.
        std::string ref = base + "reference/ico/images/" + name + ".png";
        if (name == "two-entry-order-test.ico" || !std::filesystem::exists(ref)) continue;
        EXPECT_TRUE(matches_reference(*image, read_png_reference(ref)));
        ++compared;
    }
    EXPECT_GE(compared, 8);

    // Two equal 48 × 48 entries: the result is the second one's alone.
    Bytes two = read_bytes(base + "images/ico/images/two-entry-order-test.ico");
    Bytes second_only = two;
    second_only[4] = 1;                                                  // one entry
    std::copy(two.begin() + 22, two.begin() + 38, second_only.begin() + 6);  // the second's directory entry
    auto both = decode(two), second = decode(second_only);
    ASSERT_TRUE(both && second);
    EXPECT_EQ(rgba_of(*both), rgba_of(*second));

    auto mask = decode_bytes("ico", read_bytes(corpus + "/pillow/hopper_mask.ico"));
    auto mask_ref = decode_bytes("png", read_bytes(corpus + "/pillow/hopper_mask.png"));
    ASSERT_TRUE(mask && mask_ref);
    // That reference keeps colours under alpha 0; only what shows must agree.
    ASSERT_EQ(mask->samples.size(), mask_ref->samples.size());
    for (std::size_t i = 0; i < mask->samples.size(); i += 4) {
        const std::uint8_t* a = mask->samples.data() + i;
        const std::uint8_t* b = mask_ref->samples.data() + i;
        ASSERT_EQ(a[3], b[3]) << "pixel " << i / 4;
        if (a[3] != 0) {
            ASSERT_TRUE(std::equal(a, a + 3, b)) << "pixel " << i / 4;
        }
    }

    auto sizes = decode_bytes("ico", read_bytes(corpus + "/serenity-test-inputs/ico/multiple-sizes-with-same-bpp.ico"));
    ASSERT_TRUE(sizes);
    EXPECT_EQ(sizes->width, 256u);
}

TEST(IcoCorpus, OtherFilesDecodeAndBrokenOnesFail) {
    for (const char* file : {"/pillow/black_and_white.ico", "/pillow/hopper.ico", "/pillow/hopper_256x256.ico",
                             "/pillow/hopper_draw.ico", "/pillow/hopper_unexpected.ico", "/pillow/pillow.ico",
                             "/pillow/python.ico", "/serenity-test-inputs/ico/serenity.ico",
                             "/serenity-test-inputs/ico/malformed_maskless.ico"}) {
        auto image = decode_bytes("ico", read_bytes(corpus + file));
        EXPECT_TRUE(image) << file << ": " << image.error().message;
    }
    // Claims 65535 × 32767 pixels: refused on the budget.
    auto bomb = decode_bytes("ico", read_bytes(corpus + "/pillow/decompression_bomb.ico"));
    ASSERT_FALSE(bomb);
    EXPECT_EQ(bomb.error().kind, LoadErrorKind::memory_limit);

    std::vector<std::string> broken = {"/image-rs-image/bad/ico/Bad_smile-incorrect-image-length.ico"};
    for (const char* folder : {"/image-rs-image/regression/ico"}) {
        for (const auto& entry : std::filesystem::directory_iterator(corpus + folder)) {
            broken.push_back(entry.path().string().substr(corpus.size()));
        }
    }
    for (const char* fuzzed : {"oss-fuzz-testcase-62541.ico", "oss-fuzz-testcase-63177.ico", "oss-fuzz-testcase-63357.ico"}) {
        broken.push_back(std::string("/serenity-test-inputs/ico/") + fuzzed);
    }
    for (const std::string& file : broken) EXPECT_FALSE(decode_bytes("ico", read_bytes(corpus + file))) << file;
}

TEST(IcoCorpus, EveryPrefixOfAValidFileFails) {
    for (const char* file : {"/image-rs-image/images/ico/images/bmp-24bpp-mask.ico", "/pillow/hopper_mask.ico",
                             "/image-rs-image/images/ico/images/smile.ico", "/image-rs-image/images/ico/images/png_rgb8.ico"}) {
        Bytes bytes = read_bytes(corpus + file);
        ASSERT_TRUE(decode(bytes)) << file;
        for (std::size_t length = 0; length < bytes.size(); ++length) {
            Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
            ASSERT_FALSE(decode(prefix)) << file << " cut to " << length;
        }
    }
}

}  // namespace
}  // namespace trovix
