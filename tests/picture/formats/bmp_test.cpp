#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "picture/formats/format_test_support.h"

namespace trovix {
namespace {

using namespace testing;

constexpr auto decode = decode_own<decode_bmp>;

// The 14-byte file header in front of `headers` (info header, masks,
// palette), with the pixel offset pointing just past them.
Bytes bmp_file(const Bytes& headers, const Bytes& pixels) {
    std::uint32_t offset = static_cast<std::uint32_t>(14 + headers.size());
    std::uint32_t size = static_cast<std::uint32_t>(offset + pixels.size());
    Bytes file = {
        'B', 'M',                                                  // magic
        std::uint8_t(size), std::uint8_t(size >> 8), 0, 0,        // file size (not relied on)
        0, 0, 0, 0,                                                // reserved
        std::uint8_t(offset), std::uint8_t(offset >> 8), 0, 0,    // pixel offset
    };
    file.insert(file.end(), headers.begin(), headers.end());
    file.insert(file.end(), pixels.begin(), pixels.end());
    return file;
}

// A 40-byte info header; the fields the fixtures vary are arguments.
Bytes info_header(std::int32_t width, std::int32_t height, std::uint16_t bits, std::uint32_t compression,
                  std::uint32_t colours_used = 0) {
    auto u32 = [](std::uint32_t v) {
        return Bytes{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    };
    Bytes h;
    for (const Bytes& field : {
             u32(40),                                   // header size: Windows v3
             u32(static_cast<std::uint32_t>(width)),    // width
             u32(static_cast<std::uint32_t>(height)),   // height; negative is top-down
             Bytes{1, 0},                               // planes
             Bytes{std::uint8_t(bits), 0},              // bits per pixel
             u32(compression),                          // 0 none, 1 RLE8, 2 RLE4, 3 bit fields, 4 JPEG, 5 PNG, 6 alpha bit fields
             u32(0),                                    // image size (not relied on)
             u32(2835), u32(2835),                      // pixels per metre
             u32(colours_used),                         // palette entries; 0 is all
             u32(0),                                    // important colours
         }) {
        h.insert(h.end(), field.begin(), field.end());
    }
    return h;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct Case {
    const char* name;
    Bytes file;
    SampleLayout layout;  // the file's own: what the budget is tested on
    std::size_t width, height;
    Bytes pixels;  // expected, rows from the top
};

constexpr std::uint8_t T = 0;  // transparent black, four times in a row below

std::vector<Case> fixtures() {
    // 2 × 2 at 24 bits: four different colours, stored BGR, rows padded to 8 bytes.
    const Bytes bottom_row = {0x03, 0x02, 0x01, 0x13, 0x12, 0x11, 0, 0};
    const Bytes top_row = {0x23, 0x22, 0x21, 0x33, 0x32, 0x31, 0, 0};
    const Bytes two_by_two = {0x21, 0x22, 0x23, 0x31, 0x32, 0x33, 0x01, 0x02, 0x03, 0x11, 0x12, 0x13};

    return {
        {"24 bits, bottom-up", bmp_file(info_header(2, 2, 24, 0), concat({bottom_row, top_row})), SampleLayout::rgb8, 2, 2,
         two_by_two},
        {"24 bits, top-down", bmp_file(info_header(2, -2, 24, 0), concat({top_row, bottom_row})), SampleLayout::rgb8, 2, 2,
         two_by_two},
        {"1 bit, palette BGR0, most significant bit first",
         bmp_file(concat({info_header(3, 1, 1, 0, 2),
                          Bytes{0x01, 0x02, 0x03, 0,     // colour 0: B G R unused
                                0x10, 0x20, 0x30, 0}}),  // colour 1
                  Bytes{0b0100'0000, 0, 0, 0}),          // 0 1 0, padded to 4 bytes
         SampleLayout::rgb8, 3, 1, Bytes{3, 2, 1, 0x30, 0x20, 0x10, 3, 2, 1}},
        {"OS/2 core header, 4 bits, palette BGR without padding",
         bmp_file(Bytes{12, 0, 0, 0,  // header size: OS/2 1.x
                        2, 0,         // width, 16 bits
                        1, 0,         // height
                        1, 0,         // planes
                        4, 0,         // bits per pixel
                        0x01, 0x02, 0x03,   // colour 0: B G R
                        0x10, 0x20, 0x30},  // colour 1; the pixel offset says there are no more
                  Bytes{0x10, 0, 0, 0}),     // 1 0
         SampleLayout::rgb8, 2, 1, Bytes{0x30, 0x20, 0x10, 3, 2, 1}},
        {"16 bits 5-6-5 bit fields, scaled to the full range",
         bmp_file(concat({info_header(3, 1, 16, 3),
                          Bytes{0x00, 0xF8, 0, 0,    // red mask 0xF800
                                0xE0, 0x07, 0, 0,    // green mask 0x07E0
                                0x1F, 0x00, 0, 0}}), // blue mask 0x001F
                  Bytes{0x00, 0xF8,                  // 0xF800: full red
                        0x10, 0x04,                  // 0x0410: green 32 of 63, blue 16 of 31
                        0x1F, 0x00, 0, 0}),          // 0x001F: full blue, then padding
         SampleLayout::rgb8, 3, 1, Bytes{255, 0, 0, 0, 130, 132, 0, 0, 255}},
        {"32 bits with alpha bit fields of 4 bits",
         bmp_file(concat({info_header(1, 1, 32, 6),
                          Bytes{0x00, 0x0F, 0, 0,    // red 0x0F00
                                0xF0, 0x00, 0, 0,    // green 0x00F0
                                0x0F, 0x00, 0, 0,    // blue 0x000F
                                0x00, 0xF0, 0, 0}}), // alpha 0xF000
                  Bytes{0x3C, 0x8F, 0, 0}),          // 0x8F3C: alpha 8, red 15, green 3, blue 12
         SampleLayout::rgba8, 1, 1, Bytes{255, 51, 204, 136}},
        {"32 bits without bit fields: the fourth byte is not alpha",
         bmp_file(info_header(1, 1, 32, 0), Bytes{0x03, 0x02, 0x01, 0x7F}),  // B G R unused
         SampleLayout::rgb8, 1, 1, Bytes{1, 2, 3}},
        {"RLE8 with a delta and an early end: unwritten pixels transparent",
         bmp_file(concat({info_header(4, 3, 8, 1, 2), Bytes{0x01, 0x02, 0x03, 0, 0x10, 0x20, 0x30, 0}}),
                  Bytes{2, 1,              // bottom row: two pixels of colour 1
                        0, 2, 1, 1,        // delta: one right, one up, to (3, 1)
                        1, 0,              // one pixel of colour 0
                        0, 0,              // end of line: to (0, 2)
                        0, 3, 0, 1, 0, 0,  // absolute run of 3, padded to an even count
                        0, 1}),            // end of bitmap before (3, 2)
         SampleLayout::rgba8, 4, 3,
         Bytes{3, 2, 1, 255, 0x30, 0x20, 0x10, 255, 3, 2, 1, 255, T, T, T, T,  // top row
               T, T, T, T, T, T, T, T, T, T, T, T, 3, 2, 1, 255,                  //
               0x30, 0x20, 0x10, 255, 0x30, 0x20, 0x10, 255, T, T, T, T, T, T, T, T}},
        {"RLE4 runs alternate their two nibbles",
         bmp_file(concat({info_header(6, 1, 4, 2, 3), Bytes{0, 0, 0, 0, 0x10, 0x10, 0x10, 0, 0x20, 0x20, 0x20, 0}}),
                  Bytes{3, 0x12,          // run of 3: colours 1 2 1
                        0, 3, 0x20, 0x10, // absolute run of 3 nibbles: 2 0 1
                        0, 1}),           // end of bitmap
         SampleLayout::rgba8, 6, 1,
         Bytes{0x10, 0x10, 0x10, 255, 0x20, 0x20, 0x20, 255, 0x10, 0x10, 0x10, 255,  //
               0x20, 0x20, 0x20, 255, 0, 0, 0, 255, 0x10, 0x10, 0x10, 255}},
    };
}

TEST(Bmp, FixturesDecodeToTheirPixels) {
    for (const Case& c : fixtures()) {
        SCOPED_TRACE(c.name);
        auto image = decode(c.file);
        ASSERT_TRUE(image) << image.error().message;
        // Written straight as RGBA; opaque exactly when the file stores no alpha.
        EXPECT_EQ(image->layout, SampleLayout::rgba8);
        EXPECT_EQ(image->opaque, c.layout == SampleLayout::rgb8);
        EXPECT_EQ(image->width, c.width);
        EXPECT_EQ(image->height, c.height);
        EXPECT_EQ(rgba_of(*image), widened(c.layout, c.pixels));
    }
}

TEST(Bmp, PixelOffsetIsHonoured) {
    // Two junk bytes between the header and the pixels, skipped by the offset.
    Bytes file = bmp_file(concat({info_header(1, 1, 24, 0), Bytes{0xEE, 0xEE}}), Bytes{0x03, 0x02, 0x01, 0});
    auto image = decode(file);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(rgba_of(*image), (Bytes{1, 2, 3, 255}));
}

TEST(Bmp, NoPixelsGiveAnEmptyImage) {
    auto image = decode(bmp_file(info_header(0, 16384, 24, 0), {}));
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, 0u);
    EXPECT_EQ(image->height, 16384u);
    EXPECT_EQ(image->samples.size(), 0u);
    // 0 × 2147483647 has no pixels either, but a side over the limit.
    auto tall = decode(bmp_file(info_header(0, 0x7FFFFFFF, 24, 0), {}));
    ASSERT_FALSE(tall);
    EXPECT_EQ(tall.error().kind, LoadErrorKind::dimension_limit);
}

TEST(Bmp, RefusalsHaveTheirKind) {
    const Bytes pixel = {0, 0, 0, 0};
    struct Refusal {
        const char* name;
        Bytes file;
        LoadErrorKind kind;
    } refusals[] = {
        {"embedded JPEG", bmp_file(info_header(1, 1, 24, 4), pixel), LoadErrorKind::unsupported},
        {"embedded PNG", bmp_file(info_header(1, 1, 24, 5), pixel), LoadErrorKind::unsupported},
        // 100000 × 100000 at 24 bits, refused from the header though no pixel follows.
        {"over the budget", bmp_file(info_header(100000, 100000, 24, 0), {}), LoadErrorKind::memory_limit},
        {"pixels cut short", bmp_file(info_header(2, 2, 24, 0), Bytes(15, 0)), LoadErrorKind::decoding},
        {"index past the palette", bmp_file(concat({info_header(1, 1, 8, 0, 1), Bytes{1, 2, 3, 0}}), Bytes{1, 0, 0, 0}),
         LoadErrorKind::decoding},
        {"RLE without its end", bmp_file(concat({info_header(1, 1, 8, 1, 1), Bytes{1, 2, 3, 0}}), Bytes{1, 0, 0, 0}),
         LoadErrorKind::decoding},
        {"RLE above the top row",
         bmp_file(concat({info_header(1, 1, 8, 1, 1), Bytes{1, 2, 3, 0}}), Bytes{0, 0, 1, 0, 0, 1}),
         LoadErrorKind::decoding},
        {"not a BMP", Bytes{'P', '6', '\n', '1', ' ', '1', '\n'}, LoadErrorKind::decoding},
    };
    for (const Refusal& r : refusals) {
        auto image = decode(r.file);
        ASSERT_FALSE(image) << r.name;
        EXPECT_EQ(image.error().kind, r.kind) << r.name << ": " << image.error().message;
    }
}

// References differ in the colours they keep under alpha 0, so those do not
// count.
TEST(BmpSuite, FilesDecodeAsTheirFolderSays) {
    const std::string suite = corpus + "/bmpsuite/";
    std::ifstream listing(suite + "REFERENCES.tsv");
    ASSERT_TRUE(listing);
    // Colour profiles are not applied, so this one keeps its swapped channels.
    const std::set<std::string> profile_dependent = {"q/rgb24prof2.bmp"};
    // Damaged files that still hold a usable picture decode best-effort:
    // wrong size and density fields that nothing relies on, a blue field of
    // no bits, RLE runs that overflow their row.
    const std::set<std::string> bad_but_usable = {"b/badbitssize.bmp", "b/baddens1.bmp", "b/baddens2.bmp",
                                                  "b/badfilesize.bmp", "b/rgb16-880.bmp", "b/badrle4bis.bmp",
                                                  "b/badrlebis.bmp"};
    std::string line;
    std::getline(listing, line);
    int good = 0;
    while (std::getline(listing, line)) {
        std::istringstream fields(line);
        std::string file, references;
        std::getline(fields, file, '\t');
        std::getline(fields, references, '\t');
        SCOPED_TRACE(file);
        auto image = decode_bytes("bmp", read_bytes(suite + file));
        char folder = file[0];
        if (folder == 'g') {
            ASSERT_TRUE(image) << image.error().message;
            ++good;
        } else if (folder == 'b' && !bad_but_usable.count(file)) {
            EXPECT_FALSE(image);
        }
        if (!image) {
            EXPECT_TRUE(image.error().kind == LoadErrorKind::unsupported ||
                        image.error().kind == LoadErrorKind::decoding ||
                        image.error().kind == LoadErrorKind::memory_limit)
                << image.error().message;
            continue;
        }
        if (references == "-" || profile_dependent.count(file)) continue;
        // Any of the listed renderings will do; g/ must match exactly, the rest
        // within 1 (fields wider than 8 bits are rounded, not truncated, here).
        bool matched = false;
        std::string mismatch;
        std::istringstream list(references);
        for (std::string ref; std::getline(list, ref, ',');) {
            if (ref.ends_with(".jpg")) continue;
            auto same = matches_reference(*image, read_png_reference(suite + ref),
                                          {.tolerance = folder == 'g' ? 0 : 1, .hidden_colours = false});
            if (same) matched = true;
            else mismatch += ref + ": " + same.message() + "; ";
        }
        EXPECT_TRUE(matched) << mismatch;
    }
    EXPECT_EQ(good, 27);
}

TEST(BmpCorpus, ImageCrateFilesMatchTheirReferences) {
    const std::string base = corpus + "/image-rs-image/";
    // Refused here: RLE24, and indices past the palette. The reference paints
    // pixels no RLE packet writes opaque, where this decoder leaves them
    // transparent black.
    const std::set<std::string> refused = {"rgb24rle24.bmp", "pal8badindex.bmp"};
    const std::set<std::string> other_rle_rule = {"pal4rlecut.bmp", "pal4rletrns.bmp"};
    int compared = 0;
    for (const auto& entry : std::filesystem::directory_iterator(base + "images/bmp/images")) {
        if (!entry.is_regular_file()) continue;
        std::string name = entry.path().filename();
        SCOPED_TRACE(name);
        auto image = decode_bytes("bmp", read_bytes(entry.path()));
        if (refused.count(name)) {
            EXPECT_FALSE(image);
            continue;
        }
        ASSERT_TRUE(image) << image.error().message;
        std::string ref = base + "reference/bmp/images/" + name + ".png";
        if (other_rle_rule.count(name) || !std::filesystem::exists(ref)) continue;
        EXPECT_TRUE(matches_reference(*image, read_png_reference(ref), {.tolerance = 1, .hidden_colours = false}));
        ++compared;
    }
    EXPECT_GT(compared, 40);
}

TEST(BmpCorpus, BrokenFilesFailAndOddOnesDoNotCrash) {
    std::vector<std::string> must_fail = {"/pillow/l2rgb_read.bmp"};
    for (const auto& entry : std::filesystem::directory_iterator(corpus + "/image-rs-image/bad/bmp")) {
        must_fail.push_back(entry.path().string().substr(corpus.size()));
    }
    for (const std::string& file : must_fail) {
        auto image = decode_bytes("bmp", read_bytes(corpus + file));
        EXPECT_FALSE(image) << file;
    }
    // Whatever these give, they give it without a crash or a read past the end.
    for (const char* folder : {"/image-rs-image/images/bmp/images/lenient", "/serenity-test-inputs/bmp", "/bmpsuite/x"}) {
        for (const auto& entry : std::filesystem::directory_iterator(corpus + folder)) {
            (void)decode_bytes("bmp", read_bytes(entry.path()));
        }
    }
    for (const char* file : {"/pillow/hopper_rle8.bmp", "/pillow/hopper_rle8_grayscale.bmp",
                             "/pillow/hopper_rle8_row_overflow.bmp", "/libjpeg-turbo-testimages/shira_bird8.bmp"}) {
        auto image = decode_bytes("bmp", read_bytes(corpus + file));
        EXPECT_TRUE(image) << file << ": " << image.error().message;
    }
}

TEST(BmpCorpus, EveryPrefixOfAValidFileFails) {
    for (const char* file : {"g/pal1.bmp", "g/pal4rle.bmp", "g/pal8rle.bmp", "g/pal8os2.bmp", "g/rgb16-565.bmp",
                             "g/pal8topdown.bmp", "q/rgba32-1.bmp"}) {
        Bytes bytes = read_bytes(corpus + "/bmpsuite/" + file);
        ASSERT_TRUE(decode(bytes)) << file;
        for (std::size_t length = 0; length < bytes.size(); ++length) {
            Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
            auto image = decode(prefix);
            ASSERT_FALSE(image) << file << " cut to " << length << " bytes";
            ASSERT_EQ(image.error().kind, LoadErrorKind::decoding) << file << " cut to " << length;
        }
    }
}

}  // namespace
}  // namespace trovix
