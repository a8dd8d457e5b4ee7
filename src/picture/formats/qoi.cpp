// QOI: a 14-byte header, then chunks that each give one pixel or a run of
// the previous one (a literal, a small difference, a luma difference, a hit
// in a 64-entry index of recent colours), then an 8-byte end marker.
//
// Decoded here chunk by chunk from a window on the file, straight into the
// picture's RGBA rows, with the reference decoder's results: the index starts
// all zero and the previous pixel opaque black; every chunk, runs and index
// hits included, stores the pixel it leaves in the index; a three-channel
// file's alpha changes still count in the index, but its picture is opaque.
// A file whose chunks stop short of the last pixel or of room for the end
// marker is damaged (the reference decoder would repeat the last pixel).

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "picture/formats/byte_reader.h"
#include "picture/formats/formats.h"
#include "picture/formats/read_window.h"

namespace trovix {

// How this decoder's messages begin.
constexpr FormatName qoi_format{"QOI"};

namespace {

constexpr std::size_t header_size = 14;
constexpr std::size_t end_marker_size = 8;
constexpr std::uint32_t qoi_magic = 0x716f6966;  // "qoif"
// The longest chunk, an RGBA literal: bytes in view this many from a
// chunk's start hold the chunk whole.
constexpr std::size_t longest_chunk = 5;
// A run chunk covers at most this many pixels in one byte.
constexpr std::uint64_t longest_run = 62;

constexpr std::uint8_t op_rgb = 0xfe, op_rgba = 0xff;
constexpr std::uint8_t op_index = 0x00, op_diff = 0x40, op_luma = 0x80, op_run = 0xc0;

struct Pixel {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

unsigned hash(const Pixel& p) { return (p.r * 3u + p.g * 5u + p.b * 7u + p.a * 11u) % 64u; }

}  // namespace

Result<DecodedImage> decode_qoi(Source& source, std::uint64_t budget) {
    auto header = source.prefix(header_size);
    if (!header) return tl::unexpected(header.error());
    if (header->size() < header_size) return qoi_format.damaged("file too short for a header");
    const std::uint8_t* h = header->data();
    if (be32(h) != qoi_magic) return qoi_format.damaged("bad magic");
    const std::uint32_t width = be32(h + 4);
    const std::uint32_t height = be32(h + 8);
    const std::uint8_t channels = h[12];
    const std::uint8_t colorspace = h[13];
    if (channels != 3 && channels != 4) return qoi_format.damaged("bad channel count");
    if (colorspace > 1) return qoi_format.damaged("bad colour space");
    // The budget is tested on the file's own layout, RGB or RGBA; the picture
    // takes RGBA straight away.
    const SampleLayout layout = channels == 4 ? SampleLayout::rgba8 : SampleLayout::rgb8;
    if (auto within = qoi_format.check_budget(width, height, layout, budget); !within) {
        return tl::unexpected(within.error());
    }
    // The reference decoder takes no empty image. Its limit of 400 million
    // pixels lies beyond any picture the dimension limit lets through.
    if (width == 0 || height == 0) return qoi_format.damaged("empty image");
    const std::size_t pixels = std::size_t{width} * height;

    // A file too short for its pixels even in runs is refused before their
    // memory is taken; one that shrinks later fails where its chunks run out.
    const std::uint64_t least = header_size + (pixels + longest_run - 1) / longest_run + end_marker_size;
    if (source.known_size().value_or(0) < least) return qoi_format.damaged("data cut short");

    auto samples = PixelBuffer::allocate(pixels * 4);
    if (!samples) return tl::unexpected(samples.error());
    std::uint8_t* out = samples->data();

    Pixel index[64] = {};
    for (Pixel& entry : index) entry.a = 0;
    Pixel px;
    // A three-channel picture is opaque whatever alpha its chunks carry.
    const std::uint8_t alpha_mask = channels == 3 ? 255 : 0;
    std::size_t done = 0;
    ReadWindow window(source, qoi_format, "data cut short", header_size);
    while (done < pixels) {
        auto bytes = window.look(longest_chunk);
        if (!bytes) return tl::unexpected(bytes.error());
        const std::uint8_t* in = bytes->data();
        const std::size_t size = bytes->size();
        // Chunks are walked while the bytes in view hold a whole one, and to
        // the end once the view reaches the file's end.
        const bool last = window.reaches_end();
        std::size_t p = 0;
        while (done < pixels && (last || size - p >= longest_chunk)) {
            if (p >= size) return qoi_format.damaged("data cut short");
            const std::uint8_t op = in[p];
            std::size_t count = 1;
            if (op == op_rgb) {
                if (size - p < 4) return qoi_format.damaged("data cut short");
                px.r = in[p + 1], px.g = in[p + 2], px.b = in[p + 3];
                p += 4;
            } else if (op == op_rgba) {
                if (size - p < 5) return qoi_format.damaged("data cut short");
                px.r = in[p + 1], px.g = in[p + 2], px.b = in[p + 3], px.a = in[p + 4];
                p += 5;
            } else if ((op & 0xc0) == op_index) {
                px = index[op];
                p += 1;
            } else if ((op & 0xc0) == op_diff) {
                px.r = static_cast<std::uint8_t>(px.r + ((op >> 4) & 3) - 2);
                px.g = static_cast<std::uint8_t>(px.g + ((op >> 2) & 3) - 2);
                px.b = static_cast<std::uint8_t>(px.b + (op & 3) - 2);
                p += 1;
            } else if ((op & 0xc0) == op_luma) {
                if (size - p < 2) return qoi_format.damaged("data cut short");
                const std::uint8_t second = in[p + 1];
                const int green = (op & 0x3f) - 32;
                px.r = static_cast<std::uint8_t>(px.r + green - 8 + ((second >> 4) & 0x0f));
                px.g = static_cast<std::uint8_t>(px.g + green);
                px.b = static_cast<std::uint8_t>(px.b + green - 8 + (second & 0x0f));
                p += 2;
            } else {
                // A run past the last pixel ends with the picture.
                count = std::min<std::size_t>((op & 0x3f) + 1u, pixels - done);
                p += 1;
            }
            index[hash(px)] = px;
            const std::uint8_t rgba[4] = {px.r, px.g, px.b, static_cast<std::uint8_t>(px.a | alpha_mask)};
            std::uint8_t* o = out + done * 4;
            for (std::size_t k = 0; k < count; ++k) std::memcpy(o + k * 4, rgba, 4);
            done += count;
        }
        window.advance(p);
    }
    // The end marker's bytes are not compared, as the reference decoder does not.
    if (auto marker = window.require(end_marker_size); !marker) return tl::unexpected(marker.error());
    return DecodedImage{width, height, SampleLayout::rgba8, std::move(*samples), channels == 3};
}

}  // namespace trovix
