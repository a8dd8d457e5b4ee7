#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "picture/formats/format_test_support.h"

namespace trovix {
namespace {

using namespace testing;

constexpr auto decode = decode_own<decode_dds>;

// Stores `v` little-endian at `at`, over bytes already there.
void put32le(Bytes& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// "DDS " and the 124-byte header with the fields this decoder reads; a DXGI
// format adds the 20-byte extended header. Then the blocks.
Bytes dds_file(std::uint32_t width, std::uint32_t height, const char* four_cc, const Bytes& blocks,
               std::uint32_t dxgi = 0) {
    Bytes file(128, 0);
    file[0] = 'D', file[1] = 'D', file[2] = 'S', file[3] = ' ';  // magic
    put32le(file, 4, 124);                                          // header size
    put32le(file, 8, 0x1007);                                       // flags: caps, height, width, pixel format
    put32le(file, 12, height);                                      // height
    put32le(file, 16, width);                                       // width
    put32le(file, 76, 32);                                          // pixel format size
    put32le(file, 80, 0x4);                                         // pixel format flags: four-character code
    for (int i = 0; i < 4; ++i) file[84 + i] = static_cast<std::uint8_t>(four_cc[i]);  // the code
    put32le(file, 108, 0x1000);                                     // caps: texture
    if (dxgi != 0) {
        Bytes extended(20, 0);
        put32le(extended, 0, dxgi);  // DXGI format
        put32le(extended, 4, 3);     // resource dimension: 2D texture
        put32le(extended, 12, 1);    // array size
        file.insert(file.end(), extended.begin(), extended.end());
    }
    file.insert(file.end(), blocks.begin(), blocks.end());
    return file;
}

// Colour block: two RGB565 end points, then 2-bit indices, texel 0 lowest.
// Red (0xF800) and blue (0x001F); indices 0 1 2 3 in the first row.
const Bytes red_then_blue = {0x00, 0xF8, 0x1F, 0x00, 0b11'10'01'00, 0, 0, 0};
const Bytes blue_then_red = {0x1F, 0x00, 0x00, 0xF8, 0b11'10'01'00, 0, 0, 0};

Bytes first_row(const DecodedImage& image) {
    return Bytes(image.samples.data(), image.samples.data() + 16);
}

TEST(Dds, Bc1ModesFollowTheEndPointOrder) {
    // c0 > c1: four opaque colours, the middle two at thirds (truncated).
    auto four = decode(dds_file(4, 4, "DXT1", red_then_blue));
    ASSERT_TRUE(four) << four.error().message;
    EXPECT_EQ(four->layout, SampleLayout::rgba8);
    EXPECT_EQ(first_row(*four), (Bytes{255, 0, 0, 255, 0, 0, 255, 255, 170, 0, 85, 255, 85, 0, 170, 255}));

    // c0 <= c1: the half-way colour, and index 3 is transparent black.
    auto three = decode(dds_file(4, 4, "DXT1", blue_then_red));
    ASSERT_TRUE(three) << three.error().message;
    EXPECT_EQ(first_row(*three), (Bytes{0, 0, 255, 255, 255, 0, 0, 255, 127, 0, 127, 255, 0, 0, 0, 0}));

    // The same block named by the extended header (DXGI 71, BC1_UNORM) decodes alike.
    auto dx10 = decode(dds_file(4, 4, "DX10", blue_then_red, 71));
    ASSERT_TRUE(dx10) << dx10.error().message;
    EXPECT_EQ(rgba_of(*dx10), rgba_of(*three));
}

TEST(Dds, Bc2AndBc3AlphaAndFourColourMode) {
    // BC2: 4-bit alpha per texel, low nibble first, times 17; the colour
    // block is always in four-colour mode, even with c0 <= c1.
    Bytes bc2 = {0x0F, 0x84, 0, 0, 0, 0, 0, 0};  // alpha: texels 0-3 = 15, 0, 4, 8
    bc2.insert(bc2.end(), blue_then_red.begin(), blue_then_red.end());
    auto image = decode(dds_file(4, 4, "DXT3", bc2));
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(first_row(*image), (Bytes{0, 0, 255, 255, 255, 0, 0, 0, 85, 0, 170, 68, 170, 0, 85, 136}));

    // BC3, a0 > a1: eight levels; indices 0 1 2 7 -> 255, 0, 6/7 and 1/7 of 255.
    Bytes bc3 = {255, 0, 0x88, 0x0E, 0, 0, 0, 0};
    bc3.insert(bc3.end(), red_then_blue.begin(), red_then_blue.end());
    image = decode(dds_file(4, 4, "DXT5", bc3));
    ASSERT_TRUE(image) << image.error().message;
    Bytes row = first_row(*image);
    EXPECT_EQ((Bytes{row[3], row[7], row[11], row[15]}), (Bytes{255, 0, 218, 36}));

    // BC3, a0 <= a1: six levels plus 0 and 255; indices 0 1 2 7 -> 0, 255, 51, 255.
    bc3[0] = 0, bc3[1] = 255;
    image = decode(dds_file(4, 4, "DXT5", bc3));
    ASSERT_TRUE(image) << image.error().message;
    row = first_row(*image);
    EXPECT_EQ((Bytes{row[3], row[7], row[11], row[15]}), (Bytes{0, 255, 51, 255}));
}

TEST(Dds, SizesOffTheBlockGridAreCropped) {
    // 5 × 1: two blocks wide, one high; the fifth pixel is texel 0 of block 2.
    Bytes blocks = red_then_blue;
    blocks.insert(blocks.end(), blue_then_red.begin(), blue_then_red.end());
    auto image = decode(dds_file(5, 1, "DXT1", blocks));
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, 5u);
    EXPECT_EQ(image->height, 1u);
    Bytes all = rgba_of(*image);
    ASSERT_EQ(all.size(), 20u);
    EXPECT_EQ(Bytes(all.begin() + 16, all.end()), (Bytes{0, 0, 255, 255}));
}

// A surface read in more than one band, cropped on both axes: each block's
// texels land where the same block decoded as a file of its own puts them.
TEST(Dds, BlocksLandInPlaceAcrossBands) {
    const std::uint32_t width = 130, height = 2102;  // 33 × 526 BC3 blocks of 16 bytes; two bands
    const std::size_t blocks_wide = 33, blocks_high = 526;
    const Bytes blocks = noise_bytes(blocks_wide * blocks_high * 16, 9);
    auto image = decode(dds_file(width, height, "DXT5", blocks));
    ASSERT_TRUE(image) << image.error().message;
    const Bytes all = rgba_of(*image);
    for (std::size_t by = 0; by < blocks_high; ++by) {
        for (std::size_t bx = 0; bx < blocks_wide; ++bx) {
            const Bytes one(blocks.begin() + static_cast<std::ptrdiff_t>((by * blocks_wide + bx) * 16),
                            blocks.begin() + static_cast<std::ptrdiff_t>((by * blocks_wide + bx + 1) * 16));
            auto alone = decode(dds_file(4, 4, "DXT5", one));
            ASSERT_TRUE(alone) << alone.error().message;
            for (std::size_t ty = 0; ty < 4 && by * 4 + ty < height; ++ty) {
                for (std::size_t tx = 0; tx < 4 && bx * 4 + tx < width; ++tx) {
                    const std::size_t at = ((by * 4 + ty) * width + bx * 4 + tx) * 4;
                    ASSERT_EQ(Bytes(all.begin() + at, all.begin() + at + 4),
                              Bytes(alone->samples.data() + (ty * 4 + tx) * 4, alone->samples.data() + (ty * 4 + tx) * 4 + 4))
                        << "block " << bx << ", " << by << " texel " << tx << ", " << ty;
                }
            }
        }
    }
}

TEST(Dds, NoPixelsGiveAnEmptyImage) {
    auto image = decode(dds_file(0, 16384, "DXT1", {}));
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, 0u);
    EXPECT_EQ(image->height, 16384u);
    EXPECT_EQ(image->samples.size(), 0u);
    // 0 × 4294967295: within the budget, but a side over the limit, refused
    // before a billion block rows of no blocks.
    auto tall = decode(dds_file(0, 0xFFFFFFFF, "DXT1", {}));
    ASSERT_FALSE(tall);
    EXPECT_EQ(tall.error().kind, LoadErrorKind::dimension_limit);
}

TEST(Dds, RefusalsHaveTheirKind) {
    auto cut = [](Bytes bytes, std::size_t length) {
        bytes.resize(length);
        return bytes;
    };
    struct Refusal {
        const char* name;
        Bytes file;
        LoadErrorKind kind;
    } refusals[] = {
        {"BC7 by DXGI format", dds_file(4, 4, "DX10", Bytes(16, 0), 98), LoadErrorKind::unsupported},
        {"DXGI 79, past BC3", dds_file(4, 4, "DX10", Bytes(16, 0), 79), LoadErrorKind::unsupported},
        {"ATI2 code", dds_file(4, 4, "ATI2", Bytes(16, 0)), LoadErrorKind::unsupported},
        {"uncompressed", dds_file(4, 4, "\0\0\0\0", Bytes(64, 0)), LoadErrorKind::unsupported},
        {"over the budget", dds_file(100000, 100000, "DXT1", {}), LoadErrorKind::memory_limit},
        {"blocks cut short", dds_file(8, 4, "DXT1", Bytes(15, 0)), LoadErrorKind::decoding},
        {"extended header cut short", cut(dds_file(4, 4, "DX10", {}, 71), 140), LoadErrorKind::decoding},
        {"not a DDS", Bytes{'D', 'D', 'S', '!'}, LoadErrorKind::decoding},
    };
    for (const Refusal& r : refusals) {
        auto image = decode(r.file);
        ASSERT_FALSE(image) << r.name;
        EXPECT_EQ(image.error().kind, r.kind) << r.name << ": " << image.error().message;
    }
}

bool within_one(const DecodedImage& got, const DecodedImage& want, std::string& why) {
    if (got.width != want.width || got.height != want.height) {
        why = "size differs";
        return false;
    }
    for (std::size_t i = 0; i < got.samples.size(); ++i) {
        if (std::abs(got.samples.data()[i] - want.samples.data()[i]) > 1) {
            why = "pixel " + std::to_string(i / 4) + " channel " + std::to_string(i % 4) + ": " +
                  std::to_string(got.samples.data()[i]) + ", reference " + std::to_string(want.samples.data()[i]);
            return false;
        }
    }
    return true;
}

TEST(DdsCorpus, BlockFilesMatchTheirReferencesWithinOne) {
    const std::string dds = corpus + "/image-rs-dds/";
    struct Pair {
        std::string image, reference;
    } pairs[] = {
        {dds + "images/special/BC1_UNORM_SRGB-47.dds", dds + "reference/special/BC1_UNORM_SRGB-47.dds.c954bad8.png"},
        {dds + "images/bc/DX9 BC1_UNORM.dds", dds + "reference/bc/DX9 BC1_UNORM.dds.824ac5cc.png"},
        {dds + "images/bc/DX9 BC2_UNORM.dds", dds + "reference/bc/DX9 BC2_UNORM.dds.b7d5294a.png"},
        {dds + "images/bc/DX9 BC3_UNORM.dds", dds + "reference/bc/DX9 BC3_UNORM.dds.c281c773.png"},
        {corpus + "/pillow/dxt1-rgb-4bbp-noalpha_MipMaps-1.dds", corpus + "/pillow/dxt1-rgb-4bbp-noalpha_MipMaps-1.png"},
        {corpus + "/pillow/dxt3-argb-8bbp-explicitalpha_MipMaps-1.dds",
         corpus + "/pillow/dxt3-argb-8bbp-explicitalpha_MipMaps-1.png"},
        {corpus + "/pillow/dxt5-argb-8bbp-interpolatedalpha_MipMaps-1.dds",
         corpus + "/pillow/dxt5-argb-8bbp-interpolatedalpha_MipMaps-1.png"},
    };
    int compared = 0;
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.image);
        auto image = decode_bytes("dds", read_bytes(pair.image));
        ASSERT_TRUE(image) << image.error().message;
        // Some of these references are PNGs that the PNG decoder refuses
        // today; those are compared through their DX10 twins below only.
        auto want = decode_bytes("png", read_bytes(pair.reference));
        if (!want) continue;
        std::string why;
        EXPECT_TRUE(within_one(*image, *want, why)) << why;
        ++compared;
    }
    EXPECT_GE(compared, 4);
}

TEST(DdsCorpus, Dx10TwinsDecodeLikeTheirFourCcFiles) {
    const std::string bc = corpus + "/image-rs-dds/images/bc/";
    const std::pair<const char*, const char*> twins[] = {
        {"DX9 BC1_UNORM.dds", "DX10 BC1_UNORM.dds"}, {"DX9 BC1_UNORM.dds", "DX10 BC1_UNORM_SRGB.dds"},
        {"DX9 BC2_UNORM.dds", "DX10 BC2_UNORM.dds"}, {"DX9 BC2_UNORM.dds", "DX10 BC2_UNORM_SRGB.dds"},
        {"DX9 BC3_UNORM.dds", "DX10 BC3_UNORM.dds"}, {"DX9 BC3_UNORM.dds", "DX10 BC3_UNORM_SRGB.dds"},
    };
    for (const auto& [dx9, dx10] : twins) {
        auto a = decode_bytes("dds", read_bytes(bc + dx9));
        auto b = decode_bytes("dds", read_bytes(bc + dx10));
        ASSERT_TRUE(a && b) << dx10;
        EXPECT_EQ(a->width, 129u);
        EXPECT_EQ(a->height, 66u);
        EXPECT_EQ(rgba_of(*a), rgba_of(*b)) << dx10;
    }
    // Pillow's DX10 files with resource dimension and array size 0, and the
    // 29 × 29 DXT5 file, decode too.
    for (const char* file : {"/pillow/bc1.dds", "/pillow/bc1_typeless.dds", "/pillow/dxt5-colorblock-alpha-issue-4142.dds",
                             "/serenity-test-inputs/dds/catdog-alert-29x29.dds",
                             "/image-rs-dds/images/cubemap/DXT1 Pretoria Gardens DX9.dds"}) {
        auto image = decode_bytes("dds", read_bytes(corpus + file));
        EXPECT_TRUE(image) << file << ": " << image.error().message;
    }
}

TEST(DdsCorpus, OtherLayoutsAreUnsupportedAndFuzzedFilesFail) {
    const std::set<std::string> decodable = {
        "DX9 BC1_UNORM.dds", "DX9 BC2_UNORM.dds",      "DX9 BC3_UNORM.dds",      "DX10 BC1_UNORM.dds",
        "DX10 BC1_UNORM_SRGB.dds", "DX10 BC2_UNORM.dds", "DX10 BC2_UNORM_SRGB.dds", "DX10 BC3_UNORM.dds",
        "DX10 BC3_UNORM_SRGB.dds", "BC1_UNORM_SRGB-47.dds", "DXT1 Pretoria Gardens DX9.dds",
        "bc1.dds", "bc1_typeless.dds", "dxt1-rgb-4bbp-noalpha_MipMaps-1.dds",
        "dxt3-argb-8bbp-explicitalpha_MipMaps-1.dds", "dxt5-argb-8bbp-interpolatedalpha_MipMaps-1.dds",
        "dxt5-colorblock-alpha-issue-4142.dds"};
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus + "/image-rs-dds/images")) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    for (const auto& entry : std::filesystem::directory_iterator(corpus + "/pillow")) {
        if (entry.path().extension() == ".dds") files.push_back(entry.path());
    }
    for (const auto& path : files) {
        std::string name = path.filename();
        auto image = decode_bytes("dds", read_bytes(path));
        if (decodable.count(name)) {
            EXPECT_TRUE(image) << name;
        } else if (name.starts_with("timeout-")) {
            EXPECT_FALSE(image) << name;
        } else {
            ASSERT_FALSE(image) << name;
            EXPECT_EQ(image.error().kind, LoadErrorKind::unsupported) << name << ": " << image.error().message;
        }
    }
}

TEST(DdsCorpus, EveryPrefixOfAValidFileFails) {
    for (const char* file : {"/serenity-test-inputs/dds/catdog-alert-29x29.dds", "/pillow/dxt5-colorblock-alpha-issue-4142.dds",
                             "/pillow/bc1.dds"}) {
        Bytes bytes = read_bytes(corpus + file);
        ASSERT_TRUE(decode(bytes)) << file;
        // Mip levels after the first surface may be cut away; up to the end
        // of the first surface, every prefix fails.
        auto whole = decode(bytes);
        std::size_t header = bytes[84] == 'D' && bytes[86] == '1' ? 148 : 128;
        std::size_t block = bytes[87] == '1' || (header == 148 && bytes[128] <= 72) ? 8 : 16;
        std::size_t end = header + (whole->width + 3) / 4 * ((whole->height + 3) / 4) * block;
        for (std::size_t length = 0; length < end; ++length) {
            Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
            auto image = decode(prefix);
            ASSERT_FALSE(image) << file << " cut to " << length;
            EXPECT_EQ(image.error().kind, LoadErrorKind::decoding) << file << " cut to " << length;
        }
    }
}

}  // namespace
}  // namespace trovix
