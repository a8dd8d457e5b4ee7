// TIFF variants written at test time with libtiff's own encoders, each
// checked against libtiff's RGBA reader reading the same file through a
// memory map (the way its own tools read files), and TIFF files whose layout
// multiplies the work of their picture.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "testdata/cost_bombs_tiff.h"
#include "picture/formats/format_test_support.h"
#include "picture/formats/formats.h"
#include "picture/source.h"

namespace trovix {
namespace {

using cost_bombs::tiff::Layout;
using testing::read_bytes;
using testing::rgba_of;

// A file written by `make` in a scratch path, removed at the end of the scope.
struct ScratchTiff {
    std::string path;
    ScratchTiff() {
        char name[] = "/tmp/trovix-tiff-variant-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path = name;
    }
    ~ScratchTiff() { unlink(path.c_str()); }
};

// The picture as libtiff's RGBA reader gives it from a mapped file, top row
// first, as straight RGBA where the reader premultiplied.
std::vector<std::uint8_t> oracle_rgba(const std::string& path, std::uint32_t& width, std::uint32_t& height) {
    std::vector<std::uint8_t> out;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return out;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    std::vector<std::uint32_t> raster(std::size_t{width} * height);
    if (TIFFReadRGBAImageOriented(tif, width, height, raster.data(), ORIENTATION_TOPLEFT, 0)) {
        for (std::uint32_t word : raster) {
            out.insert(out.end(), {static_cast<std::uint8_t>(TIFFGetR(word)), static_cast<std::uint8_t>(TIFFGetG(word)),
                                   static_cast<std::uint8_t>(TIFFGetB(word)), static_cast<std::uint8_t>(TIFFGetA(word))});
        }
    }
    TIFFClose(tif);
    return out;
}

struct Variant {
    const char* name;
    Layout layout;
};

std::string describe(const Variant& v, std::uint16_t compression, bool tiled) {
    return std::string(v.name) + ", compression " + std::to_string(compression) + (tiled ? ", tiles" : ", strips");
}

// Whether libtiff's encoder writes this layout with this compression.
bool writable(const Layout& l, std::uint16_t compression) {
    const bool bilevel = l.bits == 1 && l.photometric != PHOTOMETRIC_PALETTE;
    switch (compression) {
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
        return bilevel;
    case COMPRESSION_JPEG:
        return l.bits == 8 && l.photometric != PHOTOMETRIC_PALETTE;
    case COMPRESSION_WEBP:
        return l.bits == 8 && l.photometric == PHOTOMETRIC_RGB && l.planar == PLANARCONFIG_CONTIG;
    default:
        return l.photometric != PHOTOMETRIC_YCBCR;
    }
}

TEST(TiffVariants, EveryCompressionLayoutAndBlockShapeMatchesLibtiffsOwnReader) {
    // 21 × 9: neither side a whole number of 16-pixel tiles or 8-row strips.
    // libtiff 4.5's RGBA reader steps from one row of a tile to the next by
    // the pixels it skipped rather than their bytes for 16-bit gray and for
    // gray with alpha, so those are 32 wide: whole tiles, nothing skipped.
    auto layout = [](std::uint16_t samples, std::uint16_t bits, std::uint16_t photometric,
                     std::uint16_t planar = PLANARCONFIG_CONTIG, std::uint16_t first_extra = EXTRASAMPLE_UNSPECIFIED) {
        const bool reader_skews = photometric == PHOTOMETRIC_MINISBLACK && (bits == 16 || samples == 2);
        Layout l{.width = reader_skews ? 32u : 21u, .height = 9, .samples = samples, .bits = bits,
                 .photometric = photometric, .planar = planar};
        l.first_extra = first_extra;
        return l;
    };
    const Variant variants[] = {
        {"bilevel min-is-white", layout(1, 1, PHOTOMETRIC_MINISWHITE)},
        {"bilevel min-is-black", layout(1, 1, PHOTOMETRIC_MINISBLACK)},
        {"gray 4", layout(1, 4, PHOTOMETRIC_MINISBLACK)},
        {"palette 4", layout(1, 4, PHOTOMETRIC_PALETTE)},
        {"palette 8", layout(1, 8, PHOTOMETRIC_PALETTE)},
        {"gray 8", layout(1, 8, PHOTOMETRIC_MINISBLACK)},
        {"gray 16", layout(1, 16, PHOTOMETRIC_MINISBLACK)},
        {"gray+alpha 8", layout(2, 8, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, EXTRASAMPLE_UNASSALPHA)},
        {"RGB 8", layout(3, 8, PHOTOMETRIC_RGB)},
        {"RGB 16", layout(3, 16, PHOTOMETRIC_RGB)},
        {"RGBA 8 associated", layout(4, 8, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, EXTRASAMPLE_ASSOCALPHA)},
        {"RGBA 16 associated", layout(4, 16, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, EXTRASAMPLE_ASSOCALPHA)},
        {"RGB 8 planes", layout(3, 8, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE)},
        {"RGBA 8 associated planes", layout(4, 8, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, EXTRASAMPLE_ASSOCALPHA)},
        {"YCbCr 2 × 2", layout(3, 8, PHOTOMETRIC_YCBCR)},
    };
    const std::uint16_t compressions[] = {COMPRESSION_NONE,      COMPRESSION_LZW,       COMPRESSION_ADOBE_DEFLATE,
                                          COMPRESSION_PACKBITS,  COMPRESSION_JPEG,      COMPRESSION_CCITTFAX3,
                                          COMPRESSION_CCITTFAX4, COMPRESSION_LZMA,      COMPRESSION_ZSTD,
                                          COMPRESSION_WEBP};
    int checked = 0;
    for (const Variant& v : variants) {
        for (std::uint16_t compression : compressions) {
            if (!writable(v.layout, compression) || !TIFFIsCODECConfigured(compression)) continue;
            for (bool tiled : {false, true}) {
                SCOPED_TRACE(describe(v, compression, tiled));
                Layout l = v.layout;
                l.compression = compression;
                if (tiled) l.tile_width = l.tile_height = 16;
                else l.rows_per_strip = compression == COMPRESSION_JPEG ? 16 : 8;  // JPEG's strips are whole MCUs
                ScratchTiff file;
                ASSERT_TRUE(cost_bombs::tiff::write(file.path, l));
                std::uint32_t width = 0, height = 0;
                const auto expected = oracle_rgba(file.path, width, height);
                ASSERT_EQ(expected.size(), std::size_t{l.width} * l.height * 4) << "libtiff cannot read its own file";
                auto decoded = testing::decode_bytes("tif", read_bytes(file.path));
                ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
                const auto got = rgba_of(*decoded);
                ASSERT_EQ(got.size(), expected.size());
                // The reader keeps a 16-bit sample's high byte where the
                // conversion rounds, and stores associated alpha as it is
                // where the decoder divides it out: compare premultiplied,
                // each within a step of rounding.
                const bool associated = l.first_extra == EXTRASAMPLE_ASSOCALPHA && l.samples == 4;
                for (std::size_t i = 0; i < got.size(); i += 4) {
                    const int alpha = got[i + 3];
                    for (std::size_t c = 0; c < 3; ++c) {
                        const double ours = associated ? got[i + c] * alpha / 255.0 : got[i + c];
                        EXPECT_NEAR(ours, expected[i + c], l.bits == 16 || associated ? 1.0 : 0.0)
                            << "pixel " << i / 4 << " channel " << c;
                    }
                    EXPECT_NEAR(alpha, expected[i + 3], l.bits == 16 ? 1 : 0) << "alpha of pixel " << i / 4;
                }
                ++checked;
            }
        }
    }
    // Every layout with at least none, LZW, deflate and PackBits, in both shapes.
    EXPECT_GE(checked, 15 * 4 * 2);
}

TEST(TiffVariants, ASideOver16384IsRefusedFromTheHeader) {
    // 16 × 8388416 fits the budget as gray or as the palette's RGB; no strip is written,
    // so any strip read would fail as damaged instead.
    for (std::uint16_t photometric : {PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_PALETTE}) {
        SCOPED_TRACE(photometric);
        ScratchTiff file;
        TIFF* tif = TIFFOpen(file.path.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 16);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 8388416);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8388416);
        if (photometric == PHOTOMETRIC_PALETTE) {
            std::vector<std::uint16_t> map(256, 0);
            TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
        }
        std::uint8_t byte = 0;
        TIFFWriteRawStrip(tif, 0, &byte, 1);
        TIFFClose(tif);
        auto decoded = testing::decode_bytes("tif", read_bytes(file.path));
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().kind, LoadErrorKind::dimension_limit) << decoded.error().message;
    }
}

TEST(TiffVariants, BlocksFarLargerThanThePictureAreRefusedAndOrdinaryOnesDecode) {
    struct Case {
        const char* name;
        Layout layout;
        bool refused;
    } cases[] = {
        // 36 MiB of deflated samples in one tile around one pixel.
        {"1 × 1 in a 6144² tile", {.tile_width = 6144, .tile_height = 6144}, true},
        {"1 × 1 in a 1024² tile", {.tile_width = 1024, .tile_height = 1024}, false},
        // Tiles 16384 wide over a picture 16 wide: 1024 times its area.
        {"16 × 4096 in 16384 × 16 tiles", {.width = 16, .height = 4096, .tile_width = 16384, .tile_height = 16}, true},
        {"300 × 300 in 256² tiles", {.width = 300, .height = 300, .tile_width = 256, .tile_height = 256}, false},
        // 60 interleaved samples beside the gray one that is shown.
        {"gray 1024² with 60 extra samples", {.width = 1024, .height = 1024, .samples = 61, .rows_per_strip = 16}, true},
        {"gray 1024² with 60 extra planes",
         {.width = 1024, .height = 1024, .samples = 61, .planar = PLANARCONFIG_SEPARATE, .rows_per_strip = 16},
         false},
        {"gray 1024² with 3 extra samples", {.width = 1024, .height = 1024, .samples = 4, .rows_per_strip = 16}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchTiff file;
        ASSERT_TRUE(cost_bombs::tiff::write(file.path, c.layout));
        auto decoded = testing::decode_bytes("tif", read_bytes(file.path));
        if (c.refused) {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error().kind, LoadErrorKind::decoding);
        } else {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
            EXPECT_EQ(decoded->width, c.layout.width);
            EXPECT_EQ(decoded->height, c.layout.height);
        }
    }
}

TEST(TiffVariants, TagDataThePictureDoesNotNeedIsNotRead) {
    // A 1 × 1 gray picture with one private tag of 500 MB. The file lies in
    // memory of which only the first 32 MiB may be touched: reading the tag
    // through ends the process, dropping it leaves the picture.
    constexpr std::size_t claimed = 500'004'096, readable = std::size_t{32} << 20;
    void* memory = mmap(nullptr, claimed, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    ASSERT_EQ(mprotect(memory, readable, PROT_READ | PROT_WRITE), 0);
    auto* bytes = static_cast<std::uint8_t*>(memory);
    const auto file = cost_bombs::tiff::with_tags(1, 500'000'000);
    std::copy(file.begin(), file.end(), bytes);
    Source source = Source::from_memory({bytes, claimed});
    auto decoded = decode_tiff(source, allocation_budget);
    munmap(memory, claimed);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    ASSERT_EQ(decoded->layout, SampleLayout::gray8);
    EXPECT_EQ(decoded->samples.data()[0], 0x80);
}

TEST(TiffVariants, ADirectoryOfThousandsOfEntriesIsRefused) {
    // Private one-byte tags beside the picture's own: a few dozen are
    // ordinary, thousands only make libtiff register each one.
    for (auto [tags, refused] : {std::pair{40u, false}, std::pair{1500u, true}}) {
        SCOPED_TRACE(tags);
        auto bytes = cost_bombs::tiff::with_tags(tags, 1);
        bytes.resize(std::max<std::size_t>(bytes.size(), 4097), 0);  // the shared data ends at 4097
        auto decoded = testing::decode_bytes("tif", bytes);
        EXPECT_EQ(decoded.has_value(), !refused);
        if (refused && !decoded) {
            EXPECT_EQ(decoded.error().kind, LoadErrorKind::decoding);
        }
    }
}

// Damaged blocks fail as damage, whichever reader unpacks them, where the
// fax codecs would return the block with the rest of it white; a variant
// libtiff's reader cannot unpack is unsupported; a block whose byte count
// claims far more than it needs, which libtiff reads only in part and says
// so, is still shown.
TEST(TiffVariants, DamagedBlocksAreDamageAndUnreadableVariantsUnsupported) {
    const Layout bilevel{.width = 512, .height = 256, .bits = 1, .photometric = PHOTOMETRIC_MINISWHITE};
    const Layout gray{.width = 512, .height = 256};
    auto with = [](Layout l, std::uint16_t compression) {
        l.compression = compression;
        return l;
    };
    struct Case {
        const char* name;
        Layout layout;
        bool damage;  // bytes in the middle of the first block overwritten
        std::optional<LoadErrorKind> refusal;
    } cases[] = {
        {"G4 fax", with(bilevel, COMPRESSION_CCITTFAX4), false, std::nullopt},
        {"G4 fax with a bad code word", with(bilevel, COMPRESSION_CCITTFAX4), true, LoadErrorKind::decoding},
        {"G4 fax in tiles with a bad code word",
         {.width = 512, .height = 256, .bits = 1, .photometric = PHOTOMETRIC_MINISWHITE,
          .compression = COMPRESSION_CCITTFAX4, .tile_width = 256, .tile_height = 256},
         true, LoadErrorKind::decoding},
        {"CCITT RLE with a bad code word", with(bilevel, COMPRESSION_CCITTRLE), true, LoadErrorKind::decoding},
        {"gray deflate, damaged", with(gray, COMPRESSION_ADOBE_DEFLATE), true, LoadErrorKind::decoding},
        {"gray LZW, damaged", with(gray, COMPRESSION_LZW), true, LoadErrorKind::decoding},
        {"palette of 16-bit indices",
         {.width = 4, .height = 2, .bits = 16, .photometric = PHOTOMETRIC_PALETTE, .compression = COMPRESSION_NONE},
         false, LoadErrorKind::unsupported},
        {"bilevel strip claiming 2 MiB more than its byte",
         {.bits = 1, .photometric = PHOTOMETRIC_MINISWHITE, .compression = COMPRESSION_NONE, .trailing = 2 << 20},
         false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchTiff file;
        ASSERT_TRUE(cost_bombs::tiff::write(file.path, c.layout));
        auto bytes = read_bytes(file.path);
        if (c.damage) {
            TIFF* tif = TIFFOpen(file.path.c_str(), "r");
            ASSERT_NE(tif, nullptr);
            const std::uint64_t offset = TIFFGetStrileOffset(tif, 0), count = TIFFGetStrileByteCount(tif, 0);
            TIFFClose(tif);
            ASSERT_GE(count, 16u);
            ASSERT_LE(offset + count, bytes.size());
            const std::uint8_t bad[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab};
            std::copy(std::begin(bad), std::end(bad), bytes.begin() + static_cast<std::ptrdiff_t>(offset + 2));
        }
        auto decoded = testing::decode_bytes("tif", bytes);
        if (c.refusal) {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error().kind, *c.refusal) << decoded.error().message;
        } else {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
            EXPECT_EQ(decoded->width, c.layout.width);
        }
    }
}

}  // namespace
}  // namespace trovix
