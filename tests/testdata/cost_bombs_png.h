#pragma once
// PNG files that cost the loader more than their picture: ancillary chunks
// far larger than the picture (ten 40 MB text chunks, sparse on disk; a
// colour profile or compressed text larger than a tiny picture), and gray
// pictures of 16384² at 8 and 16 bits, each with a baseline: the same
// picture without the chunks, or the same picture at fewer bits. Shared by
// the PNG chunk test and the PNG cost benchmark.

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "testdata/cost_bombs_files.h"

namespace trovix::cost_bombs::png_chunks {

using bombs::png_chunk;

inline Bytes zlib_of(const Bytes& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 6);
    out.resize(size);
    return out;
}

inline std::uint32_t be32_of(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// An ancillary chunk: its type and its data.
struct Extra {
    const char* type;
    Bytes data;
};

// A gray or RGB picture whose samples follow a pattern of x and y, with
// `extras` between IHDR and IDAT; rows with filter 0. Rows stream through
// deflate, so that a 16384² picture needs no buffer of its own size.
inline Bytes picture(std::uint32_t width, std::uint32_t height, std::uint8_t colour_type, std::uint8_t depth,
                     const std::vector<Extra>& extras = {}) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    put32be(ihdr, width), put32be(ihdr, height);
    ihdr.insert(ihdr.end(), {depth, colour_type, 0, 0, 0});
    png_chunk(out, "IHDR", ihdr);
    for (const Extra& extra : extras) png_chunk(out, extra.type, extra.data);
    const std::size_t channels = colour_type == 2 ? 3 : 1;
    const std::size_t row_bytes = (width * channels * depth + 7) / 8;
    Bytes row(row_bytes + 1), idat(1 << 20), stream;
    z_stream z{};
    deflateInit(&z, 1);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::size_t i = 0; i < row_bytes; ++i) row[i + 1] = static_cast<std::uint8_t>((i * 7 + y * 3) ^ (i >> 5));
        z.next_in = row.data();
        z.avail_in = static_cast<uInt>(row.size());
        const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = idat.data();
            z.avail_out = static_cast<uInt>(idat.size());
            deflate(&z, flush);
            stream.insert(stream.end(), idat.data(), idat.data() + (idat.size() - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    png_chunk(out, "IDAT", stream);
    png_chunk(out, "IEND", {});
    return out;
}

// An iCCP chunk holding `size` bytes of a profile-like table, compressed.
inline Extra profile(std::size_t size) {
    Bytes table(size);
    for (std::size_t i = 0; i < size; ++i) table[i] = static_cast<std::uint8_t>(i % 251 < 128 ? i / 64 : 0);
    Bytes data;
    put_text(data, "sRGB IEC61966-2.1", true);
    data.push_back(0);  // deflate
    const Bytes compressed = zlib_of(table);
    data.insert(data.end(), compressed.begin(), compressed.end());
    return {"iCCP", data};
}

// A zTXt or compressed iTXt chunk whose text inflates to `size` bytes.
inline Extra compressed_text(const char* type, std::size_t size) {
    Bytes data;
    put_text(data, "Comment", true);
    if (std::string(type) == "iTXt") data.insert(data.end(), {1, 0, 0, 0});  // compressed, no language or name
    else data.push_back(0);
    const Bytes compressed = zlib_of(Bytes(size, 'a'));
    data.insert(data.end(), compressed.begin(), compressed.end());
    return {type, data};
}

// A 1 × 1 gray PNG with `count` tEXt chunks of `size` bytes each before its
// image data, the text a hole: the file takes no disk for it.
inline void write_text_bomb(const std::string& path, int count, std::uint32_t size) {
    const Bytes plain = picture(1, 1, 0, 8);
    const std::size_t after_ihdr = 8 + 25;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(plain.data()), after_ihdr);
    Bytes head;
    put32be(head, size);
    put_text(head, "tEXtComment", true);
    // The CRC of the type, keyword and zeros, so that a reader checking it
    // reads on.
    uLong crc = crc32(0, head.data() + 4, static_cast<uInt>(head.size() - 4));
    const Bytes zeros(1 << 20);
    for (std::uint32_t left = size - 8; left > 0;) {
        const std::uint32_t piece = std::min<std::uint32_t>(left, static_cast<std::uint32_t>(zeros.size()));
        crc = crc32(crc, zeros.data(), piece);
        left -= piece;
    }
    Bytes tail;
    put32be(tail, static_cast<std::uint32_t>(crc));
    for (int i = 0; i < count; ++i) {
        out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
        out.seekp(size - 8, std::ios::cur);
        out.write(reinterpret_cast<const char*>(tail.data()), 4);
    }
    out.write(reinterpret_cast<const char*>(plain.data() + after_ihdr),
              static_cast<std::streamsize>(plain.size() - after_ihdr));
}

// `png` with `chunks` more IDAT chunks of `chunk_bytes` zeros after its own
// image data: data past the end of its complete stream.
inline Bytes with_image_data_after(Bytes png, std::size_t chunks, std::size_t chunk_bytes) {
    Bytes extra;
    for (std::size_t i = 0; i < chunks; ++i) png_chunk(extra, "IDAT", Bytes(chunk_bytes, 0));
    png.insert(png.end() - 12, extra.begin(), extra.end());  // before IEND
    return png;
}

// `png` (as picture() writes it: IHDR, one IDAT, IEND) rewritten with
// `before` empty text chunks ahead of its image data, that data cut into
// `image_data_chunks` IDAT chunks as even as they come (empty ones where the
// stream is shorter), and `after` empty text chunks behind it. With
// `spoil_checksum` the stream's Adler-32 is wrong: every row inflates, then
// the stream fails at its last four bytes.
inline Bytes with_chunk_counts(const Bytes& png, std::size_t before, std::size_t image_data_chunks, std::size_t after,
                               bool spoil_checksum = false) {
    const std::size_t idat = 8 + 25;
    const std::size_t length = be32_of(png.data() + idat);
    Bytes stream(png.begin() + idat + 8, png.begin() + idat + 8 + length);
    if (spoil_checksum) stream.back() ^= 0x5a;
    Bytes out(png.begin(), png.begin() + idat);
    for (std::size_t i = 0; i < before; ++i) png_chunk(out, "tEXt", {});
    for (std::size_t i = 0; i < image_data_chunks; ++i) {
        const std::size_t from = stream.size() * i / image_data_chunks, to = stream.size() * (i + 1) / image_data_chunks;
        png_chunk(out, "IDAT", Bytes(stream.begin() + from, stream.begin() + to));
    }
    for (std::size_t i = 0; i < after; ++i) png_chunk(out, "tEXt", {});
    png_chunk(out, "IEND", {});
    return out;
}

// `png` (as picture() writes it) as an animation of `frames` frames at 60 a
// second, as APNG writers store one: acTL and the first fcTL before the
// image data, which is the default image and the first frame, then an fcTL
// and an fdAT for each further frame, here a 1 × 1 gray frame at the corner.
inline Bytes animated(const Bytes& png, std::uint32_t frames) {
    const std::size_t idat = 8 + 25;
    std::uint32_t sequence = 0;
    auto frame_control = [&](std::uint32_t width, std::uint32_t height) {
        Bytes fctl;
        put32be(fctl, sequence++), put32be(fctl, width), put32be(fctl, height), put32be(fctl, 0), put32be(fctl, 0);
        fctl.insert(fctl.end(), {0, 1, 0, 60, 0, 0});  // 1/60 s, no disposal, no blending
        return fctl;
    };
    Bytes out(png.begin(), png.begin() + idat);
    Bytes actl;
    put32be(actl, frames), put32be(actl, 0);
    png_chunk(out, "acTL", actl);
    png_chunk(out, "fcTL", frame_control(be32_of(png.data() + 16), be32_of(png.data() + 20)));
    out.insert(out.end(), png.begin() + idat, png.end() - 12);  // the image data
    const Bytes one_pixel = zlib_of(Bytes{0, 128});
    for (std::uint32_t i = 1; i < frames; ++i) {
        png_chunk(out, "fcTL", frame_control(1, 1));
        Bytes fdat;
        put32be(fdat, sequence++);
        fdat.insert(fdat.end(), one_pixel.begin(), one_pixel.end());
        png_chunk(out, "fdAT", fdat);
    }
    png_chunk(out, "IEND", {});
    return out;
}

// `png` (as picture() writes it) with its image data cut into even chunks of
// at most `chunk_bytes`.
inline Bytes with_image_data_in_chunks_of(const Bytes& png, std::size_t chunk_bytes) {
    const std::size_t length = be32_of(png.data() + 8 + 25);
    return with_chunk_counts(png, 0, (length + chunk_bytes - 1) / chunk_bytes, 0);
}

// Hostile files, each followed by its baseline (named "<name>-baseline").
inline std::vector<CostFile> all() {
    std::vector<CostFile> files;
    auto pair = [&](const std::string& name, const Bytes& bytes, const Bytes& baseline) {
        files.push_back(padded(name, "png", bytes, 0, std::nullopt));
        files.push_back(padded(name + "-baseline", "png", baseline, 0, std::nullopt));
    };
    files.push_back({"png-1x1-ten-40m-text-chunks", "png",
                     [](const std::string& path) { write_text_bomb(path, 10, 40'000'000); }, std::nullopt});
    files.push_back(padded("png-1x1-ten-40m-text-chunks-baseline", "png", picture(1, 1, 0, 8), 0, std::nullopt));
    pair("png-1x1-8m-image-data-past-the-stream", with_image_data_after(picture(1, 1, 0, 8), 1024, 8192),
         picture(1, 1, 0, 8));
    pair("png-16x16-16k-profile", picture(16, 16, 2, 8, {profile(16'700)}), picture(16, 16, 2, 8));
    pair("png-1x1-8k-ztxt", picture(1, 1, 0, 8, {compressed_text("zTXt", 8192)}), picture(1, 1, 0, 8));
    // 8-bit gray against the same picture at 1 bit, 16-bit against 8-bit.
    // Empty chunks by the tens of thousands around a tall, thin picture's
    // image data, cut one chunk a byte: a walk that pays a read a chunk, or
    // more than a step, shows.
    const Bytes thin = picture(1, 16384, 0, 8);
    pair("png-1x16384-54k-chunks", with_chunk_counts(thin, 4094, 33279, 16382), thin);
    pair("png-1x16384-54k-chunks-bad-checksum", with_chunk_counts(thin, 4094, 33279, 16382, true), thin);
    pair("png-1x1-37k-chunks", with_chunk_counts(picture(1, 1, 0, 8), 4094, 16384, 16382), picture(1, 1, 0, 8));
    pair("png-1x16384-24k-chunks", with_chunk_counts(thin, 1000, 20900, 2100), thin);
    pair("png-1x1-7k-chunks", with_chunk_counts(picture(1, 1, 0, 8), 1000, 4000, 2000), picture(1, 1, 0, 8));
    // Valid files of thousands of chunks, against the same picture without
    // them: animations of two chunks a frame and image data in tiny chunks.
    const Bytes frame = picture(240, 240, 2, 8), vga = picture(640, 480, 2, 8);
    pair("png-8x8-apng-1026-frames", animated(picture(8, 8, 2, 8), 1026), picture(8, 8, 2, 8));
    pair("png-240x240-apng-1200-frames", animated(frame, 1200), frame);
    pair("png-640x480-image-data-8-bytes-a-chunk", with_image_data_in_chunks_of(vga, 8), vga);
    pair("png-gray8-16384", picture(16384, 16384, 0, 8), picture(16384, 16384, 0, 1));
    pair("png-gray16-16384", picture(16384, 16384, 0, 16), picture(16384, 16384, 0, 8));
    return files;
}

}  // namespace trovix::cost_bombs::png_chunks
