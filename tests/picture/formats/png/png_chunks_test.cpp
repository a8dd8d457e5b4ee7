// PNG ancillary chunks cost nothing the picture does not: colour profiles
// and compressed text larger than a tiny picture decode like the picture
// without them, and gigabytes of text chunks take no memory.

#include <sys/resource.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testdata/cost_bombs_png.h"
#include "picture/formats/format_test_support.h"

namespace trovix {
namespace {

namespace png = cost_bombs::png_chunks;

struct ChunkCase {
    const char* name;
    std::uint32_t side;
    png::Extra extra;
};

class PngAncillaryChunk : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(PngAncillaryChunk, DecodesLikeThePictureWithoutIt) {
    const ChunkCase& c = GetParam();
    const auto plain = testing::decode_bytes("png", png::picture(c.side, c.side, 2, 8));
    const auto with_chunk = testing::decode_bytes("png", png::picture(c.side, c.side, 2, 8, {c.extra}));
    ASSERT_TRUE(plain);
    ASSERT_TRUE(with_chunk) << with_chunk.error().message;
    EXPECT_EQ(testing::rgba_of(*with_chunk), testing::rgba_of(*plain));
}

INSTANTIATE_TEST_SUITE_P(
    LargerThanThePicture, PngAncillaryChunk,
    ::testing::Values(ChunkCase{"profile_16k_on_16x16", 16, png::profile(16'700)},
                      ChunkCase{"profile_29k_on_64x64", 64, png::profile(29'000)},
                      ChunkCase{"ztxt_8k_on_1x1", 1, png::compressed_text("zTXt", 8300)},
                      ChunkCase{"itxt_64k_on_1x1", 1, png::compressed_text("iTXt", 65536)}),
    [](const auto& info) { return std::string(info.param.name); });

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(PngTextChunks, FourHundredMegabytesOfTextTakeNoMemory) {
    // Each test runs in a process of its own (ctest), so the peak before the
    // load is the test's own few megabytes.
    const std::string path = ::testing::TempDir() + "/png_text_bomb.png";
    png::write_text_bomb(path, 10, 40'000'000);
    const long before = peak_rss_kib();
    auto image = load_straight_rgba(path);
    const long grown = peak_rss_kib() - before;
    std::filesystem::remove(path);
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, 1u);
    // Holding even one chunk would take 40 MB.
    EXPECT_LT(grown, 16 * 1024) << "KiB";
}

// Files of thousands of chunks that other readers show: animations, whose
// frames take two chunks each, image data cut into tiny chunks, and text
// before the image. Each decodes to the picture without them; the walk is
// bounded by the file, each chunk a step and at least 12 of its bytes.
TEST(PngChunkCount, ManyChunksOfValidFilesDecode) {
    struct Case {
        const char* name;
        bombs::Bytes plain, file;
    };
    const bombs::Bytes small = png::picture(8, 8, 2, 8), square = png::picture(64, 64, 2, 8),
                       frame = png::picture(240, 240, 2, 8), vga = png::picture(640, 480, 2, 8);
    const Case cases[] = {
        {"8 x 8, 1,026 frames", small, png::animated(small, 1026)},
        {"240 x 240, 1,200 frames", frame, png::animated(frame, 1200)},
        {"64 x 64, image data a byte a chunk", square, png::with_image_data_in_chunks_of(square, 1)},
        {"640 x 480, image data 8 bytes a chunk", vga, png::with_image_data_in_chunks_of(vga, 8)},
        {"64 x 64, 1,100 text chunks before the image data", square, png::with_chunk_counts(square, 1100, 1, 0)},
        {"64 x 64, 20,000 text chunks after the image data", square, png::with_chunk_counts(square, 0, 1, 20000)},
    };
    for (const Case& c : cases) {
        const auto plain = testing::decode_bytes("png", c.plain);
        const auto image = testing::decode_bytes("png", c.file);
        ASSERT_TRUE(plain) << c.name;
        EXPECT_TRUE(image) << c.name << ": " << image.error().message;
        if (image) {
            EXPECT_EQ(testing::rgba_of(*image), testing::rgba_of(*plain)) << c.name;
        }
    }
}

// `png` with the CRC of its first chunk of `type` spoiled.
bombs::Bytes with_bad_crc(bombs::Bytes png, const char* type) {
    for (std::size_t at = 8; at + 12 <= png.size(); at += 12 + png::be32_of(png.data() + at)) {
        if (std::memcmp(png.data() + at + 4, type, 4) == 0) {
            png[at + 8 + png::be32_of(png.data() + at)] ^= 0x5a;
            break;
        }
    }
    return png;
}

// Transparency and suggested palettes that do not fit the picture are slips
// that leave it whole; libpng warns and goes on without them, and so does
// the decoder: each file shows as `plain`. A palette picture's own PLTE is
// its colours, and a bad one stays fatal.
TEST(PngAncillaryErrors, MisfitTransparencyAndSuggestedPalettesArePassedOver) {
    using Extras = std::vector<png::Extra>;
    const png::Extra first_pixel_clear{"tRNS", {0, 0, 0, 7, 0, 14}};  // the RGB picture's pixel (0, 0)
    bombs::Bytes grays(256 * 3);
    for (std::size_t i = 0; i < grays.size(); ++i) grays[i] = static_cast<std::uint8_t>(255 - i / 3);
    const png::Extra palette{"PLTE", grays};
    struct Case {
        const char* name;
        bombs::Bytes file;
        std::optional<bombs::Bytes> plain;  // none: refused as damaged
    } cases[] = {
        {"RGB, tRNS of a gray picture's length", png::picture(4, 3, 2, 8, Extras{{"tRNS", {0, 0}}}),
         png::picture(4, 3, 2, 8)},
        {"RGB, a second tRNS", png::picture(4, 3, 2, 8, Extras{first_pixel_clear, {"tRNS", {0, 1, 0, 1, 0, 1}}}),
         png::picture(4, 3, 2, 8, Extras{first_pixel_clear})},
        {"RGB, tRNS with a bad CRC", with_bad_crc(png::picture(4, 3, 2, 8, Extras{first_pixel_clear}), "tRNS"),
         png::picture(4, 3, 2, 8)},
        {"gray, tRNS of an RGB picture's length", png::picture(4, 3, 0, 8, Extras{first_pixel_clear}),
         png::picture(4, 3, 0, 8)},
        {"RGB, PLTE of 4 bytes", png::picture(4, 3, 2, 8, Extras{{"PLTE", {1, 2, 3, 4}}}), png::picture(4, 3, 2, 8)},
        {"RGB, PLTE of 300 entries", png::picture(4, 3, 2, 8, Extras{{"PLTE", bombs::Bytes(900, 7)}}),
         png::picture(4, 3, 2, 8)},
        {"palette, tRNS longer than the palette", png::picture(4, 3, 3, 8, Extras{palette, {"tRNS", bombs::Bytes(257, 0)}}),
         png::picture(4, 3, 3, 8, Extras{palette})},
        {"palette, PLTE of 4 bytes", png::picture(4, 3, 3, 8, Extras{{"PLTE", {1, 2, 3, 4}}}), std::nullopt},
        {"palette, PLTE with a bad CRC", with_bad_crc(png::picture(4, 3, 3, 8, Extras{palette}), "PLTE"),
         std::nullopt},
    };
    for (const Case& c : cases) {
        const auto image = testing::decode_bytes("png", c.file);
        if (!c.plain) {
            EXPECT_FALSE(image) << c.name;
            if (!image) {
                EXPECT_EQ(image.error().kind, LoadErrorKind::decoding) << c.name;
            }
            continue;
        }
        const auto plain = testing::decode_bytes("png", *c.plain);
        ASSERT_TRUE(plain) << c.name;
        EXPECT_TRUE(image) << c.name << ": " << image.error().message;
        if (image) {
            EXPECT_EQ(testing::rgba_of(*image), testing::rgba_of(*plain)) << c.name;
        }
    }
}

// Image data far past what the picture's rows can take (zeros after a
// complete stream) is refused from the chunk headers, before any of it is
// read: a 1 × 1 picture with 8 MB of it, in chunks of libpng's size or in
// one; the same picture with a few kilobytes of it decodes.
TEST(PngImageData, FarMoreThanThePictureNeedsIsRefusedUnread) {
    struct Case {
        const char* name;
        std::size_t chunks, chunk_bytes;
        bool decodes;
    };
    const Case cases[] = {
        {"4 KiB after the stream", 1, 4096, true},
        {"8 MiB in 8 KiB chunks", 1024, 8192, false},
        {"8 MiB in one chunk", 1, 8 << 20, false},
    };
    for (const Case& c : cases) {
        auto image = testing::decode_bytes("png", png::with_image_data_after(png::picture(1, 1, 0, 8), c.chunks, c.chunk_bytes));
        ASSERT_EQ(image.has_value(), c.decodes) << c.name << (image ? "" : ": " + image.error().message);
        if (!image) {
            EXPECT_EQ(image.error().kind, LoadErrorKind::decoding) << c.name;
        }
    }
}

// Read system calls of this process so far (the kernel counts every read
// and pread), -1 where /proc does not say.
long reads_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long value;
    while (io >> key >> value) {
        if (key == "syscr:") return value;
    }
    return -1;
}

struct Loaded {
    Result<DecodedImage> image;
    long reads;
};

Loaded load_counting_reads(const std::string& name, const bombs::Bytes& bytes) {
    const std::string path = ::testing::TempDir() + "/" + name + ".png";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const long before = reads_so_far();
    auto image = load_straight_rgba(path);
    const long reads = reads_so_far() - before;
    std::filesystem::remove(path);
    return {std::move(image), reads};
}

// Chunks by the ten thousand around a tall thin picture's image data, most
// of them empty or a byte: read through a window, a few hundred chunks a
// read, not a read each. The picture is the plain file's.
TEST(PngChunkCount, ManySmallChunksAreReadThroughAWindow) {
    if (reads_so_far() < 0) GTEST_SKIP() << "no /proc/self/io";
    const bombs::Bytes plain = png::picture(1, 16384, 0, 8);
    struct Case {
        const char* name;
        std::size_t before, image_data_chunks, after;
    };
    const Case cases[] = {
        {"text before", 1000, 1, 0},
        {"image data a byte a chunk", 0, 20000, 0},
        {"text after", 0, 1, 2100},
        {"all three", 1000, 20000, 2100},
        {"all three by the ten thousand", 4094, 33279, 16382},
    };
    const auto expected = load_counting_reads("plain", plain);
    ASSERT_TRUE(expected.image);
    for (const Case& c : cases) {
        const bombs::Bytes file = png::with_chunk_counts(plain, c.before, c.image_data_chunks, c.after);
        const auto loaded = load_counting_reads("chunks", file);
        ASSERT_TRUE(loaded.image) << c.name << ": " << loaded.image.error().message;
        EXPECT_EQ(testing::rgba_of(*loaded.image), testing::rgba_of(*expected.image)) << c.name;
        // A read per 4 KiB of the file and a few to open it: the least a walk
        // skipping through small windows takes.
        const long chunks = static_cast<long>(c.before + c.image_data_chunks + c.after);
        EXPECT_LE(loaded.reads, static_cast<long>(file.size() / 4096) + expected.reads + 8)
            << c.name << ": " << chunks << " chunks";
    }
}

// A stream whose rows all inflate but whose checksum is wrong is refused as
// damaged by the one-call inflate, not inflated a second time by the
// streaming path: no more reads than the intact file's decode, which reads
// the image data once.
TEST(PngImageData, DamagedStreamIsRefusedAfterOneInflate) {
    if (reads_so_far() < 0) GTEST_SKIP() << "no /proc/self/io";
    const bombs::Bytes plain = png::picture(2048, 2048, 0, 8);
    const auto intact = load_counting_reads("intact", png::with_chunk_counts(plain, 0, 64, 0));
    ASSERT_TRUE(intact.image);
    const auto spoiled = load_counting_reads("spoiled", png::with_chunk_counts(plain, 0, 64, 0, true));
    ASSERT_FALSE(spoiled.image);
    EXPECT_EQ(spoiled.image.error().kind, LoadErrorKind::decoding) << spoiled.image.error().message;
    EXPECT_LE(spoiled.reads, intact.reads);
}

}  // namespace
}  // namespace trovix
