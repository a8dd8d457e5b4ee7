// Every OpenEXR compression, pixel type, layout and channel set the decoder
// claims, written by the library's own writer and checked against its own
// C++ RGBA reader, the independent reader: both pictures after the float rule
// (limited to 0..1, times 255, halves away from zero).

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfTiledOutputFile.h>
#include <gtest/gtest.h>

#include "picture/convert.h"
#include "picture/formats/format_test_support.h"

namespace trovix {
namespace {

using testing::decode_bytes;
using testing::read_bytes;
using testing::rgba_of;

enum class Layout { scanline, tiled, mipmapped, multipart };

struct Variant {
    Imf::Compression compression;
    Imf::PixelType type;
    std::string channels;  // a subset of "RGBAY"
    Layout layout;
};

std::string describe(const Variant& v) {
    static const char* const compressions[] = {"none", "RLE",  "ZIPS", "ZIP",  "PIZ",
                                               "PXR24", "B44", "B44A", "DWAA", "DWAB"};
    static const char* const types[] = {"uint", "half", "float"};
    static const char* const layouts[] = {"scan lines", "tiles", "mipmapped tiles", "first of two parts"};
    return std::string(compressions[v.compression]) + " " + types[v.type] + " " + v.channels + " " +
           layouts[static_cast<int>(v.layout)];
}

// An odd size, so that blocks of 16 and 32 lines, tiles and the 4 × 4 blocks
// of B44 are all cut short at the edges; a data window away from the origin.
constexpr int width = 37, height = 23, min_x = 3, min_y = -2;

// Multiples of 1/64 up to 1.25, exact in half, varying along both axes and
// across channels (some above 1); whole numbers 0 to 2 for unsigned samples.
float value(int x, int y, int c, Imf::PixelType type) {
    if (type == Imf::UINT) return static_cast<float>((x + 2 * y + c) % 3);
    return static_cast<float>((x * 7 + y * 13 + c * 29) % 81) / 64.0f;
}

// The picture at one level, a plane per channel of samples of the file's
// type, each in 32 bits: the writer converts none.
struct Planes {
    int w, h;
    std::vector<std::vector<std::uint32_t>> planes;
};

Planes planes_of(const Variant& v, int w, int h) {
    Planes p{w, h, {}};
    for (std::size_t c = 0; c < v.channels.size(); ++c) {
        std::vector<std::uint32_t>& plane = p.planes.emplace_back();
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const float sample = value(x, y, static_cast<int>(c), v.type);
                std::uint32_t bits = static_cast<std::uint32_t>(sample);
                if (v.type == Imf::FLOAT) std::memcpy(&bits, &sample, sizeof bits);
                if (v.type == Imf::HALF) bits = half(sample).bits();  // the first two bytes, little-endian
                plane.push_back(bits);
            }
        }
    }
    return p;
}

Imf::FrameBuffer frame_of(const Variant& v, Planes& p, const Imath::Box2i& window) {
    Imf::FrameBuffer frame;
    for (std::size_t c = 0; c < v.channels.size(); ++c) {
        frame.insert(std::string(1, v.channels[c]),
                     Imf::Slice::Make(v.type, p.planes[c].data(), window,
                                      sizeof(std::uint32_t), sizeof(std::uint32_t) * static_cast<std::size_t>(p.w)));
    }
    return frame;
}

Imf::Header header_of(const Variant& v) {
    const Imath::Box2i window({min_x, min_y}, {min_x + width - 1, min_y + height - 1});
    Imf::Header header(window, window);
    header.compression() = v.compression;
    for (char c : v.channels) header.channels().insert(std::string(1, c), Imf::Channel(v.type));
    if (v.layout == Layout::tiled || v.layout == Layout::mipmapped) {
        header.setTileDescription(
            Imf::TileDescription(16, 8, v.layout == Layout::tiled ? Imf::ONE_LEVEL : Imf::MIPMAP_LEVELS));
    }
    return header;
}

void write_variant(const std::string& path, const Variant& v) {
    Imf::Header header = header_of(v);
    const Imath::Box2i window = header.dataWindow();
    Planes full = planes_of(v, width, height);
    if (v.layout == Layout::scanline) {
        Imf::OutputFile out(path.c_str(), header);
        out.setFrameBuffer(frame_of(v, full, window));
        out.writePixels(height);
    } else if (v.layout == Layout::multipart) {
        header.setName("first");
        header.setType(Imf::SCANLINEIMAGE);
        Imf::Header second = header;
        second.setName("second");
        second.dataWindow() = Imath::Box2i({0, 0}, {4, 4});
        const Imf::Header headers[] = {header, second};
        Imf::MultiPartOutputFile file(path.c_str(), headers, 2);
        Imf::OutputPart first(file, 0);
        first.setFrameBuffer(frame_of(v, full, window));
        first.writePixels(height);
        Planes small = planes_of(v, 5, 5);
        Imf::OutputPart other(file, 1);
        other.setFrameBuffer(frame_of(v, small, second.dataWindow()));
        other.writePixels(5);
    } else {
        Imf::TiledOutputFile out(path.c_str(), header);
        for (int level = 0; level < out.numLevels(); ++level) {
            const Imath::Box2i box = out.dataWindowForLevel(level);
            Planes p = planes_of(v, box.max.x - box.min.x + 1, box.max.y - box.min.y + 1);
            out.setFrameBuffer(frame_of(v, p, box));
            out.writeTiles(0, out.numXTiles(level) - 1, 0, out.numYTiles(level) - 1, level);
        }
    }
}

// The library's own read of the first part, after the float rule.
std::vector<std::uint8_t> reference_of(const std::string& path) {
    Imf::RgbaInputFile in(path.c_str());
    const Imath::Box2i window = in.dataWindow();
    std::vector<Imf::Rgba> pixels(static_cast<std::size_t>(width) * height);
    in.setFrameBuffer(pixels.data() - window.min.x - static_cast<std::ptrdiff_t>(window.min.y) * width, 1, width);
    in.readPixels(window.min.y, window.max.y);
    std::vector<std::uint8_t> rgba;
    for (const Imf::Rgba& p : pixels) {
        for (half h : {p.r, p.g, p.b, p.a}) rgba.push_back(sample_float_to_8(h));
    }
    return rgba;
}

TEST(ExrVariants, EveryVariantDecodesLikeTheLibrarysOwnRead) {
    const Imf::Compression compressions[] = {
        Imf::NO_COMPRESSION,    Imf::RLE_COMPRESSION, Imf::ZIPS_COMPRESSION, Imf::ZIP_COMPRESSION,
        Imf::PIZ_COMPRESSION,   Imf::PXR24_COMPRESSION, Imf::B44_COMPRESSION, Imf::B44A_COMPRESSION,
        Imf::DWAA_COMPRESSION,  Imf::DWAB_COMPRESSION};
    char path[] = "/tmp/trovix-exr-variant-XXXXXX.exr";
    const int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    close(fd);
    for (Imf::Compression compression : compressions) {
        for (Imf::PixelType type : {Imf::HALF, Imf::FLOAT, Imf::UINT}) {
            for (const char* channels : {"BGR", "ABGR", "Y", "AY"}) {
                // The RGBA reader takes luminance only as half.
                if (channels[std::string(channels).size() - 1] == 'Y' && type != Imf::HALF) continue;
                for (Layout layout : {Layout::scanline, Layout::tiled, Layout::mipmapped, Layout::multipart}) {
                    const Variant v{compression, type, channels, layout};
                    SCOPED_TRACE(describe(v));
                    std::vector<std::uint8_t> expected;
                    try {
                        write_variant(path, v);
                        expected = reference_of(path);
                    } catch (const std::exception& e) {
                        ADD_FAILURE() << "the library's own write and read: " << e.what();
                        continue;
                    }
                    auto decoded = decode_bytes("exr", read_bytes(path));
                    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
                    ASSERT_EQ(decoded->width, std::size_t{width});
                    ASSERT_EQ(decoded->height, std::size_t{height});
                    const auto got = rgba_of(*decoded);
                    ASSERT_EQ(got.size(), expected.size());
                    // The reference passes float samples through half, whose
                    // rounding can move a value across an 8-bit step.
                    const int tolerance = type == Imf::HALF ? 0 : 1;
                    int wrong = 0;
                    for (std::size_t i = 0; i < got.size(); ++i) wrong += std::abs(got[i] - expected[i]) > tolerance;
                    EXPECT_EQ(wrong, 0);
                }
            }
        }
    }
    unlink(path);
}

}  // namespace
}  // namespace trovix
