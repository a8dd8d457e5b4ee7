#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/ImfTiledRgbaFile.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "picture/convert.h"
#include "picture/formats/format_test_support.h"

namespace trovix {
namespace {

using namespace testing;

constexpr int fixture_width = 3;
constexpr int fixture_height = 2;

// Channel c of pixel i: multiples of 1/64, exact in half precision, all
// different, so flips and swaps show. Alpha stays within 0 and 1.
float sample_value(int i, int c) { return static_cast<float>((i * 4 + c) * 5 + 3) / 64.0f; }

struct Fixture {
    const char* name;
    const char* channels;  // a subset of "RGBA", in order
    Imf::PixelType type;
};

class TemporaryFile {
public:
    TemporaryFile() {
        int fd = mkstemps(path_, 4);
        EXPECT_GE(fd, 0);
        close(fd);
    }
    ~TemporaryFile() { unlink(path_); }
    const char* path() const { return path_; }

private:
    char path_[32] = "/tmp/trovix-exr-XXXXXX.exr";
};

// Writes the fixture with the data window at (5, -3), so that a decoder that
// takes the origin for (0, 0) shows it.
std::vector<std::uint8_t> encode(const Fixture& f) {
    TemporaryFile file;
    const Imath::Box2i window({5, -3}, {5 + fixture_width - 1, -3 + fixture_height - 1});
    Imf::Header header(window, window);
    const std::string channels = f.channels;
    for (char c : channels) header.channels().insert(std::string(1, c), Imf::Channel(f.type));
    std::vector<float> floats;
    std::vector<half> halves;
    std::vector<unsigned> uints;
    for (int i = 0; i < fixture_width * fixture_height; ++i) {
        for (std::size_t c = 0; c < channels.size(); ++c) {
            const int k = static_cast<int>(std::string("RGBA").find(channels[c]));
            floats.push_back(sample_value(i, k));
            halves.push_back(half(sample_value(i, k)));
            uints.push_back(static_cast<unsigned>(i * 4 + k));
        }
    }
    const std::size_t sample_size = f.type == Imf::HALF ? sizeof(half) : 4;
    const char* base = f.type == Imf::HALF   ? reinterpret_cast<const char*>(halves.data())
                       : f.type == Imf::UINT ? reinterpret_cast<const char*>(uints.data())
                                             : reinterpret_cast<const char*>(floats.data());
    {
        Imf::OutputFile out(file.path(), header);
        Imf::FrameBuffer frame;
        const std::size_t pixel = sample_size * channels.size();
        for (std::size_t c = 0; c < channels.size(); ++c) {
            frame.insert(std::string(1, channels[c]),
                         Imf::Slice::Make(f.type, base + c * sample_size, window, pixel, pixel * fixture_width));
        }
        out.setFrameBuffer(frame);
        out.writePixels(fixture_height);
    }
    return read_bytes(file.path());
}

TEST(ExrDecoder, ChannelsOfEveryTypeBecomeFloatRgbOrRgba) {
    const Fixture fixtures[] = {
        {"RGB half", "RGB", Imf::HALF},    {"RGBA half", "RGBA", Imf::HALF},     {"RGB float", "RGB", Imf::FLOAT},
        {"RGBA float", "RGBA", Imf::FLOAT}, {"RGB unsigned int", "RGB", Imf::UINT}, {"G alone", "G", Imf::HALF},
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        const auto bytes = encode(f);
        Source source = Source::from_memory(bytes);
        auto decoded = decode_exr(source, allocation_budget);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(decoded->width, static_cast<std::size_t>(fixture_width));
        EXPECT_EQ(decoded->height, static_cast<std::size_t>(fixture_height));
        const bool alpha = std::string(f.channels).find('A') != std::string::npos;
        ASSERT_EQ(decoded->layout, alpha ? SampleLayout::rgba32f : SampleLayout::rgb32f);
        const std::size_t channels = alpha ? 4 : 3;
        std::vector<float> got(decoded->samples.size() / sizeof(float));
        std::memcpy(got.data(), decoded->samples.data(), decoded->samples.size());
        for (int i = 0; i < fixture_width * fixture_height; ++i) {
            for (std::size_t c = 0; c < channels; ++c) {
                const bool present = std::string(f.channels).find("RGBA"[c]) != std::string::npos;
                const float expected = !present ? 0.0f
                                       : f.type == Imf::UINT ? static_cast<float>(i * 4 + static_cast<int>(c))
                                                             : sample_value(i, static_cast<int>(c));
                EXPECT_EQ(got[static_cast<std::size_t>(i) * channels + c], expected) << "pixel " << i << " channel " << c;
            }
        }
    }
}

TEST(ExrDecoder, LuminanceBecomesGrayRgb) {
    TemporaryFile file;
    std::vector<Imf::Rgba> pixels;
    for (int i = 0; i < fixture_width * fixture_height; ++i) {
        const half y(sample_value(i, 0));
        pixels.push_back(Imf::Rgba(y, y, y, 1.0f));
    }
    {
        Imf::RgbaOutputFile out(file.path(), fixture_width, fixture_height, Imf::WRITE_Y);
        out.setFrameBuffer(pixels.data(), 1, fixture_width);
        out.writePixels(fixture_height);
    }
    auto decoded = decode_bytes("exr", read_bytes(file.path()));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    auto got = rgba_of(*decoded);
    for (int i = 0; i < fixture_width * fixture_height; ++i) {
        const std::uint8_t y = sample_float_to_8(sample_value(i, 0));
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[static_cast<std::size_t>(i * 4 + c)], y, 1) << "pixel " << i;
        EXPECT_EQ(got[static_cast<std::size_t>(i * 4 + 3)], 255);
    }
}

TEST(ExrDecoder, EveryPrefixOfAValidFileFails) {
    testing::expect_every_prefix_fails("exr", encode({"RGBA half", "RGBA", Imf::HALF}));
}

std::vector<std::uint8_t> header_only(int width, int height, const char* channels,
                                      Imf::Compression compression = Imf::ZIP_COMPRESSION) {
    TemporaryFile file;
    Imf::Header header(width, height);
    header.compression() = compression;
    for (const char* c = channels; *c != 0; ++c) header.channels().insert(std::string(1, *c), Imf::Channel(Imf::HALF));
    { Imf::OutputFile out(file.path(), header); }  // no pixels written
    return read_bytes(file.path());
}

TEST(ExrDecoder, BudgetIsTestedOnFloatSamplesBeforeDecoding) {
    // 16 bytes a pixel with alpha, 12 without, whatever the file stores.
    auto decoded = decode_bytes("exr", header_only(8192, 4097, "RGBA"));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, LoadErrorKind::memory_limit) << decoded.error().message;

    decoded = decode_bytes("exr", header_only(8192, 4097, "RGB"));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, LoadErrorKind::decoding) << decoded.error().message;
}

TEST(ExrDecoder, BlocksBeyondTheBudgetAreRefusedFromTheHeader) {
    // Two lines 16,384 pixels wide fit a budget of 1 MiB as float RGBA
    // (512 KiB), but PIZ compresses in blocks of 32 lines: 4 MiB of half
    // RGBA, which the library would allocate about twice over. The data
    // window is widened in the bytes, because the library's own writer would
    // allocate that too.
    auto two_wide_lines = [](Imf::Compression compression, std::int32_t max_x) {
        auto bytes = header_only(1000, 2, "RGBA", compression);
        const std::string key("dataWindow\0box2i\0", 17);
        auto at = std::search(bytes.begin(), bytes.end(), key.begin(), key.end());
        EXPECT_NE(at, bytes.end());
        if (at == bytes.end()) return bytes;
        // After the size: xMin, yMin, then xMax, little-endian as the file is.
        std::memcpy(&*at + key.size() + 4 + 8, &max_x, 4);
        return bytes;
    };
    constexpr std::uint64_t budget = 1 << 20;
    auto decode_within = [&](const std::vector<std::uint8_t>& bytes) {
        Source source = Source::from_memory(bytes);
        return decode_exr(source, budget);
    };
    auto decoded = decode_within(two_wide_lines(Imf::PIZ_COMPRESSION, 16'383));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, LoadErrorKind::memory_limit) << decoded.error().message;

    // The same lines without compression are read one at a time: only the
    // missing pixel data fails them.
    decoded = decode_within(two_wide_lines(Imf::NO_COMPRESSION, 16'383));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, LoadErrorKind::decoding) << decoded.error().message;

    // Lines wider than any picture, within the full budget, are refused by
    // their side alone.
    decoded = decode_bytes("exr", two_wide_lines(Imf::PIZ_COMPRESSION, 1'999'999));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, LoadErrorKind::dimension_limit) << decoded.error().message;
}

// Many blocks, each of which a worker thread may decode, in the ways the
// library splits a picture: 1-line (uncompressed), 16-line (ZIP) and 32-line
// blocks (PIZ), and tiles. The picture's edges cut the last block and tiles short.
TEST(ExrDecoder, BlocksDecodedOnWorkerThreadsLandInPlace) {
    constexpr int width = 150, height = 203;
    // Multiples of 1/64 below 32, exact in half precision, varying along
    // both axes so that a block put in another's place shows.
    auto value = [](int x, int y, int c) { return static_cast<float>((x * 7 + y * 13 + c * 5) % 2048) / 64.0f; };
    std::vector<Imf::Rgba> pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) pixels.emplace_back(value(x, y, 0), value(x, y, 1), value(x, y, 2), value(x, y, 3));
    }
    struct Case {
        const char* name;
        Imf::Compression compression;
        bool tiled;
    } cases[] = {{"ZIP lines", Imf::ZIP_COMPRESSION, false},
                 {"PIZ lines", Imf::PIZ_COMPRESSION, false},
                 {"ZIP tiles", Imf::ZIP_COMPRESSION, true},
                 // Uncompressed blocks skip decompression; PXR24 has its
                 // own unpacking. Alpha is stored first in every case.
                 {"uncompressed lines", Imf::NO_COMPRESSION, false},
                 {"PXR24 tiles", Imf::PXR24_COMPRESSION, true}};
    const int pool = Imf::globalThreadCount();
    for (const Case& c : cases) {
        TemporaryFile file;
        if (c.tiled) {
            Imf::TiledRgbaOutputFile out(file.path(), width, height, 32, 32, Imf::ONE_LEVEL, Imf::ROUND_DOWN,
                                         Imf::WRITE_RGBA, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y, c.compression);
            out.setFrameBuffer(pixels.data(), 1, width);
            out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
        } else {
            Imf::RgbaOutputFile out(file.path(), width, height, Imf::WRITE_RGBA, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y,
                                    c.compression);
            out.setFrameBuffer(pixels.data(), 1, width);
            out.writePixels(height);
        }
        const auto bytes = read_bytes(file.path());
        // A pool set up before the first decode is the one the decoder keeps.
        for (int threads : {3, 1, 0}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " worker threads");
            Imf::setGlobalThreadCount(threads);
            Source source = Source::from_memory(bytes);
            auto decoded = decode_exr(source, allocation_budget);
            ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
            ASSERT_EQ(decoded->layout, SampleLayout::rgba32f);
            ASSERT_EQ(decoded->samples.size(), std::size_t{width} * height * 4 * sizeof(float));
            std::vector<float> got(decoded->samples.size() / sizeof(float));
            std::memcpy(got.data(), decoded->samples.data(), decoded->samples.size());
            int wrong = 0;
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    for (int k = 0; k < 4; ++k) wrong += got[(std::size_t(y) * width + x) * 4 + k] != value(x, y, k);
                }
            }
            EXPECT_EQ(wrong, 0);
        }
    }
    Imf::setGlobalThreadCount(pool);
}

TEST(ExrDecoder, SuiteImagesDecodeToTheirDataWindow) {
    struct Case {
        const char* file;
        std::size_t width, height;
    } cases[] = {
        {"openexr-images/TestImages/stripes.exr", 100, 50},
        {"openexr-images/TestImages/GammaChart.exr", 800, 800},
        {"openexr-images/TestImages/GrayRampsHorizontal.exr", 800, 800},
        {"openexr-images/TestImages/AllHalfValues.exr", 256, 256},
        {"openexr-images/TestImages/WideFloatRange.exr", 500, 500},
        {"openexr-images/TestImages/BrightRingsNanInf.exr", 800, 800},
        {"openexr-images/DisplayWindow/t08.exr", 400, 300},
        {"openexr-images/DisplayWindow/t13.exr", 400, 300},
        {"openexr-images/MultiResolution/ColorCodedLevels.exr", 512, 512},
        {"openexr-images/LuminanceChroma/Garden.exr", 874, 493},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto decoded = decode_bytes("exr", read_bytes(corpus_path(c.file)));
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(decoded->width, c.width);
        EXPECT_EQ(decoded->height, c.height);
    }
    // All sixteen display-window variants hold the same data window pixels.
    auto first = decode_bytes("exr", read_bytes(corpus_path("openexr-images/DisplayWindow/t01.exr")));
    ASSERT_TRUE(first.has_value());
    for (int i = 2; i <= 16; ++i) {
        const std::string name = "openexr-images/DisplayWindow/t" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".exr";
        auto decoded = decode_bytes("exr", read_bytes(corpus_path(name)));
        ASSERT_TRUE(decoded.has_value()) << name;
        EXPECT_TRUE(rgba_of(*decoded) == rgba_of(*first)) << name;
    }
}

TEST(ExrDecoder, EveryCorpusAndDamagedFileEndsCleanly) {
    // The damaged files carry no .exr name; they are fed to the decoder as EXR.
    int decoded_count = 0, files = 0;
    for (const char* folder : {"openexr-images", "image-rs-image/images/exr"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus_path(folder))) {
            const std::string name = entry.path().filename().string();
            const bool damaged = entry.path().string().find("/Damaged/") != std::string::npos;
            if (!entry.is_regular_file() || (!damaged && entry.path().extension() != ".exr")) continue;
            ++files;
            auto decoded = decode_bytes("exr", read_bytes(entry.path().string()));
            if (decoded) {
                ++decoded_count;
                EXPECT_FALSE(damaged && name.find("asan_heap-oob") != std::string::npos) << name;
            } else {
                EXPECT_FALSE(!damaged) << name << ": " << decoded.error().message;
            }
        }
    }
    EXPECT_GT(files, 50);
    EXPECT_GE(decoded_count, 30);
}

}  // namespace
}  // namespace trovix
