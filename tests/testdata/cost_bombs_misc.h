#pragma once
// Files of the smaller formats whose header or stream multiplies work or
// memory far past their picture: a GIF frame far larger than its screen, or
// a frame's pixel drowned in clear codes; PNM and HDR headers with a
// gibibyte comment or line; BMP run-length streams that run past the row's
// end; a WebP bitstream that claims a large picture over a sparse gigabyte;
// a DDS whose side is too long but whose surface fits the budget. Each comes
// with a baseline, the same picture done plainly. Made row by row or with
// holes (which cost no disk and read as zeros), so that none of them needs
// its bytes held whole. Shared by the tests (at small sizes) and the cost
// benchmark (at the sizes below).

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <webp/encode.h>

#include "testdata/cost_bombs_files.h"

namespace trovix::cost_bombs::misc {

// Writes `head`, a hole of `gap` bytes (zeros), then `tail`.
inline void write_around_hole(const std::string& path, const Bytes& head, std::uint64_t gap, const Bytes& tail) {
    write_padded(path, head, head.size() + gap);
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(head.size() + gap));
    out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// LZW codes packed as GIF does, with the code width that the decoder keeps:
// it grows when the next free code passes the width's range, and starts
// over at each clear code.
class GifCodes {
public:
    explicit GifCodes(unsigned min_code_size) : min_(min_code_size) { reset(); }
    unsigned clear() const { return 1u << min_; }
    // The code the next put defines: putting it repeats the last string
    // with its own first pixel added.
    unsigned next_free() const { return running_ - 1; }

    void put(unsigned code) {
        bits_ |= std::uint64_t{code} << held_;
        held_ += width_;
        while (held_ >= 8) {
            data_.push_back(static_cast<std::uint8_t>(bits_));
            bits_ >>= 8;
            held_ -= 8;
        }
        if (code == clear()) {
            reset();
        } else if (running_ < 4097 && ++running_ > max_ && width_ < 12) {
            max_ <<= 1;
            ++width_;
        }
    }
    // The codes so far, with the end code, in sub-blocks and the terminator.
    Bytes finish() {
        put(clear() + 1);
        if (held_ > 0) data_.push_back(static_cast<std::uint8_t>(bits_));
        Bytes out;
        put8(out, min_);
        for (std::size_t at = 0; at < data_.size(); at += 255) {
            const std::size_t size = std::min<std::size_t>(255, data_.size() - at);
            put8(out, static_cast<std::uint32_t>(size));
            out.insert(out.end(), data_.begin() + static_cast<std::ptrdiff_t>(at),
                       data_.begin() + static_cast<std::ptrdiff_t>(at + size));
        }
        put8(out, 0);
        return out;
    }

private:
    void reset() {
        width_ = min_ + 1;
        max_ = 1u << width_;
        running_ = (1u << min_) + 2;
    }
    unsigned min_;
    unsigned width_ = 0, max_ = 0, running_ = 0;
    std::uint64_t bits_ = 0;
    unsigned held_ = 0;
    Bytes data_;
};

// The screen, a global table of four colours (index 0 red), and one frame
// at (0, 0) whose data `codes` gives.
inline Bytes gif_with_frame(std::uint16_t screen_width, std::uint16_t screen_height, std::uint16_t frame_width,
                            std::uint16_t frame_height, const Bytes& codes) {
    Bytes out;
    put_text(out, "GIF89a");
    put16le(out, screen_width), put16le(out, screen_height);
    put8(out, 0x81), put8(out, 0), put8(out, 0);
    out.insert(out.end(), {0xff, 0, 0, 0, 0xff, 0, 0, 0, 0xff, 0xff, 0xff, 0xff});
    put8(out, 0x2c);
    put16le(out, 0), put16le(out, 0), put16le(out, frame_width), put16le(out, frame_height);
    put8(out, 0);
    out.insert(out.end(), codes.begin(), codes.end());
    put8(out, 0x3b);
    return out;
}

// A 1 × 1 picture behind a comment extension of `bytes` bytes.
inline Bytes gif_behind_comment(std::size_t bytes) {
    Bytes comment = {0x21, 0xfe};
    for (std::size_t left = bytes; left > 0;) {
        const std::size_t block = std::min<std::size_t>(left, 255);
        put8(comment, static_cast<std::uint8_t>(block));
        comment.insert(comment.end(), block, 'c');
        left -= block;
    }
    put8(comment, 0);
    Bytes out = gif_with_frame(1, 1, 1, 1, Bytes{2, 2, 0x4c, 0x01, 0});
    out.insert(out.begin() + 25, comment.begin(), comment.end());  // after the screen and its table
    return out;
}

// `pixels` of colour 0 in few bytes: each code after a clear repeats the
// string before it with one pixel more, so a code of 12 bits stands for
// thousands of pixels.
inline Bytes gif_zeros(std::uint64_t pixels) {
    GifCodes codes(2);
    while (pixels > 0) {
        codes.put(codes.clear());
        codes.put(0);
        std::uint64_t length = 1;
        --pixels;
        while (pixels >= length + 1 && codes.next_free() < 4000) {
            codes.put(codes.next_free());
            pixels -= ++length;
        }
        // What is left is shorter than the next string: single pixels.
        while (pixels > 0 && pixels <= length && codes.next_free() < 4090) {
            codes.put(0);
            --pixels;
        }
    }
    return codes.finish();
}

// One pixel of colour 0 behind `clears` clear codes (3 bits each).
inline Bytes gif_pixel_after_clears(std::uint64_t clears) {
    GifCodes codes(2);
    for (std::uint64_t i = 0; i < clears; ++i) codes.put(codes.clear());
    codes.put(0);
    return codes.finish();
}

// A BMP of 8 bits a pixel, run-length coded, `width` × 1, its one row
// written by `runs` runs of 255 pixels (clipped to the row past its end).
inline Bytes bmp_rle8(std::uint32_t width, std::uint64_t runs) {
    Bytes out;
    put_text(out, "BM");
    put32le(out, 0), put32le(out, 0), put32le(out, 54 + 8);
    put32le(out, 40);
    put32le(out, width), put32le(out, 1);
    put16le(out, 1), put16le(out, 8);
    put32le(out, 1), put32le(out, 0), put32le(out, 0), put32le(out, 0), put32le(out, 2), put32le(out, 0);
    put32le(out, 0x00102030), put32le(out, 0x00405060);
    for (std::uint64_t i = 0; i < runs; ++i) put8(out, 255), put8(out, 1);
    put8(out, 0), put8(out, 0), put8(out, 0), put8(out, 1);
    return out;
}

// A VP8L header claiming width × height (no alpha); its bitstream, a hole
// up to `size` bytes, holds nothing the decoder can take.
inline Bytes webp_lossless_claim(std::uint32_t width, std::uint32_t height, std::uint64_t size) {
    Bytes out;
    put_text(out, "RIFF");
    put32le(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(size - 8, 0xfffffff0)));
    put_text(out, "WEBPVP8L");
    put32le(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(size - 20, 0xfffffff0)));
    put8(out, 0x2f);
    const std::uint32_t bits = (width - 1) | (height - 1) << 14;
    put32le(out, bits);
    return out;
}

// Bits packed from the least significant end, as a VP8L bitstream holds them.
class Vp8lBits {
public:
    void put(std::uint32_t value, unsigned count) {
        for (unsigned i = 0; i < count; ++i, ++used_) {
            if (used_ % 8 == 0) bytes_.push_back(0);
            bytes_.back() |= static_cast<std::uint8_t>(((value >> i) & 1) << (used_ % 8));
        }
    }
    // A Huffman code of the one symbol `symbol`, which then takes no bits.
    void put_one_symbol_code(std::uint8_t symbol) {
        put(1, 1), put(0, 1);  // a simple code of one symbol
        if (symbol < 2) {
            put(0, 1), put(symbol, 1);
        } else {
            put(1, 1), put(symbol, 8);
        }
    }
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
    std::uint64_t used_ = 0;
};

// A lossless 1 × 1 WebP, written by hand. With `group`, its entropy image (of
// one pixel) names that Huffman group, so that a decoder reads the codes of
// group + 1 groups, 2.5 bytes each, though the picture uses one; without, the
// same picture with one group, as encoders write it.
inline Bytes webp_lossless_1x1_group(std::optional<std::uint16_t> group) {
    Vp8lBits bits;
    bits.put(0x2f, 8);        // signature
    bits.put(0, 14), bits.put(0, 14), bits.put(0, 1), bits.put(0, 3);  // 1 × 1, no alpha, version 0
    bits.put(0, 1);           // no transforms
    bits.put(0, 1);           // no colour cache
    bits.put(group ? 1 : 0, 1);  // an entropy image
    std::uint32_t groups = 1;
    if (group) {
        bits.put(0, 3);  // blocks of 4 × 4: one pixel
        bits.put(0, 1);  // its own colour cache: none
        // Green and red give the group's low and high byte; blue, alpha and distance 0.
        bits.put_one_symbol_code(static_cast<std::uint8_t>(*group));
        bits.put_one_symbol_code(static_cast<std::uint8_t>(*group >> 8));
        for (int i = 0; i < 3; ++i) bits.put_one_symbol_code(0);
        groups = std::uint32_t{*group} + 1;
    }
    // Each group's five codes: every symbol 0, so the pixel takes no bits.
    for (std::uint32_t g = 0; g < groups; ++g) {
        for (int i = 0; i < 5; ++i) bits.put_one_symbol_code(0);
    }
    Bytes out;
    const std::uint32_t size = static_cast<std::uint32_t>(bits.bytes().size());
    put_text(out, "RIFF");
    put32le(out, 12 + size + (size & 1));
    put_text(out, "WEBPVP8L");
    put32le(out, size);
    out.insert(out.end(), bits.bytes().begin(), bits.bytes().end());
    if (size & 1) put8(out, 0);
    return out;
}

// A DXT5 DDS of width × height; its surface only when small.
inline Bytes dds_dxt5(std::uint32_t width, std::uint32_t height) {
    Bytes out = dds(width, height);
    std::copy_n("DXT5", 4, out.begin() + 84);
    out.resize(4 + 124);
    const std::uint64_t blocks = ((std::uint64_t{width} + 3) / 4) * ((std::uint64_t{height} + 3) / 4);
    if (blocks <= 4096) out.resize(out.size() + 16 * blocks, 0x55);
    return out;
}

// A 1 × 1 lossless WebP, encoded here.
inline Bytes webp_1x1() {
    const std::uint8_t pixel[3] = {0x80, 0x40, 0x20};
    std::uint8_t* encoded = nullptr;
    const std::size_t size = WebPEncodeLosslessRGB(pixel, 1, 1, 3, &encoded);
    Bytes out(encoded, encoded + size);
    WebPFree(encoded);
    return out;
}

inline CostFile around_hole(std::string name, const char* extension, Bytes head, std::uint64_t gap, Bytes tail,
                            std::optional<LoadErrorKind> refusal) {
    return {std::move(name), extension,
            [head = std::move(head), gap, tail = std::move(tail)](const std::string& path) {
                write_around_hole(path, head, gap, tail);
            },
            refusal};
}

inline Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Hostile files, each followed by its baseline (named "<name>-baseline").
inline std::vector<CostFile> all() {
    std::vector<CostFile> files;
    auto add = [&](CostFile file, const char* extension, const Bytes& baseline) {
        const std::string name = file.name;
        files.push_back(std::move(file));
        files.push_back(padded(name + "-baseline", extension, baseline, 0, std::nullopt));
    };
    auto pair = [&](const std::string& name, const char* extension, Bytes bytes, std::uint64_t size,
                    const Bytes& baseline, std::optional<LoadErrorKind> refusal) {
        add(padded(name, extension, std::move(bytes), size, refusal), extension, baseline);
    };
    constexpr auto decoding = LoadErrorKind::decoding;
    const Bytes gif_1x1 = gif_with_frame(1, 1, 1, 1, gif_zeros(1));
    // A 1 × 1 screen over a frame of 30000² and 65535²: the frame's pixels
    // past the screen are work for nothing.
    pair("gif-1x1-frame-30000", "gif", gif_with_frame(1, 1, 30000, 30000, gif_zeros(30000ull * 30000)), 0, gif_1x1,
         decoding);
    pair("gif-1x1-frame-65535", "gif", gif_with_frame(1, 1, 65535, 65535, gif_zeros(65535ull * 65535)), 0, gif_1x1,
         decoding);
    // A 1 × 1 frame whose one pixel comes after 40 million clear codes (15 MB).
    pair("gif-1x1-clears-15m", "gif", gif_with_frame(1, 1, 1, 1, gif_pixel_after_clears(40'000'000)), 0, gif_1x1,
         decoding);
    // A 1 × 1 picture behind a gibibyte comment or header line.
    const Bytes pnm_1x1 = pnm(1, 1);
    add(around_hole("pnm-comment-1g", "ppm", text_bytes("P6\n#"), gibibyte, text_bytes("\n1 1\n255\n\x80\x80\x80"),
                    decoding),
        "ppm", pnm_1x1);
    add(around_hole("pam-line-1g", "pam", text_bytes("P7\nWIDTH 1\n"), gibibyte,
                    text_bytes("\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n\x80\x80\x80"), decoding),
        "pam", pnm_1x1);
    add(around_hole("hdr-line-1g", "hdr", text_bytes("#?RADIANCE\n"), gibibyte,
                    text_bytes("\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n\x80\x40\x20\x81"), decoding),
        "hdr", hdr(1, 1));
    // A plain PGM whose one sample comes after a gibibyte comment.
    add(around_hole("pgm-plain-comment-1g", "pgm", text_bytes("P2\n1 1\n255\n#"), gibibyte, text_bytes("\n1\n"),
                    decoding),
        "pgm", text_bytes("P2\n1 1\n255\n1\n"));
    // 1 × 1 RLE8 whose runs of 255 go past the row's end: 10 MiB and 100 MiB.
    const Bytes rle_1x1 = bmp_rle8(1, 1);
    pair("bmp-rle8-1x1-runs-10m", "bmp", bmp_rle8(1, 5 << 20), 0, rle_1x1, decoding);
    pair("bmp-rle8-1x1-runs-100m", "bmp", bmp_rle8(1, 50 << 20), 0, rle_1x1, decoding);
    // A lossless header claiming 16384 × 10922 over a sparse 1.6 GB.
    pair("webp-vp8l-claim-1600m", "webp", webp_lossless_claim(16384, 10922, 1'600'000'000), 1'600'000'000,
         webp_1x1(), decoding);
    // A 1 × 1 lossless picture whose entropy image names Huffman group 65535:
    // 65,536 groups of codes to read, in 164 KB.
    pair("webp-vp8l-1x1-group-65535", "webp", webp_lossless_1x1_group(65535), 0, webp_lossless_1x1_group(std::nullopt),
         decoding);
    // A DXT5 surface 1 × 134,217,728 (exactly the budget, its side too long).
    pair("dds-dxt5-1x134m", "dds", dds_dxt5(1, 134'217'728), 4096, dds_dxt5(1, 1), LoadErrorKind::dimension_limit);
    return files;
}

}  // namespace trovix::cost_bombs::misc
