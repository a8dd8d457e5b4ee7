#pragma once
// Files that cost the loader time or memory without claiming a large picture:
// a tiny picture followed by a gigabyte of (sparse) trailing bytes, a
// gigabyte of zeros, and headers over the budget padded to 900 MB. Each
// hostile file comes with a baseline, a normal file of the same format and
// picture, so that a benchmark can tell what the padding costs. The padding
// is a hole made by truncate: it costs no disk and reads as zeros.
// Shared by tests and the cost benchmark.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <turbojpeg.h>

#include "testdata/bombs.h"

namespace trovix::cost_bombs {

using bombs::Bytes;
using bombs::put16le;
using bombs::put32be;
using bombs::put32le;
using bombs::put8;
using bombs::put_text;

inline constexpr std::uint64_t gibibyte = std::uint64_t{1} << 30;
// Past 1 GiB, so that a cap on the file's size, rather than on its picture,
// shows as a refusal.
inline constexpr std::uint64_t over_a_gibibyte = gibibyte + 4096;
inline constexpr std::uint64_t padded_header = 900'000'000;

// Writes `bytes` and extends the file to `size` (when larger) with a hole.
inline void write_padded(const std::string& path, const Bytes& bytes, std::uint64_t size = 0) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    if (size > bytes.size() && ::truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
        throw std::runtime_error("cannot extend " + path);
    }
}

// One opaque pixel (or a grey ramp for larger ones) in each format.
inline Bytes farbfeld(std::uint32_t width, std::uint32_t height) {
    Bytes out;
    put_text(out, "farbfeld");
    put32be(out, width), put32be(out, height);
    if (std::uint64_t{width} * height <= 1 << 20) {
        for (std::uint64_t i = 0; i < std::uint64_t{width} * height; ++i) {
            for (std::uint32_t v : {0x1234u, 0x5678u, 0x9abcu, 0xffffu}) put8(out, v >> 8), put8(out, v & 0xff);
        }
    }
    return out;
}

inline Bytes qoi(std::uint32_t width, std::uint32_t height) {
    Bytes out;
    put_text(out, "qoif");
    put32be(out, width), put32be(out, height);
    out.insert(out.end(), {4, 0});
    if (std::uint64_t{width} * height <= 62) {
        out.insert(out.end(), {0xff, 0x12, 0x34, 0x56, 0x78});  // QOI_OP_RGBA
        if (width * height > 1) put8(out, 0xc0 | (width * height - 2));  // a run of the rest
        out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0, 1});
    }
    return out;
}

// One RGBA pixel, its zlib stream a single stored block.
inline Bytes png(std::uint32_t width, std::uint32_t height) {
    if (width != 1 || height != 1) return bombs::png(width, height);
    const Bytes raw = {0, 0x12, 0x34, 0x56, 0x78};  // filter byte, then the pixel
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t v : raw) a = (a + v) % 65521, b = (b + a) % 65521;
    Bytes idat = {0x78, 0x01, 0x01, 0x05, 0x00, 0xfa, 0xff};
    idat.insert(idat.end(), raw.begin(), raw.end());
    put32be(idat, b << 16 | a);
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    put32be(ihdr, width), put32be(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    bombs::png_chunk(out, "IHDR", ihdr);
    bombs::png_chunk(out, "IDAT", idat);
    bombs::png_chunk(out, "IEND", {});
    return out;
}

// A baseline JPEG of smooth colours, as the system's encoder writes it.
inline Bytes jpeg(int width, int height) {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 5);
    tjhandle encoder = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int failed = tjCompress2(encoder, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
    Bytes bytes;
    if (failed == 0) bytes.assign(out, out + size);
    tjFree(out);
    tjDestroy(encoder);
    return bytes;
}

// A BC1 surface of one colour.
inline Bytes dds(std::uint32_t width, std::uint32_t height) {
    Bytes out;
    put_text(out, "DDS ");
    put32le(out, 124);
    put32le(out, 0x1007);  // caps, height, width, pixel format
    put32le(out, height), put32le(out, width);
    out.resize(4 + 72, 0);
    put32le(out, 32);   // pixel format size
    put32le(out, 4);    // four-character code present
    put_text(out, "DXT1");
    out.resize(4 + 124, 0);
    const std::uint64_t blocks = ((std::uint64_t{width} + 3) / 4) * ((std::uint64_t{height} + 3) / 4);
    if (blocks <= 4096) {
        for (std::uint64_t i = 0; i < blocks; ++i) out.insert(out.end(), {0x1f, 0xf8, 0, 0, 0, 0, 0, 0});
    }
    return out;
}

// Uncompressed 24-bit, or RLE when asked, whose packets repeat one pixel.
inline Bytes tga(std::uint16_t width, std::uint16_t height, bool rle = false) {
    Bytes out = {0, 0, static_cast<std::uint8_t>(rle ? 10 : 2), 0, 0, 0, 0, 0, 0, 0, 0, 0};
    put16le(out, width), put16le(out, height);
    out.insert(out.end(), {24, 0x20});
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels <= 1 << 20) {
        for (std::uint64_t i = 0; i < pixels;) {
            if (rle) {
                const std::uint64_t count = std::min<std::uint64_t>(128, pixels - i);
                put8(out, static_cast<std::uint32_t>(0x80 | (count - 1)));
                out.insert(out.end(), {0x10, 0x20, 0x30});
                i += count;
            } else {
                out.insert(out.end(), {0x10, 0x20, 0x30});
                ++i;
            }
        }
    }
    return out;
}

// 24-bit bottom-up, rows padded to four bytes.
inline Bytes bmp(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t stride = (std::uint64_t{width} * 3 + 3) / 4 * 4;
    const bool with_pixels = stride * height <= 1 << 22;
    Bytes out;
    put_text(out, "BM");
    put32le(out, static_cast<std::uint32_t>(54 + (with_pixels ? stride * height : 0)));
    put32le(out, 0);
    put32le(out, 54);
    put32le(out, 40);
    put32le(out, width), put32le(out, height);
    put16le(out, 1), put16le(out, 24);
    out.resize(54, 0);
    if (with_pixels) {
        for (std::uint64_t y = 0; y < height; ++y) {
            for (std::uint64_t x = 0; x < stride; ++x) put8(out, static_cast<std::uint32_t>(x < width * 3 ? 0x40 + x % 3 : 0));
        }
    }
    return out;
}

// The 32-bit bitmap of an icon entry, with its AND mask.
inline Bytes ico_entry(std::uint32_t side) {
    const std::uint32_t mask = (side + 31) / 32 * 4 * side;
    Bytes out;
    put32le(out, 40);
    put32le(out, side), put32le(out, side * 2);
    put16le(out, 1), put16le(out, 32);
    out.resize(out.size() + 24, 0);
    for (std::uint32_t i = 0; i < side * side; ++i) out.insert(out.end(), {0x30, 0x20, 0x10, 0xff});
    out.resize(out.size() + mask, 0);
    return out;
}

// The header and directory of an icon of one entry of `side` (1 to 255)
// stored at `offset`.
inline Bytes ico_directory(std::uint32_t side, std::uint32_t offset) {
    Bytes out;
    put16le(out, 0), put16le(out, 1), put16le(out, 1);
    out.insert(out.end(), {static_cast<std::uint8_t>(side), static_cast<std::uint8_t>(side), 0, 0});
    put16le(out, 1), put16le(out, 32);
    put32le(out, static_cast<std::uint32_t>(ico_entry(side).size()));
    put32le(out, offset);
    return out;
}

inline Bytes ico(std::uint32_t side) {
    Bytes out = ico_directory(side, 6 + 16);
    const Bytes entry = ico_entry(side);
    out.insert(out.end(), entry.begin(), entry.end());
    return out;
}

// An icon whose entry lies `gap` bytes after its directory, the gap a hole.
inline void write_ico_after_gap(const std::string& path, std::uint32_t side, std::uint32_t gap) {
    write_padded(path, ico_directory(side, 6 + 16 + gap), 6 + 16 + gap);
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(6 + 16 + gap);
    const Bytes entry = ico_entry(side);
    out.write(reinterpret_cast<const char*>(entry.data()), static_cast<std::streamsize>(entry.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline Bytes pnm(std::uint32_t width, std::uint32_t height) {
    Bytes out;
    put_text(out, "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n");
    if (std::uint64_t{width} * height <= 1 << 20) out.resize(out.size() + std::uint64_t{width} * height * 3, 0x80);
    return out;
}

inline Bytes hdr(std::uint32_t width, std::uint32_t height) {
    Bytes out;
    put_text(out, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " +
                      std::to_string(width) + "\n");
    if (std::uint64_t{width} * height <= 1 << 20) {
        for (std::uint64_t i = 0; i < std::uint64_t{width} * height; ++i) out.insert(out.end(), {0x80, 0x40, 0x20, 0x81});
    }
    return out;
}

struct CostFile {
    std::string name;
    const char* extension;
    std::function<void(const std::string& path)> make;
    // Nothing when the picture fits the budget and must decode whatever
    // trails it; otherwise how the loader refuses it.
    std::optional<LoadErrorKind> refusal;
};

inline CostFile padded(std::string name, const char* extension, Bytes bytes, std::uint64_t size,
                       std::optional<LoadErrorKind> refusal) {
    return {std::move(name), extension, [bytes = std::move(bytes), size](const std::string& path) {
                write_padded(path, bytes, size);
            }, refusal};
}

// Hostile files, each followed by its baseline (named "<name>-baseline").
inline std::vector<CostFile> all() {
    std::vector<CostFile> files;
    auto pair = [&](const std::string& name, const char* extension, const Bytes& bytes, std::uint64_t size,
                    const Bytes& baseline, std::optional<LoadErrorKind> refusal = std::nullopt) {
        files.push_back(padded(name, extension, bytes, size, refusal));
        files.push_back(padded(name + "-baseline", extension, baseline, 0, std::nullopt));
    };
    // A small picture padded to a gibibyte: the cost of reading what the
    // picture does not need.
    pair("farbfeld-1x1-padded-1g", "ff", farbfeld(1, 1), gibibyte, farbfeld(1, 1));
    pair("bmp-1x1-padded-1g", "bmp", bmp(1, 1), gibibyte, bmp(1, 1));
    // A small picture, then over a gigabyte of trailing bytes.
    pair("farbfeld-1x1-trailing-1g", "ff", farbfeld(1, 1), over_a_gibibyte, farbfeld(1, 1));
    pair("qoi-1x1-trailing-1g", "qoi", qoi(1, 1), over_a_gibibyte, qoi(1, 1));
    pair("png-1x1-trailing-1g", "png", png(1, 1), over_a_gibibyte, png(1, 1));
    pair("jpeg-24x16-trailing-1g", "jpg", jpeg(24, 16), over_a_gibibyte, jpeg(24, 16));
    pair("dds-4x4-trailing-1g", "dds", dds(4, 4), over_a_gibibyte, dds(4, 4));
    pair("tga-1x1-trailing-1g", "tga", tga(1, 1), over_a_gibibyte, tga(1, 1));
    pair("tga-rle-300x1-trailing-1g", "tga", tga(300, 1, true), over_a_gibibyte, tga(300, 1, true));
    pair("bmp-1x1-trailing-1g", "bmp", bmp(1, 1), over_a_gibibyte, bmp(1, 1));
    pair("ico-16-trailing-1g", "ico", ico(16), over_a_gibibyte, ico(16));
    files.push_back({"ico-16-after-a-1g-gap", "ico",
                     [](const std::string& path) { write_ico_after_gap(path, 16, std::uint32_t{1} << 30); }, std::nullopt});
    files.push_back(padded("ico-16-after-a-1g-gap-baseline", "ico", ico(16), 0, std::nullopt));
    pair("pnm-1x1-trailing-1g", "ppm", pnm(1, 1), over_a_gibibyte, pnm(1, 1));
    pair("hdr-1x1-trailing-1g", "hdr", hdr(1, 1), over_a_gibibyte, hdr(1, 1));
    pair("gif-1x1-trailing-1g", "gif", bombs::gif(1, 1), over_a_gibibyte, bombs::gif(1, 1));
    // A gigabyte of zeros, which no decoder takes for a picture.
    pair("ico-zeros-1g", "ico", {}, gibibyte, ico(1), LoadErrorKind::decoding);
    constexpr auto over = LoadErrorKind::memory_limit;
    // Headers over the budget, padded so that reading the file costs.
    pair("farbfeld-over-budget-900m", "ff", farbfeld(20000, 20000), padded_header, farbfeld(1, 1), over);
    pair("qoi-over-budget-900m", "qoi", qoi(16384, 16384), padded_header, qoi(1, 1), over);
    pair("dds-over-budget-900m", "dds", dds(16384, 16384), padded_header, dds(4, 4), over);
    pair("tga-over-budget-900m", "tga", tga(65535, 65535), padded_header, tga(1, 1), over);
    pair("bmp-over-budget-900m", "bmp", bmp(30000, 30000), padded_header, bmp(1, 1), over);
    pair("pnm-over-budget-900m", "ppm", pnm(20000, 20000), padded_header, pnm(1, 1), over);
    pair("hdr-over-budget-900m", "hdr", hdr(20000, 20000), padded_header, hdr(1, 1), over);
    return files;
}

}  // namespace trovix::cost_bombs
