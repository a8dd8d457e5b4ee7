// PNG: the chunk list walked here, the image data inflated whole by
// libdeflate into the picture's own buffer where it fits, else streamed
// through zlib (png_stream.cpp); rows reconstructed (png_unfilter.cpp) and
// written as RGBA (png_rows.cpp). The first image only: an animated PNG shows
// its default image, since the animation chunks are ancillary and skipped.
//
// Ancillary chunks (text, profiles, animation, anything else) say nothing the
// picture needs: they are skipped by their length, never read, held or
// inflated, so neither their size nor their count costs more than a seek.
// Their CRCs go unchecked for the same reason; the critical chunks' are
// checked.

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "picture/formats/formats.h"
#include "picture/formats/png/png_chunks.h"
#include "picture/formats/png/png_rows.h"
#include "picture/formats/png/png_unfilter.h"

namespace trovix {

const FormatName png_format{"PNG"};

namespace {

bool valid_depth(std::uint8_t colour_type, std::uint8_t depth) {
    switch (colour_type) {
    case png_gray: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case png_indexed: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case png_rgb:
    case png_gray_alpha:
    case png_rgba: return depth == 8 || depth == 16;
    default: return false;
    }
}

Result<PngPixels> read_ihdr(Source& source) {
    static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::uint8_t start[8];
    auto read = source.read_at(0, start);
    if (!read) return tl::unexpected(read.error());
    if (*read < sizeof start || std::memcmp(start, signature, sizeof start) != 0) return png_format.damaged("not a PNG");
    auto chunk = read_png_chunk(source, 8);
    if (!chunk) return tl::unexpected(chunk.error());
    if (!chunk->is("IHDR") || chunk->length != 13) return png_format.damaged("bad IHDR chunk");
    auto data = read_small_png_chunk(source, *chunk);
    if (!data) return tl::unexpected(data.error());
    const std::uint8_t* d = data->bytes.data();
    PngPixels pixels;
    pixels.width = be32(d);
    pixels.height = be32(d + 4);
    pixels.depth = d[8];
    pixels.colour_type = d[9];
    pixels.interlaced = d[12] == 1;
    if (pixels.width == 0 || pixels.height == 0 || pixels.width > png_longest_chunk || pixels.height > png_longest_chunk ||
        !valid_depth(pixels.colour_type, pixels.depth) || d[10] != 0 || d[11] != 0 || d[12] > 1) {
        return png_format.damaged("bad IHDR chunk");
    }
    return pixels;
}

bool valid_palette_length(std::uint32_t length) { return length % 3 == 0 && length != 0 && length <= 256 * 3; }

Result<void> read_palette(const PngSmallChunk& plte, PngPixels& pixels) {
    const unsigned entries = plte.length / 3;
    if (!valid_palette_length(plte.length) || entries > (1u << pixels.depth)) return png_format.damaged("bad PLTE chunk");
    for (unsigned i = 0; i < 256; ++i) {
        if (i < entries) std::memcpy(pixels.colours[i], plte.bytes.data() + i * 3, 3);
        pixels.colours[i][3] = 255;
    }
    pixels.palette_entries = entries;
    return {};
}

// Whether a tRNS chunk of `length` bytes fits the picture, read after any
// palette. One that does not is a writer's slip that leaves the picture
// whole: it is passed over, as libpng does with a warning.
bool fitting_transparency(const PngPixels& pixels, std::uint32_t length) {
    switch (pixels.colour_type) {
    case png_gray: return length == 2;
    case png_rgb: return length == 6;
    case png_indexed: return length != 0 && length <= pixels.palette_entries;
    default: return false;
    }
}

void read_transparency(const PngSmallChunk& trns, PngPixels& pixels) {
    const std::uint8_t* d = trns.bytes.data();
    switch (pixels.colour_type) {
    case png_gray: pixels.trns[0] = be16(d); break;
    case png_rgb:
        for (int i = 0; i < 3; ++i) pixels.trns[i] = be16(d + 2 * i);
        break;
    default:
        for (unsigned i = 0; i < trns.length; ++i) pixels.colours[i][3] = d[i];
        break;
    }
    pixels.has_trns = true;
}

// The chunks from IHDR to the first IDAT: the palette and transparency read,
// everything else skipped. Returns the first IDAT chunk. Each chunk costs a
// step and holds at least its 12 bytes, so the walk is bounded by the file.
//
// Only a palette picture needs its PLTE, so only there is a bad one fatal;
// in an RGB picture it is a suggestion for few-colour displays, passed over
// whether or not it is sound. A tRNS that does not fit, comes a second time
// or has a bad CRC is passed over too: the picture shows as without it.
Result<PngChunk> read_to_image_data(Source& source, PngChunkWalker& walker, PngPixels& pixels) {
    bool seen_plte = false, seen_trns = false;
    for (std::uint64_t offset = 8 + 25;;) {
        auto chunk = walker.at(offset, false);
        if (!chunk) return chunk;
        if (chunk->is("IDAT")) {
            if (pixels.colour_type == png_indexed && !seen_plte) return png_format.damaged("no PLTE chunk");
            return chunk;
        }
        offset = chunk->next();
        const bool plte = chunk->is("PLTE"), trns = chunk->is("tRNS");
        if (!plte && !trns) {
            if (chunk->critical()) return png_format.damaged("unexpected critical chunk before the image data");
            continue;
        }
        if (plte && (seen_plte || seen_trns || pixels.colour_type == png_gray ||
                     pixels.colour_type == png_gray_alpha)) {
            return png_format.damaged("unexpected PLTE chunk");
        }
        if (plte && pixels.colour_type != png_indexed) {
            if (valid_palette_length(chunk->length)) {
                auto data = read_small_png_chunk(source, *chunk);
                if (!data) return tl::unexpected(data.error());
            }
            seen_plte = true;
            continue;
        }
        if (trns) {
            const bool fits = !seen_trns && fitting_transparency(pixels, chunk->length);
            seen_trns = true;
            if (!fits) continue;
            auto data = read_small_png_chunk(source, *chunk);
            if (data) {
                read_transparency(*data, pixels);
            } else if (data.error().kind != LoadErrorKind::decoding) {
                // A damaged tRNS is passed over like a misfit one (a file cut
                // in it fails at the next chunk); a failed read is no fault
                // of the file's.
                return tl::unexpected(data.error());
            }
            continue;
        }
        auto data = read_small_png_chunk(source, *chunk);
        if (!data) return tl::unexpected(data.error());
        if (auto read = read_palette(*data, pixels); !read) return tl::unexpected(read.error());
        seen_plte = true;
    }
}

// What the walk from the first image data chunk to IEND may take.
struct RunLimits {
    // Image data the decode reads anyway: its chunk headers are read through
    // a window up to this many bytes of it.
    std::uint64_t read_ahead;
    // Image data past this many bytes is refused unread.
    std::uint64_t most_data;
};

// The IDAT run from its first chunk, and the chunks after it up to IEND,
// whose order is checked. Only headers are read, and the image data around
// them up to `read_ahead` bytes of it. As before the image data, a chunk is a
// step and at least 12 bytes of the file: an animation's thousands of frame
// chunks, or image data cut a byte a chunk, walk like the file's size.
Result<PngIdatRun> read_to_end(Source& source, PngChunkWalker& walker, const PngChunk& first, RunLimits limits) {
    PngIdatRun run{first.offset, 0, first.offset};
    std::uint64_t offset = first.offset;
    bool in_run = true;
    for (;;) {
        auto chunk = walker.at(offset, in_run && run.data_bytes <= limits.read_ahead);
        if (!chunk) return tl::unexpected(chunk.error());
        if (chunk->is("IEND")) {
            if (chunk->length != 0) return png_format.damaged("bad IEND chunk");
            auto end = read_small_png_chunk(source, *chunk);
            if (!end) return tl::unexpected(end.error());
            return run;
        }
        if (chunk->is("IDAT")) {
            if (!in_run) return png_format.damaged("IDAT chunks apart");
            run.data_bytes += chunk->length;
            if (run.data_bytes > limits.most_data) return png_format.damaged("far more image data than the picture needs");
            run.end = chunk->next();
        } else {
            in_run = false;
            if (chunk->critical()) return png_format.damaged("unexpected critical chunk after the image data");
        }
        offset = chunk->next();
    }
}

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Reads the IDAT run's data, CRCs checked, into `into`, which has room for
// its bytes and twelve more. A large chunk is read straight into place with
// its CRC and the next chunk's header, which the next chunk's data then
// overwrites; small ones (a few bytes each from some encoders) are copied out
// of the walker's window, so that neither costs a read a chunk.
Result<void> read_image_data(Source& source, PngChunkWalker& walker, const PngIdatRun& run, std::uint8_t* into) {
    constexpr std::uint32_t small_chunk = PngChunkWalker::window_bytes / 4;
    std::uint64_t held = 0;
    walker.forget();
    auto chunk = walker.at(run.first_chunk, true);
    if (!chunk) return tl::unexpected(chunk.error());
    while (chunk->offset < run.end && chunk->is("IDAT")) {
        // The file may change between two reads of it.
        if (chunk->length > run.data_bytes - held) return png_format.damaged("file changed while read");
        std::uint8_t* data = into + held;
        const std::uint8_t* crc;
        if (chunk->length < small_chunk) {
            auto bytes = walker.bytes(chunk->offset + 8, std::size_t{chunk->length} + 4, true);
            if (!bytes) return tl::unexpected(bytes.error());
            std::memcpy(data, *bytes, chunk->length);
            crc = *bytes + chunk->length;
        } else {
            const std::size_t wanted = std::size_t{chunk->length} + 12;
            auto read = source.read_at(chunk->offset + 8, std::span(data, wanted));
            if (!read) return tl::unexpected(read.error());
            if (*read < wanted) return png_format.damaged("file cut short");
            crc = data + chunk->length;
        }
        if (png_chunk_crc("IDAT", data, chunk->length) != be32(crc)) return png_format.damaged("CRC mismatch");
        held += chunk->length;
        chunk = chunk->length < small_chunk ? walker.at(chunk->next(), true)
                                            : parse_png_chunk(chunk->next(), data + chunk->length + 4);
        if (!chunk) return tl::unexpected(chunk.error());
    }
    if (held != run.data_bytes) return png_format.damaged("file changed while read");
    return {};
}

// Undoes the filters of `height` rows lying from `filtered` on and writes
// them as RGBA from `rgba` on. The picture's rows may overwrite filtered rows
// already read, never one still to come.
Result<void> rows_to_rgba(const PngPixels& pixels, const std::uint8_t* filtered, std::uint8_t* rgba) {
    const std::size_t bytes = pixels.row_bytes(pixels.width), stride = bytes + 1;
    auto rows = PixelBuffer::allocate_zeroed(2 * bytes);
    if (!rows) return tl::unexpected(rows.error());
    std::uint8_t *above = rows->data(), *current = rows->data() + bytes;
    for (std::uint32_t y = 0; y < pixels.height; ++y) {
        const std::uint8_t* row = filtered + std::size_t{y} * stride;
        if (row[0] > 4) return png_format.damaged("bad filter type");
        png_unfilter(static_cast<PngFilter>(row[0]), row + 1, above, current, bytes, pixels.pixel_bytes());
        png_row_to_rgba(pixels, current, pixels.width, rgba + std::size_t{y} * pixels.width * 4, 1);
        std::swap(above, current);
    }
    return {};
}

// The image data inflated in one call into the tail of the picture's buffer,
// the compressed bytes before it where they fit, rows written forward.
// Nothing when the stream holds more than the rows, which the streaming path
// then decodes, as libpng does, reading the rows and no further.
Result<bool> decode_whole(Source& source, PngChunkWalker& walker, const PngPixels& pixels, const PngIdatRun& run,
                          PixelBuffer& buffer, std::size_t filtered_bytes) {
    // libdeflate writes exactly the filtered rows and the rows are written
    // over them as RGBA: both by the header's size, which must be the
    // buffer's.
    if (filtered_bytes > buffer.size() || std::size_t{pixels.width} * pixels.height * 4 > buffer.size() ||
        filtered_bytes != std::size_t{pixels.height} * (pixels.row_bytes(pixels.width) + 1)) {
        return png_format.damaged("picture larger than its buffer");
    }
    const std::size_t start = buffer.size() - filtered_bytes;
    const std::size_t compressed_room = static_cast<std::size_t>(run.data_bytes) + 12;
    PixelBuffer beside;
    std::uint8_t* compressed = buffer.data();
    if (compressed_room > start) {
        auto held = PixelBuffer::allocate(compressed_room);
        if (!held) return tl::unexpected(held.error());
        beside = std::move(*held);
        compressed = beside.data();
    }
    if (auto read = read_image_data(source, walker, run, compressed); !read) return tl::unexpected(read.error());
    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(libdeflate_alloc_decompressor());
    if (!decompressor) return png_format.error(LoadErrorKind::memory_limit, "out of memory");
    const auto result = libdeflate_zlib_decompress(decompressor.get(), compressed, run.data_bytes,
                                                   buffer.data() + start, filtered_bytes, nullptr);
    // A stream that is damaged or ends before its rows would fail the same
    // way through zlib, after inflating it all again: refused here.
    if (result == LIBDEFLATE_BAD_DATA) return png_format.damaged("bad image data");
    if (result == LIBDEFLATE_SHORT_OUTPUT) return png_format.damaged("image data too short");
    if (result != LIBDEFLATE_SUCCESS) return false;
    beside = PixelBuffer();
    if (auto rows = rows_to_rgba(pixels, buffer.data() + start, buffer.data()); !rows) {
        return tl::unexpected(rows.error());
    }
    return true;
}

SampleLayout own_layout(const PngPixels& pixels) {
    const bool wide = pixels.depth == 16;
    switch (pixels.colour_type) {
    case png_gray:
        if (pixels.has_trns) return wide ? SampleLayout::gray_alpha16 : SampleLayout::gray_alpha8;
        return wide ? SampleLayout::gray16 : SampleLayout::gray8;
    case png_gray_alpha: return wide ? SampleLayout::gray_alpha16 : SampleLayout::gray_alpha8;
    case png_indexed: return pixels.has_trns ? SampleLayout::rgba8 : SampleLayout::rgb8;
    case png_rgb:
        if (pixels.has_trns) return wide ? SampleLayout::rgba16 : SampleLayout::rgba8;
        return wide ? SampleLayout::rgb16 : SampleLayout::rgb8;
    default: return wide ? SampleLayout::rgba16 : SampleLayout::rgba8;
    }
}

}  // namespace

Result<DecodedImage> decode_png(Source& source, std::uint64_t budget) {
    auto pixels = read_ihdr(source);
    if (!pixels) return tl::unexpected(pixels.error());
    auto walker = PngChunkWalker::make(source);
    if (!walker) return tl::unexpected(walker.error());
    auto first_idat = read_to_image_data(source, *walker, *pixels);
    if (!first_idat) return tl::unexpected(first_idat.error());
    const SampleLayout layout = own_layout(*pixels);
    if (auto within = png_format.check_budget(pixels->width, pixels->height, layout, budget); !within) {
        return tl::unexpected(within.error());
    }
    if (pixels->colour_type == png_gray && pixels->depth <= 8) pixels->make_gray_colours();
    const std::size_t picture_bytes = std::size_t{pixels->width} * pixels->height * 4;
    const std::size_t filtered_bytes = std::size_t{pixels->height} * (pixels->row_bytes(pixels->width) + 1);
    // Within the budget, so these stay far from overflowing.
    const std::uint64_t longest_whole_stream = filtered_bytes + filtered_bytes / 64 + 4096;
    // A stream no longer than its rows stored, and one cut into tiny blocks
    // or padded within twice that, is image data a real encoder writes.
    const RunLimits limits{longest_whole_stream, 2 * longest_whole_stream + (1 << 20)};
    auto run = read_to_end(source, *walker, *first_idat, limits);
    if (!run) return tl::unexpected(run.error());

    // Whole in one call: plain rows whose filtered form fits the picture's
    // buffer, or passes it by no more than the filter bytes (RGBA and gray
    // with alpha at 8 bits, gray with alpha at 16): every layout but RGB and
    // RGBA at 16 bits. And a stream no longer than those rows stored
    // uncompressed (5 bytes a 64 KiB block, 6 for zlib's wrapper) with room
    // for encoders that cut blocks finely. Anything else, a stream padded
    // with empty blocks for one, streams in bounded memory.
    const bool whole = !pixels->interlaced && filtered_bytes <= picture_bytes + pixels->height &&
                       run->data_bytes <= longest_whole_stream;
    auto buffer = PixelBuffer::allocate(whole ? std::max(picture_bytes, filtered_bytes) : picture_bytes);
    if (!buffer) return tl::unexpected(buffer.error());
    bool done = false;
    if (whole) {
        auto decoded = decode_whole(source, *walker, *pixels, *run, *buffer, filtered_bytes);
        if (!decoded) return tl::unexpected(decoded.error());
        done = *decoded;
    }
    if (!done) {
        if (auto streamed = png_decode_streaming(source, *pixels, *run, buffer->bytes()); !streamed) {
            return tl::unexpected(streamed.error());
        }
    }
    buffer->shorten(picture_bytes);
    const bool opaque = layout == SampleLayout::gray8 || layout == SampleLayout::rgb8 ||
                        layout == SampleLayout::gray16 || layout == SampleLayout::rgb16;
    return DecodedImage{pixels->width, pixels->height, SampleLayout::rgba8, std::move(*buffer), opaque};
}

}  // namespace trovix
