#pragma once
// Decompression bombs: small files whose headers claim a picture far beyond
// the allocation budget. Written byte by byte, so that each header says
// exactly what the loader must refuse; the picture data after it is a token,
// since nothing past the header may be decoded. Shared by the bomb test and
// the bomb benchmark.

#include <cstdint>
#include <string>

#include "picture/image.h"
#include <vector>

namespace trovix::bombs {

using Bytes = std::vector<std::uint8_t>;

inline void put8(Bytes& out, std::uint32_t v) { out.push_back(static_cast<std::uint8_t>(v)); }
inline void put16le(Bytes& out, std::uint32_t v) { put8(out, v & 0xff), put8(out, v >> 8); }
inline void put32le(Bytes& out, std::uint32_t v) { put16le(out, v & 0xffff), put16le(out, v >> 16); }
inline void put32be(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) put8(out, (v >> shift) & 0xff);
}
inline void put_text(Bytes& out, const std::string& text, bool terminated = false) {
    out.insert(out.end(), text.begin(), text.end());
    if (terminated) out.push_back(0);
}

inline std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void png_chunk(Bytes& out, const char* type, const Bytes& data) {
    put32be(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    put_text(out, type);
    out.insert(out.end(), data.begin(), data.end());
    put32be(out, crc32(out.data() + start, out.size() - start));
}

// 8-bit RGBA with valid CRCs and a one-byte stored zlib stream.
inline Bytes png(std::uint32_t width, std::uint32_t height) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    put32be(ihdr, width), put32be(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    png_chunk(out, "IHDR", ihdr);
    // zlib header, one final stored block holding a single 0 (the filter byte).
    png_chunk(out, "IDAT", {0x78, 0x01, 0x01, 0x01, 0x00, 0xfe, 0xff, 0x00, 0x00, 0x01, 0x00, 0x01});
    png_chunk(out, "IEND", {});
    return out;
}

// A two-colour GIF whose screen and only image both have the given size.
inline Bytes gif(std::uint16_t width, std::uint16_t height) {
    Bytes out;
    put_text(out, "GIF89a");
    put16le(out, width), put16le(out, height);
    out.insert(out.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});  // global table of 2
    put8(out, 0x2c);
    put16le(out, 0), put16le(out, 0), put16le(out, width), put16le(out, height);
    put8(out, 0);
    // LZW with 2-bit codes: clear, 0, end.
    out.insert(out.end(), {2, 2, 0x44, 0x01, 0, 0x3b});
    return out;
}

// A little-endian, uncompressed, 8-bit gray TIFF in one strip.
inline Bytes tiff(std::uint32_t width, std::uint32_t height) {
    Bytes out = {'I', 'I', 42, 0};
    put32le(out, 8);
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t value;
    };
    constexpr std::uint16_t short_type = 3, long_type = 4;
    const std::uint32_t strip_offset = 8 + 2 + 9 * 12 + 4;
    const Entry entries[] = {
        {256, long_type, width},
        {257, long_type, height},
        {258, short_type, 8},             // bits per sample
        {259, short_type, 1},             // no compression
        {262, short_type, 1},             // black is zero
        {273, long_type, strip_offset},
        {277, short_type, 1},             // samples per pixel
        {278, long_type, height},         // rows per strip
        {279, long_type, width * height}, // strip byte count (wraps; only the header matters)
    };
    put16le(out, 9);
    for (const Entry& e : entries) {
        put16le(out, e.tag), put16le(out, e.type), put32le(out, 1), put32le(out, e.value);
    }
    put32le(out, 0);  // no further directory
    out.insert(out.end(), 16, 0x80);
    return out;
}

// A lossless WebP with alpha; VP8L stores each side minus one in 14 bits.
inline Bytes webp(std::uint32_t width, std::uint32_t height) {
    Bytes chunk = {0x2f};
    put32le(chunk, (width - 1) | ((height - 1) << 14) | (1u << 28));
    chunk.insert(chunk.end(), 11, 0);
    Bytes out;
    put_text(out, "RIFF");
    put32le(out, static_cast<std::uint32_t>(4 + 8 + chunk.size()));
    put_text(out, "WEBP");
    put_text(out, "VP8L");
    put32le(out, static_cast<std::uint32_t>(chunk.size()));
    out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

inline void exr_attribute(Bytes& out, const std::string& name, const std::string& type, const Bytes& value) {
    put_text(out, name, true);
    put_text(out, type, true);
    put32le(out, static_cast<std::uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

// The attributes every EXR header holds: half channels (named in the file's
// alphabetical order), no compression, both windows width × height.
inline void exr_required_attributes(Bytes& out, std::uint32_t width, std::uint32_t height,
                                    const std::vector<std::string>& names = {"B", "G", "R"}) {
    Bytes channels;
    for (const std::string& name : names) {
        put_text(channels, name, true);
        put32le(channels, 1);  // half
        put32le(channels, 0);  // linear flag and reserved bytes
        put32le(channels, 1), put32le(channels, 1);
    }
    put8(channels, 0);
    exr_attribute(out, "channels", "chlist", channels);
    exr_attribute(out, "compression", "compression", {0});
    Bytes window;
    put32le(window, 0), put32le(window, 0), put32le(window, width - 1), put32le(window, height - 1);
    exr_attribute(out, "dataWindow", "box2i", window);
    exr_attribute(out, "displayWindow", "box2i", window);
    exr_attribute(out, "lineOrder", "lineOrder", {0});
    exr_attribute(out, "pixelAspectRatio", "float", {0, 0, 0x80, 0x3f});
    exr_attribute(out, "screenWindowCenter", "v2f", Bytes(8, 0));
    exr_attribute(out, "screenWindowWidth", "float", {0, 0, 0x80, 0x3f});
}

// A scan-line, uncompressed EXR with half R, G, B channels.
inline Bytes exr(std::uint32_t width, std::uint32_t height) {
    Bytes out = {0x76, 0x2f, 0x31, 0x01, 2, 0, 0, 0};
    exr_required_attributes(out, width, height);
    put8(out, 0);
    // The start of the line offset table; a real one has `height` entries.
    out.insert(out.end(), 64, 0);
    return out;
}

struct Bomb {
    const char* name;
    const char* extension;
    Bytes bytes;   // claims far more than the budget
    Bytes modest;  // the same file with a header that claims a small picture
    // A memory limit, or a decoding failure where the library refuses the
    // header as damaged before the budget is asked.
    LoadErrorKind refusal = LoadErrorKind::memory_limit;
};

// Each claims at least twice the allocation budget in the layout its decoder
// budgets for, and fits within max_dimension where the format lets it claim
// more, so that only the budget can refuse it.
inline std::vector<Bomb> all() {
    return {
        {"png", "png", png(16384, 16384), png(1, 1)},             // 1 GiB of RGBA8
        {"png_huge", "png", png(0x7fffffff, 0x7fffffff), png(1, 1)},
        {"gif", "gif", gif(65535, 65535), gif(1, 1)},             // 16 GiB of RGBA8
        {"tiff", "tif", tiff(16384, 16384 * 3), tiff(1, 1)},      // 768 MiB of gray, more as RGBA
        // libtiff refuses sizes whose strip sizes overflow its arithmetic.
        {"tiff_huge", "tif", tiff(0xffffffffu, 0xffffffffu), tiff(1, 1), LoadErrorKind::decoding},
        {"webp", "webp", webp(16384, 16384), webp(1, 1)},         // 1 GiB of RGBA8, VP8L's largest
        {"exr", "exr", exr(16384, 16384), exr(1, 1)},             // 3 GiB as RGB float
        // OpenEXR refuses a data window whose area overflows.
        {"exr_huge", "exr", exr(0x7fffffff, 0x7fffffff), exr(1, 1), LoadErrorKind::decoding},
    };
}

}  // namespace trovix::bombs
