#pragma once
// OpenEXR files whose headers ask for far more work or memory than their
// picture: hundreds of channels beside R, G, B; pictures in 1 × 1 tiles;
// thousands of parts; tiny pictures with a million attributes or a value of
// hundreds of megabytes. Each comes with a `-baseline` partner, the same
// picture done plainly. Most are written byte by byte, uncompressed, so that
// the header says exactly what the decoder must bound and writing them costs
// little; padding is a hole made by truncate, which costs no disk.
// Shared by the EXR tests and the cost benchmark.

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>

#include "testdata/bombs.h"
#include "testdata/cost_bombs_files.h"

namespace trovix::cost_bombs::exr {

using bombs::Bytes;
using bombs::exr_attribute;
using bombs::put32le;
using bombs::put8;
using bombs::put_text;

inline void put64le(Bytes& out, std::uint64_t v) { put32le(out, v & 0xffffffffu), put32le(out, v >> 32); }

// One part of a file written byte by byte: half channels, uncompressed.
struct Part {
    std::uint32_t width = 1, height = 1;
    std::vector<std::string> channels = {"B", "G", "R"};  // in the file's (alphabetical) order
    std::uint32_t tile = 0;  // tile side, 0 for scan lines
    std::uint32_t extra_attributes = 0;  // small int attributes beside the required ones
    std::uint64_t comment_bytes = 0;  // a string attribute of this size, its bytes left as a hole
};

inline std::uint64_t chunk_count(const Part& part) {
    if (part.tile == 0) return part.height;
    return std::uint64_t{(part.width + part.tile - 1) / part.tile} * ((part.height + part.tile - 1) / part.tile);
}

// The header of `part`; `index` names it in a multi-part file (-1: single part).
inline Bytes header(const Part& part, int index) {
    Bytes out;
    bombs::exr_required_attributes(out, part.width, part.height, part.channels);
    if (part.tile != 0) {
        Bytes tiles;
        put32le(tiles, part.tile), put32le(tiles, part.tile), put8(tiles, 0);  // one level
        exr_attribute(out, "tiles", "tiledesc", tiles);
    }
    if (index >= 0) {
        const std::string name = "p" + std::to_string(index);
        exr_attribute(out, "name", "string", Bytes(name.begin(), name.end()));
        const std::string type = part.tile != 0 ? "tiledimage" : "scanlineimage";
        exr_attribute(out, "type", "string", Bytes(type.begin(), type.end()));
        Bytes count;
        put32le(count, static_cast<std::uint32_t>(chunk_count(part)));
        exr_attribute(out, "chunkCount", "int", count);
    }
    for (std::uint32_t i = 0; i < part.extra_attributes; ++i) {
        exr_attribute(out, "a" + std::to_string(i), "int", Bytes(4, 0));
    }
    if (part.comment_bytes != 0) {
        put_text(out, "comments", true), put_text(out, "string", true);
        put32le(out, static_cast<std::uint32_t>(part.comment_bytes));
    }
    return out;
}

// Writes the parts (more than one: a multi-part file), each chunk holding
// zero samples; a part with a comment gets its hole in the header.
inline void write(const std::string& path, const std::vector<Part>& parts) {
    const bool multipart = parts.size() > 1;
    const bool tiled = !multipart && parts[0].tile != 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto flags = static_cast<std::uint8_t>((tiled ? 0x02 : 0) | (multipart ? 0x10 : 0));
    Bytes bytes = {0x76, 0x2f, 0x31, 0x01, 2, flags, 0, 0};
    auto flush = [&] {
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        bytes.clear();
    };
    std::uint64_t written = 0;  // bytes before `bytes`
    auto position = [&] { return written + bytes.size(); };
    for (std::size_t i = 0; i < parts.size(); ++i) {
        Bytes h = header(parts[i], multipart ? static_cast<int>(i) : -1);
        bytes.insert(bytes.end(), h.begin(), h.end());
        if (parts[i].comment_bytes != 0) {
            written += bytes.size(), flush();
            written += parts[i].comment_bytes;  // the comment's value is a hole
            out.seekp(static_cast<std::streamoff>(written));
        }
        put8(bytes, 0);
    }
    if (multipart) put8(bytes, 0);
    // The offset tables, then the chunks in the same order.
    std::vector<std::uint64_t> sizes;
    std::uint64_t table_bytes = 0;
    for (const Part& part : parts) table_bytes += 8 * chunk_count(part);
    std::uint64_t at = position() + table_bytes;
    for (const Part& part : parts) {
        const std::uint64_t samples = part.tile != 0 ? std::uint64_t{part.tile} * part.tile : part.width;
        const std::uint64_t chunk =
            (multipart ? 4 : 0) + (part.tile != 0 ? 20 : 8) + samples * 2 * part.channels.size();
        for (std::uint64_t c = 0; c < chunk_count(part); ++c, at += chunk) {
            put64le(bytes, at);
            if (bytes.size() > (1 << 20)) written += bytes.size(), flush();
        }
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& part = parts[i];
        const std::uint64_t tiles_across = part.tile != 0 ? (part.width + part.tile - 1) / part.tile : 1;
        const std::uint64_t samples = part.tile != 0 ? std::uint64_t{part.tile} * part.tile : part.width;
        for (std::uint64_t c = 0; c < chunk_count(part); ++c) {
            if (multipart) put32le(bytes, static_cast<std::uint32_t>(i));
            if (part.tile != 0) {
                put32le(bytes, static_cast<std::uint32_t>(c % tiles_across));
                put32le(bytes, static_cast<std::uint32_t>(c / tiles_across));
                put32le(bytes, 0), put32le(bytes, 0);
            } else {
                put32le(bytes, static_cast<std::uint32_t>(c));
            }
            put32le(bytes, static_cast<std::uint32_t>(samples * 2 * part.channels.size()));
            bytes.insert(bytes.end(), samples * 2 * part.channels.size(), 0);
            if (bytes.size() > (1 << 20)) written += bytes.size(), flush();
        }
    }
    flush();
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A header claiming `width` × `height` in 1 × 1 tiles, its offset table left
// as a hole to `size` bytes.
inline void write_claim(const std::string& path, std::uint32_t width, std::uint32_t height, std::uint64_t size) {
    Part part;
    part.width = width, part.height = height, part.tile = 1;
    Bytes bytes = {0x76, 0x2f, 0x31, 0x01, 2, 0x02, 0, 0};
    Bytes h = header(part, -1);
    bytes.insert(bytes.end(), h.begin(), h.end());
    put8(bytes, 0);
    cost_bombs::write_padded(path, bytes, size);
}

// width × height, R, G, B in half and `extra` more half channels, all 0,
// written by the library (its compression of so many zeros costs a few seconds
// for a thousand channels).
inline void write_channels(const std::string& path, int width, int height, int extra,
                           Imf::Compression compression = Imf::ZIP_COMPRESSION) {
    Imf::Header header(width, height);
    header.compression() = compression;
    for (const char* name : {"R", "G", "B"}) header.channels().insert(name, Imf::Channel(Imf::HALF));
    for (int i = 0; i < extra; ++i) header.channels().insert("extra" + std::to_string(i), Imf::Channel(Imf::HALF));
    Imf::OutputFile out(path.c_str(), header);
    out.setFrameBuffer(Imf::FrameBuffer());  // every channel written as zeros
    out.writePixels(height);
}

struct CostFile {
    std::string name;
    std::string extension = "exr";
    std::function<void(const std::string& path)> make;
};

inline std::vector<CostFile> all() {
    auto of = [](std::string name, std::vector<Part> parts) {
        return CostFile{std::move(name), "exr", [parts](const std::string& path) { write(path, parts); }};
    };
    auto channels = [](std::string name, int extra) {
        return CostFile{std::move(name), "exr", [extra](const std::string& p) { write_channels(p, 1000, 1000, extra); }};
    };
    // Render layers as renderers and compositors write them: dozens of half
    // channels beside R, G, B; in a wide picture whose blocks, 32 lines of
    // DWAA or 16 of ZIP in every channel, are each larger than the shown
    // picture's, and at the most channels a pixel the decoder reads.
    auto layers = [](std::string name, int width, int height, int extra, Imf::Compression compression) {
        return CostFile{std::move(name), "exr",
                        [=](const std::string& p) { write_channels(p, width, height, extra, compression); }};
    };
    const std::vector<std::string> rgb = {"B", "G", "R"};
    return {
        channels("exr_997_extra_channels_1000x1000", 997),
        channels("exr_997_extra_channels_1000x1000-baseline", 0),
        layers("exr_dwaa_29_extra_channels_16384x128", 16384, 128, 29, Imf::DWAA_COMPRESSION),
        layers("exr_dwaa_29_extra_channels_16384x128-baseline", 16384, 128, 0, Imf::DWAA_COMPRESSION),
        layers("exr_zip_29_extra_channels_16384x128", 16384, 128, 29, Imf::ZIP_COMPRESSION),
        layers("exr_zip_29_extra_channels_16384x128-baseline", 16384, 128, 0, Imf::ZIP_COMPRESSION),
        layers("exr_dwaa_125_extra_channels_1024x1024", 1024, 1024, 125, Imf::DWAA_COMPRESSION),
        layers("exr_dwaa_125_extra_channels_1024x1024-baseline", 1024, 1024, 0, Imf::DWAA_COMPRESSION),
        of("exr_1x1_tiles_3000x3000", {Part{3000, 3000, rgb, 1}}),
        of("exr_1x1_tiles_3000x3000-baseline", {Part{3000, 3000}}),
        of("exr_100000_parts_1x1", std::vector<Part>(100000)),
        of("exr_100000_parts_1x1-baseline", {Part{}}),
        {"exr_claims_6000x6000_in_1x1_tiles_400mb", "exr",
         [](const std::string& path) { write_claim(path, 6000, 6000, 400'000'000); }},
        {"exr_claims_6000x6000_in_1x1_tiles_400mb-baseline", "exr",
         [](const std::string& path) { cost_bombs::write_padded(path, bombs::exr(1, 1), 400'000'000); }},
        of("exr_1000000_attributes_1x1", {Part{1, 1, rgb, 0, 1000000}}),
        of("exr_1000000_attributes_1x1-baseline", {Part{}}),
        of("exr_900mb_comment_1x1", {Part{1, 1, rgb, 0, 0, 900'000'000}}),
        of("exr_900mb_comment_1x1-baseline", {Part{}}),
    };
}

}  // namespace trovix::cost_bombs::exr
