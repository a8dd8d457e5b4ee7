/*
 * Checks the TGA decoder against files built byte by byte and against corpus pictures with known
 * references. Built files join a header from the header builder with literal pixel or packet
 * bytes, and an extension area where a test needs one. The result goes through the decoder and is
 * compared as RGBA with expected pixels widened to the same form, so one comparison covers grey,
 * colour-mapped and true-colour input. Corpus tests compare with reference PNGs, with a PPM of the
 * same picture, or with each other under mirroring. Failures are held to their error kind in most
 * places, since callers can tell a damaged file from an unsupported or oversized one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "picture/formats/format_test_support.h"

namespace trovix {
namespace {

using namespace testing;

// Calls the TGA decoder by its function, with no format name to choose it by. The tests that use
// decode_bytes name the format as a string instead.
constexpr auto decode = decode_own<decode_tga>;

// Opaque exactly when every alpha of the RGBA pixels is 255.
bool all_opaque(const Bytes& rgba) {
    // Alpha is the fourth byte of each pixel, so the walk starts at 3 and steps by 4. An empty
    // buffer counts as opaque.
    for (std::size_t i = 3; i < rgba.size(); i += 4) {
        if (rgba[i] != 255) return false;
    }
    return true;
}

// The 18-byte header, field by field.
Bytes header(std::uint8_t image_type, std::uint16_t width, std::uint16_t height, std::uint8_t depth,
             std::uint8_t descriptor, std::uint8_t id_length = 0, std::uint8_t map_type = 0,
             std::uint16_t map_first = 0, std::uint16_t map_length = 0, std::uint8_t map_depth = 0) {
    // Two-byte fields are little-endian: the cast keeps the low byte and the shift supplies the
    // high one, so a width of 301 (0x012D) is written as 0x2D, 0x01. The parameters after the
    // descriptor default to a file with no ID and no colour map. The order here is the file's own,
    // so entries must not be moved.
    return {
        id_length,                                                           // image ID length
        map_type,                                                            // colour map present
        image_type,                                                          // 1-3 raw, 9-11 RLE
        std::uint8_t(map_first), std::uint8_t(map_first >> 8),               // first map entry's index
        std::uint8_t(map_length), std::uint8_t(map_length >> 8),             // number of map entries
        map_depth,                                                           // bits per map entry
        0, 0, 0, 0,                                                          // x and y origin
        std::uint8_t(width), std::uint8_t(width >> 8),                       // width
        std::uint8_t(height), std::uint8_t(height >> 8),                     // height
        depth,                                                               // bits per pixel
        descriptor,                                                          // attribute bits, origin
    };
}


// A TGA 2.0 extension area and footer after the pixels, giving an
// attributes type.
Bytes with_extension_area(Bytes file, std::uint8_t attributes_type) {
    // The size is taken before anything is appended, because the extension area starts exactly
    // where the given file ends. For an 18-byte header and one 32-bit pixel the offset is 22.
    std::uint32_t offset = static_cast<std::uint32_t>(file.size());
    Bytes extension(495, 0);
    extension[0] = 0xEF;  // the area's size, 495, little-endian
    extension[1] = 0x01;
    extension[494] = attributes_type;
    Bytes footer = {std::uint8_t(offset), std::uint8_t(offset >> 8), std::uint8_t(offset >> 16),
                    std::uint8_t(offset >> 24),  // extension area offset
                    0, 0, 0, 0};                  // developer directory offset: none
    // The explicit length of 18 keeps the terminating zero, which is part of the signature; a view
    // made from the plain literal would stop before it. With the two 4-byte offsets the footer
    // comes to 26 bytes, and it has to be the last thing in the file.
    for (char c : std::string_view("TRUEVISION-XFILE.\0", 18)) footer.push_back(static_cast<std::uint8_t>(c));
    return file + extension + footer;
}

// Red, green / blue, magenta as seen, whatever the origin: the pixels are
// stored in the order the descriptor's origin bits say.
TEST(Tga, OriginBitsPlaceThePixels) {
    // Each colour has a different set of bytes, so two swapped pixels cannot go unnoticed.
    const Bytes red = {0, 0, 255}, green = {0, 255, 0}, blue = {255, 0, 0}, magenta = {255, 0, 255};  // B G R
    struct Case {
        const char* name;
        std::uint8_t descriptor;
        std::vector<Bytes> stored;
    } cases[] = {
        {"bottom-left", 0x00, {blue, magenta, red, green}},
        {"bottom-right", 0x10, {magenta, blue, green, red}},
        {"top-left", 0x20, {red, green, blue, magenta}},
        {"top-right", 0x30, {green, red, magenta, blue}},
    };
    // Bit 0x20 of the descriptor puts the first stored row at the top and bit 0x10 puts the first
    // stored pixel of a row at the right. With 0x10 alone the file begins at the bottom right, so
    // magenta and blue come first, then green and red. All four files must decode to one and the
    // same picture.
    for (const Case& c : cases) {
        Bytes file = header(2, 2, 2, 24, c.descriptor);
        for (const Bytes& pixel : c.stored) file = file + pixel;
        auto image = decode(file);
        ASSERT_TRUE(image) << c.name << ": " << image.error().message;
        EXPECT_EQ(image->layout, SampleLayout::rgba8) << c.name;
        EXPECT_TRUE(image->opaque) << c.name;
        EXPECT_EQ(rgba_of(*image), widened(SampleLayout::rgb8, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 0, 255})) << c.name;
    }
}

// Pixel indices count from the map's first entry index, not from zero, so that index has to be
// subtracted before the stored entries are looked up.
TEST(Tga, ColourMapStartsAtItsFirstEntryIndex) {
    // Entries 5 and 6 of the map, 24-bit B G R; indices 6, 5 / 5, 6, top-left.
    Bytes file = header(1, 2, 2, 8, 0x20, 0, 1, 5, 2, 24) + Bytes{10, 20, 30, 40, 50, 60} + Bytes{6, 5, 5, 6};
    auto image = decode(file);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->layout, SampleLayout::rgba8);
    // Index 6 is entry 6 - 5 = 1 of the stored map, bytes 40, 50, 60 in B G R order, hence 60, 50,
    // 40 as the first RGB pixel. A decoder that ignored the first index would look beyond the two
    // entries.
    EXPECT_EQ(rgba_of(*image), widened(SampleLayout::rgb8, {60, 50, 40, 30, 20, 10, 30, 20, 10, 60, 50, 40}));

    // Index 4 lies before the map.
    Bytes outside = header(1, 1, 1, 8, 0x20, 0, 1, 5, 2, 24) + Bytes{10, 20, 30, 40, 50, 60} + Bytes{4};
    // 4 is below the first index 5, so the subtraction would go below zero; the file has to be
    // refused rather than the index wrapped or clamped.
    EXPECT_EQ(decode(outside).error().kind, LoadErrorKind::decoding);
}

TEST(Tga, RlePacketsRunAcrossRowEnds) {
    // 3 × 2 grey, bottom-left origin. A run of 4 fills the bottom row and the
    // first pixel of the top row; a raw packet of 2 ends the top row.
    Bytes file = header(11, 3, 2, 8, 0x00) + Bytes{0x83, 10,  // run packet: 4 × 10
                                                    0x01, 20, 30};  // raw packet: 2 pixels
    auto image = decode(file);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->layout, SampleLayout::rgba8);
    // In file order the pixels are 10 10 10 / 10 20 30, bottom row first. Seen from the top the
    // picture is therefore 10 20 30 / 10 10 10.
    EXPECT_EQ(rgba_of(*image), widened(SampleLayout::gray8, {10, 20, 30, 10, 10, 10}));
}

// Packets of every length, runs and raw, that straddle rows and the decoder's
// read windows, in each size of stored pixel: the picture is the one the
// same pixels give stored raw, and a file that ends with its last packet
// (whose bytes are read to the very end) decodes too.
TEST(Tga, RleMatchesRawAcrossReadWindows) {
    struct Case {
        const char* name;
        std::uint8_t raw_type, depth, descriptor;
    } cases[] = {
        {"8-bit grey", 3, 8, 0x00},
        {"16-bit colour with an alpha bit", 2, 16, 0x01},
        {"24-bit colour, top-right", 2, 24, 0x30},
        {"32-bit colour with alpha", 2, 32, 0x28},
    };
    // An odd width that no packet length divides evenly keeps the row ends drifting through the
    // packets, so runs and raw packets both get split at many different places.
    constexpr std::uint16_t width = 301, height = 600;  // over 64 KiB of packets in every case
    for (const Case& c : cases) {
        const std::size_t stored = c.depth / 8;
        // The generator is made anew for each case with a fixed seed, so a failure repeats exactly
        // and does not depend on the cases before it.
        Noise noise(7);
        auto next = [&] { return noise.next() >> 8; };  // the low bits repeat too soon
        Bytes pixels, packets;
        for (std::size_t done = 0; done < std::size_t{width} * height;) {
            // A packet holds 1 to 128 pixels. The count is clamped to what is left, so the last
            // packet ends exactly with the picture and both files describe the same number of
            // pixels.
            const std::size_t count = std::min<std::size_t>(next() % 128 + 1, std::size_t{width} * height - done);
            const bool run = next() % 2;
            // The top bit marks a run and the low seven bits hold the count less one: a run of 5
            // is 0x84, a raw packet of 128 is 0x7F.
            packets.push_back(static_cast<std::uint8_t>((run ? 0x80 : 0) | (count - 1)));
            Bytes value(stored);
            for (std::size_t i = 0; i < count; ++i) {
                // A run draws one value and writes it once to the packets, while a raw packet
                // draws and writes a value for every pixel. The plain pixel list gets the value
                // each time in both cases, which is what makes it the expanded form of the
                // packets.
                if (i == 0 || !run) {
                    for (auto& b : value) b = static_cast<std::uint8_t>(next() >> 16);
                    packets.insert(packets.end(), value.begin(), value.end());
                }
                pixels.insert(pixels.end(), value.begin(), value.end());
            }
            done += count;
        }
        // Guards the premise of the test: with fewer packet bytes the data might fit in one read
        // window and no packet would straddle a boundary.
        ASSERT_GT(packets.size(), 64u * 1024) << c.name;
        auto raw = decode(header(c.raw_type, width, height, c.depth, c.descriptor) + pixels);
        // The RLE form of an image type is the raw type plus 8, so 2 becomes 10 and 3 becomes 11.
        // Everything else in the header stays equal, so any difference in the pictures comes from
        // the packets.
        auto rle = decode(header(c.raw_type + 8, width, height, c.depth, c.descriptor) + packets);
        ASSERT_TRUE(raw) << c.name << ": " << raw.error().message;
        ASSERT_TRUE(rle) << c.name << ": " << rle.error().message;
        EXPECT_EQ(rgba_of(*rle), rgba_of(*raw)) << c.name;
        // Opacity has to agree as well, because the RLE path must reach the same verdict on alpha
        // as the raw path.
        EXPECT_EQ(rle->opaque, raw->opaque) << c.name;
        // Every packet ends with pixel bytes, so dropping the last byte always leaves a pixel
        // incomplete, never just an unused header.
        packets.pop_back();
        EXPECT_EQ(decode(header(c.raw_type + 8, width, height, c.depth, c.descriptor) + packets).error().kind,
                  LoadErrorKind::decoding)
            << c.name << ", cut by a byte";
    }
}

// The low four bits of the descriptor give the number of attribute bits: 0x28 is a top-left origin
// with eight, 0x21 with one. With none, a 32-bit pixel's fourth byte is alpha only if some pixel
// has it nonzero, which can be settled only after the last pixel or, for a colour map, after the
// last index. In the colour-map cases the 77 counts only when its entry is used. An extension area
// of type 0 or 2 rules alpha out whatever the bits or bytes say, but type 3 does not bring it in
// when the bits are missing.
TEST(Tga, AlphaComesFromTheAttributeBits) {
    // Several cases come in pairs that differ in a single byte or field, so that each one pins
    // down which input decides the outcome. Keep the pairs together when changing one.
    struct Case {
        const char* name;
        Bytes file;
        // The channels in which the expected values are written, not the layout the decoder
        // returns, which is rgba8 for all of these cases.
        SampleLayout layout;
        // Five-bit channels scale by 255/31 with rounding: 10 gives 82, 18 gives 148 and 1 gives
        // 8. Premultiplied colour is divided by its alpha: for a stored B G R A of 20, 40, 60,
        // 128, red is 60 × 255 / 128 = 119.5, rounded to 120, green becomes 80 and blue 40, while
        // alpha stays 128.
        Bytes expected;
    } cases[] = {
        {"16-bit with one attribute bit: the top bit is alpha",
         header(2, 2, 1, 16, 0x21) + Bytes{0x1F, 0x80,   // A=1 R=0 G=0 B=31
                                           0x00, 0x7C},  // A=0 R=31 G=0 B=0
         SampleLayout::rgba8, {0, 0, 255, 255, 255, 0, 0, 0}},
        {"16-bit without attribute bits is opaque",
         header(2, 2, 1, 16, 0x20) + Bytes{0x1F, 0x80, 0x00, 0x7C}, SampleLayout::rgb8, {0, 0, 255, 255, 0, 0}},
        {"5-bit channels widen with rounding",
         header(2, 1, 1, 15, 0x20) + Bytes{0x41, 0x2A},  // R=10 G=18 B=1
         SampleLayout::rgb8, {82, 148, 8}},
        {"32-bit with eight attribute bits",
         header(2, 1, 1, 32, 0x28) + Bytes{1, 2, 3, 4}, SampleLayout::rgba8, {3, 2, 1, 4}},
        // Tools write 32-bit textures with alpha and no attribute bits, and
        // some writers leave the byte 0 for an opaque picture.
        {"32-bit without attribute bits: a varied fourth byte is alpha",
         header(2, 3, 1, 32, 0x20) + Bytes{1, 2, 3, 0, 4, 5, 6, 128, 7, 8, 9, 255}, SampleLayout::rgba8,
         {3, 2, 1, 0, 6, 5, 4, 128, 9, 8, 7, 255}},
        {"32-bit without attribute bits: one nonzero fourth byte makes it alpha",
         header(2, 3, 1, 32, 0x20) + Bytes{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 1}, SampleLayout::rgba8,
         {3, 2, 1, 0, 6, 5, 4, 0, 9, 8, 7, 1}},
        {"32-bit without attribute bits: a fourth byte 0 everywhere is opaque",
         header(2, 2, 2, 32, 0x00) + Bytes{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0}, SampleLayout::rgb8,
         {9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4}},
        {"32-bit RLE without attribute bits: varied fourth byte across packets",
         header(10, 4, 1, 32, 0x20) + Bytes{0x82, 1, 2, 3, 0} + Bytes{0x00, 4, 5, 6, 9}, SampleLayout::rgba8,
         {3, 2, 1, 0, 3, 2, 1, 0, 3, 2, 1, 0, 6, 5, 4, 9}},
        {"32-bit RLE without attribute bits: a fourth byte 0 everywhere is opaque",
         header(10, 4, 1, 32, 0x20) + Bytes{0x82, 1, 2, 3, 0} + Bytes{0x00, 4, 5, 6, 0}, SampleLayout::rgb8,
         {3, 2, 1, 3, 2, 1, 3, 2, 1, 6, 5, 4}},
        {"32-bit colour-map entries without attribute bits: alpha of the entries used",
         header(1, 2, 1, 8, 0x20, 0, 1, 0, 3, 32) + Bytes{1, 2, 3, 0, 4, 5, 6, 77, 7, 8, 9, 0} + Bytes{0, 1},
         SampleLayout::rgba8, {3, 2, 1, 0, 6, 5, 4, 77}},
        {"32-bit colour-map entries without attribute bits: used entries' alpha all 0 is opaque",
         header(1, 2, 1, 8, 0x20, 0, 1, 0, 3, 32) + Bytes{1, 2, 3, 0, 4, 5, 6, 77, 7, 8, 9, 0} + Bytes{0, 2},
         SampleLayout::rgb8, {3, 2, 1, 9, 8, 7}},
        {"grey with eight attribute bits has alpha",
         header(3, 1, 1, 16, 0x28) + Bytes{7, 9}, SampleLayout::gray_alpha8, {7, 9}},
        {"16-bit colour-map entries carry the alpha bit",
         header(1, 2, 1, 8, 0x21, 0, 1, 0, 2, 16) + Bytes{0x1F, 0x80, 0x1F, 0x00} + Bytes{0, 1},
         SampleLayout::rgba8, {0, 0, 255, 255, 0, 0, 255, 0}},
        {"extension area: attributes type 2 means the spare bits are no alpha",
         with_extension_area(header(2, 1, 1, 32, 0x28) + Bytes{1, 2, 3, 0}, 2), SampleLayout::rgb8, {3, 2, 1}},
        {"extension area: attributes type 3 is straight alpha",
         with_extension_area(header(2, 1, 1, 32, 0x28) + Bytes{1, 2, 3, 0}, 3), SampleLayout::rgba8,
         {3, 2, 1, 0}},
        {"extension area: attributes type 4 is premultiplied, undone",
         with_extension_area(header(2, 1, 1, 32, 0x28) + Bytes{20, 40, 60, 128}, 4), SampleLayout::rgba8,
         {120, 80, 40, 128}},
        // The extension area has the last word over the fourth byte too.
        {"extension area type 0 without attribute bits: a varied fourth byte is no alpha",
         with_extension_area(header(2, 2, 1, 32, 0x20) + Bytes{1, 2, 3, 7, 4, 5, 6, 200}, 0), SampleLayout::rgb8,
         {3, 2, 1, 6, 5, 4}},
        {"extension area type 2 on RLE without attribute bits: no alpha",
         with_extension_area(header(10, 2, 1, 32, 0x20) + Bytes{0x01, 1, 2, 3, 7, 4, 5, 6, 200}, 2),
         SampleLayout::rgb8, {3, 2, 1, 6, 5, 4}},
        {"extension area type 3 without attribute bits: the bits say no alpha, as before",
         with_extension_area(header(2, 2, 1, 32, 0x20) + Bytes{1, 2, 3, 7, 4, 5, 6, 200}, 3), SampleLayout::rgb8,
         {3, 2, 1, 6, 5, 4}},
        {"extension area type 3 on RLE: straight alpha",
         with_extension_area(header(10, 2, 1, 32, 0x28) + Bytes{0x81, 1, 2, 3, 0}, 3), SampleLayout::rgba8,
         {3, 2, 1, 0, 3, 2, 1, 0}},
        {"extension area type 4 on RLE: premultiplied, undone",
         with_extension_area(header(10, 2, 1, 32, 0x28) + Bytes{0x81, 20, 40, 60, 128}, 4), SampleLayout::rgba8,
         {120, 80, 40, 128, 120, 80, 40, 128}},
    };
    for (const Case& c : cases) {
        auto image = decode(c.file);
        ASSERT_TRUE(image) << c.name << ": " << image.error().message;
        // Written straight as RGBA, and opaque whenever no alpha says otherwise.
        const Bytes expected = widened(c.layout, c.expected);
        EXPECT_EQ(image->layout, SampleLayout::rgba8) << c.name;
        // The flag is derived from the expected pixels instead of being listed per case. A case
        // written as rgb8 must come back flagged opaque, and one whose expected alpha holds
        // anything below 255 must not.
        EXPECT_EQ(image->opaque, all_opaque(expected)) << c.name;
        EXPECT_EQ(rgba_of(*image), expected) << c.name;
    }
}

// The ID sits between the header and the pixel data, and its length is the header's first byte.
// Were it not skipped, the single grey pixel would read as 'a', which is 97, instead of 42.
TEST(Tga, ImageIdIsSkipped) {
    Bytes file = header(3, 1, 1, 8, 0x20, 3) + Bytes{'a', 'b', 'c'} + Bytes{42};
    auto image = decode(file);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(rgba_of(*image), (Bytes{42, 42, 42, 255}));
}

// The error kinds separate a file that holds no picture, a valid form the decoder does not handle,
// damaged data and a picture over the memory budget.
TEST(Tga, BadFilesFail) {
    struct Case {
        const char* name;
        Bytes file;
        // The two cut files each miss a few bytes: two 24-bit pixels need 6, but the raw one has 5
        // and the RLE packet 4. The 65535 × 65535 file would need about 17 GB and has no pixel
        // data at all, so memory_limit also shows that the size is judged before the missing data
        // is noticed.
        LoadErrorKind kind;
    } cases[] = {
        {"no image data", header(0, 1, 1, 8, 0), LoadErrorKind::no_image},
        {"Huffman-coded type", header(32, 1, 1, 8, 0) + Bytes{0}, LoadErrorKind::unsupported},
        {"8-bit colour map entries", header(1, 1, 1, 8, 0, 0, 1, 0, 1, 8) + Bytes{0, 0}, LoadErrorKind::unsupported},
        {"colour-mapped without a map", header(1, 1, 1, 8, 0) + Bytes{0}, LoadErrorKind::decoding},
        {"true colour at 8 bits", header(2, 1, 1, 8, 0) + Bytes{0}, LoadErrorKind::unsupported},
        {"pixels cut short", header(2, 2, 1, 24, 0) + Bytes{1, 2, 3, 4, 5}, LoadErrorKind::decoding},
        {"RLE cut inside a raw packet", header(10, 2, 1, 24, 0) + Bytes{0x01, 1, 2, 3, 4},
         LoadErrorKind::decoding},
        {"65535 × 65535 at 32 bits", header(2, 65535, 65535, 32, 0x28), LoadErrorKind::memory_limit},
    };
    for (const Case& c : cases) {
        auto image = decode(c.file);
        // Stops before the error is read, since there is none to look at if the file decoded.
        ASSERT_FALSE(image) << c.name;
        EXPECT_EQ(image.error().kind, c.kind) << c.name << ": " << image.error().message;
    }
}

TEST(Tga, EveryPrefixFails) {
    // The built file has every optional part, so cuts fall in the header, the two ID bytes, the
    // two 16-bit map entries, and both kinds of packet. The map starts at index 1, which makes the
    // indices 1 and 2 valid and leaves the missing bytes as the only reason to fail.
    expect_every_prefix_fails("tga",
                              header(9, 2, 2, 8, 0x20, 2, 1, 1, 2, 16) + Bytes{'i', 'd', 1, 2, 3, 4} +
                                  Bytes{0x81, 1, 0x01, 2, 1},
                              1, "RLE colour-mapped with ID");
    // A file added here must end with its pixel data. If an extension area or footer followed, a
    // cut inside it would still leave a whole picture.
    for (const char* name : {"image-rs-image/images/tga/testsuite/b5-cmap.tga",
                             "image-rs-image/images/tga/testsuite/cmap_offset.tga",
                             "image-rs-image/images/tga/testsuite/bottom_left.tga",
                             "serenity-test-inputs/tga/image-with-identifier.tga"}) {
        expect_every_prefix_fails("tga", read_bytes(corpus + "/" + name), 1, name);
    }
}

// Compares RGBA, or only RGB where the reference ignores alpha that this
// decoder takes from the attribute bits.
enum class Channels { rgba, rgb };

// The assertion returns from this helper only, so the calling test goes on to its remaining files
// after one fails to decode. The file path is in each message because many calls share these
// lines.
void expect_matches(const std::string& file, const std::string& png, Channels channels = Channels::rgba) {
    auto image = decode_bytes("tga", read_bytes(file));
    ASSERT_TRUE(image) << file << ": " << image.error().message;
    EXPECT_TRUE(matches_reference(*image, read_png_reference(png), {.alpha = channels == Channels::rgba})) << file;
}

TEST(TgaCorpus, TrueVisionAndPillowFilesMatchTheirPngs) {
    const std::string suite = corpus + "/image-rs-image/images/tga/testsuite/";
    const std::string references = corpus + "/image-rs-image/reference/tga/testsuite/";
    for (const char* name : {"b5-cmap", "b5-noattrib", "b5-unused-cmap", "bottom_left", "bottom_right", "cbw8",
                             "cmap_offset", "ctc24", "top_left", "top_right", "ubw8", "utc24"}) {
        // The references keep the .tga in their names and add .png to it, unlike the Pillow files
        // below, where .png replaces the ending.
        expect_matches(suite + name + ".tga", references + name + ".tga.png");
    }
    // The reference ignores the 1-bit alpha of b5-attrib, and takes utc32's
    // spare bytes as alpha although its extension area says they are not.
    expect_matches(suite + "b5-attrib.tga", references + "b5-attrib.tga.png", Channels::rgb);
    expect_matches(suite + "utc32.tga", references + "utc32.tga.png", Channels::rgb);

    const std::string common = corpus + "/pillow/tga/common/";
    for (const char* size : {"1x1", "200x32"}) {
        for (const char* mode : {"l", "la", "p", "rgb", "rgba"}) {
            // At 1x1 only mode l is compared; the other modes are covered at 200x32 alone. That
            // makes 4 files at the small size and 20 at the large one.
            if (std::string(size) == "1x1" && std::string(mode) != "l") continue;
            for (const char* variant : {"bl_raw", "bl_rle", "tl_raw", "tl_rle"}) {
                std::string stem = std::string(size) + "_" + mode;
                // The variant is part of the TGA name but not of the PNG name: all four variants
                // must give the one reference picture.
                expect_matches(common + stem + "_" + variant + ".tga", common + stem + ".png");
            }
        }
    }
    expect_matches(corpus + "/pillow/cross_scan_line.tga", corpus + "/pillow/cross_scan_line.png");
    expect_matches(corpus + "/pillow/p_16.tga", corpus + "/pillow/p_16.png");
}

TEST(TgaCorpus, OriginsAgreeAcrossFiles) {
    // Serenity's squares: red, green / blue, magenta for every origin.
    for (const char* origin : {"bottom-left", "bottom-right", "top-left", "top-right"}) {
        std::string name = corpus + "/serenity-test-inputs/tga/square-" + origin + ".tga";
        auto image = decode(read_bytes(name));
        ASSERT_TRUE(image) << name << ": " << image.error().message;
        // The expected pixels are those of the built 2 × 2 files above, here checked on files made
        // by another program.
        EXPECT_EQ(rgba_of(*image), widened(SampleLayout::rgb8, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 0, 255})) << name;
    }
    // Buggie in four encodings equals the PPM of the same picture.
    auto ppm = decode_bytes("ppm", read_bytes(corpus + "/serenity-test-inputs/pnm/buggie-raw.ppm"));
    ASSERT_TRUE(ppm) << ppm.error().message;
    for (const char* variant : {"bottom-left-compressed", "bottom-left-uncompressed", "top-left-compressed",
                                "top-left-uncompressed"}) {
        std::string name = corpus + "/serenity-test-inputs/tga/buggie-" + variant + ".tga";
        auto image = decode_bytes("tga", read_bytes(name));
        ASSERT_TRUE(image) << name << ": " << image.error().message;
        // Compares the sample buffers directly, not through rgba_of, so both decoders must deliver
        // the same bytes per pixel and the same row order.
        EXPECT_TRUE(std::ranges::equal(image->samples.bytes(), ppm->samples.bytes())) << name;
    }
    // Pillow's right-hand origins: the same pixels mirrored, or turned half a circle.
    auto plain = decode(read_bytes(corpus + "/pillow/rgb32rle.tga"));
    auto mirrored = decode(read_bytes(corpus + "/pillow/rgb32rle_bottom_right.tga"));
    auto turned = decode(read_bytes(corpus + "/pillow/rgb32rle_top_right.tga"));
    ASSERT_TRUE(plain && mirrored && turned);
    // The pixel lookup below steps by four bytes, so it holds only for a layout of four 8-bit
    // channels.
    ASSERT_EQ(plain->layout, SampleLayout::rgba8);
    EXPECT_TRUE(plain->opaque);
    const std::size_t w = plain->width, h = plain->height;
    // Rows follow one another without padding, so pixel (x, y) starts at byte (y × width + x) × 4.
    auto pixel = [](const DecodedImage& image, std::size_t x, std::size_t y) {
        const std::uint8_t* p = image.samples.data() + (y * image.width + x) * 4;
        return Bytes(p, p + 4);
    };
    // Checks a grid of every seventh row and fifth column, each position against its counterpart
    // in the plain picture. Column 0 pairs with column w - 1, and for the turned picture row 0
    // also pairs with row h - 1.
    for (std::size_t y = 0; y < h; y += 7) {
        for (std::size_t x = 0; x < w; x += 5) {
            ASSERT_EQ(pixel(*mirrored, x, y), pixel(*plain, w - 1 - x, y)) << x << ", " << y;
            ASSERT_EQ(pixel(*turned, x, y), pixel(*plain, w - 1 - x, h - 1 - y)) << x << ", " << y;
        }
    }
    // The loop only ties the three pictures to each other, so an error common to all of them would
    // pass it. These two fixed colours tie them to known content.
    EXPECT_EQ(pixel(*mirrored, 90, 90), (Bytes{0, 255, 0, 255}));
    EXPECT_EQ(pixel(*turned, 90, 90), (Bytes{0, 0, 0, 255}));
}

// For the first group only success is asked, as no reference picture is compared.
TEST(TgaCorpus, OtherFilesDecodeOrFailCleanly) {
    for (const char* name : {"pillow/la.tga", "pillow/tga_id_field.tga", "pillow/200x32_p_bl_raw_origin.tga",
                             "serenity-test-inputs/tga/buggie-black-and-white-uncompressed.tga",
                             "image-rs-image/images/tga/testsuite/ccm8.tga",
                             "image-rs-image/images/tga/testsuite/ucm8.tga",
                             "image-rs-image/images/tga/testsuite/utc16.tga",
                             "image-rs-image/images/tga/encoding/black_white.tga"}) {
        auto image = decode(read_bytes(corpus + "/" + name));
        EXPECT_TRUE(image) << name << ": " << image.error().message;
    }
    // 16-bit A1R5G5B5 from Pillow; its eight attribute bits on a 16-bit pixel
    // are read as the one alpha bit, set meaning opaque.
    auto rgba16 = decode(read_bytes(corpus + "/pillow/rgba16.tga"));
    ASSERT_TRUE(rgba16) << rgba16.error().message;
    // Two pixels: the first has its alpha bit clear and so alpha 0, yet keeps its colour; the
    // second has it set and gets 255. The 173 is a five-bit 21 widened, 21 × 255 / 31 = 172.7
    // rounded.
    EXPECT_EQ(rgba_of(*rgba16), (Bytes{173, 0, 255, 0, 0, 255, 82, 255}));

    EXPECT_EQ(decode(read_bytes(corpus + "/pillow/p_8.tga")).error().kind, LoadErrorKind::unsupported);
    EXPECT_FALSE(decode(read_bytes(corpus + "/pillow/cross_scan_line_truncated.tga")));
    // Takes whatever files the directory holds, so a new one is covered without a change here. If
    // the directory is missing, the iterator throws and the test fails.
    for (const auto& entry : std::filesystem::directory_iterator(corpus + "/image-rs-image/regression/tga")) {
        // Past crashers: either outcome, but a decoded image holds all its samples.
        auto image = decode(read_bytes(entry.path().string()));
        if (image) {
            // The buffer size must follow from the reported dimensions and layout, because code
            // that walks the pixels relies on those numbers and not on the buffer's own size.
            EXPECT_EQ(image->samples.size(), image_bytes(image->width, image->height, image->layout)) << entry.path();
        }
    }
}

}  // namespace
}  // namespace trovix
