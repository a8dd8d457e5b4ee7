#pragma once
// PNG decoded the way the loader did through libspng alone: the oracle the
// PNG decoder is held to (the same pixels, the same kinds of failure) and
// the baseline its benchmarks measure against. Palette and tRNS expanded,
// 16-bit samples kept for the conversion's rounding.

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include <spng.h>

#include "picture/convert.h"
#include "picture/formats/formats.h"

namespace trovix::testing {

namespace libspng_png {

// How this decoder's messages begin.
inline constexpr FormatName png_format{"PNG"};

struct ContextDeleter {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// Feeds libspng from the Source as it asks, so that reading the header reads
// only the start of the file, and the rest streams through a small window
// instead of being held whole beside the pixels.
struct StreamState {
    Source* source;
    std::size_t offset = 0;
    std::optional<LoadError> error;  // a failure of the Source itself, reported as it is
};

inline int read_stream(spng_ctx*, void* user, void* destination, std::size_t length) {
    auto* state = static_cast<StreamState*>(user);
    auto bytes = state->source->range(state->offset, length);
    if (!bytes) {
        state->error = bytes.error();
        return SPNG_IO_ERROR;
    }
    if (bytes->size() < length) return SPNG_IO_EOF;
    std::memcpy(destination, bytes->data(), length);
    state->offset += length;
    return 0;
}

inline tl::unexpected<LoadError> png_failure(const StreamState& state, int code) {
    if (state.error) return tl::unexpected(*state.error);
    return png_format.damaged(spng_strerror(code));
}

struct Plan {
    SampleLayout layout;  // the image's own layout, for the budget
    SampleLayout output;  // what is decoded: rgba8 for every 8-bit image
    int format;           // libspng's output format for `output`
};

inline std::optional<Plan> plan_for(const spng_ihdr& ihdr, bool has_trns) {
    if (ihdr.bit_depth == 16) {
        // libspng's own 16-to-8 reduction truncates; keep the samples for the
        // conversion's rounding. Every 16-bit output of libspng but RAW is host-endian.
        switch (ihdr.color_type) {
        case SPNG_COLOR_TYPE_GRAYSCALE:
            if (has_trns) return Plan{SampleLayout::gray_alpha16, SampleLayout::gray_alpha16, SPNG_FMT_GA16};
            return Plan{SampleLayout::gray16, SampleLayout::gray16, SPNG_FMT_PNG};
        case SPNG_COLOR_TYPE_TRUECOLOR:
            if (has_trns) return Plan{SampleLayout::rgba16, SampleLayout::rgba16, SPNG_FMT_RGBA16};
            return Plan{SampleLayout::rgb16, SampleLayout::rgb16, SPNG_FMT_PNG};
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
            return Plan{SampleLayout::gray_alpha16, SampleLayout::gray_alpha16, SPNG_FMT_PNG};
        case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
            return Plan{SampleLayout::rgba16, SampleLayout::rgba16, SPNG_FMT_PNG};
        default: return std::nullopt;
        }
    }
    // Up to 8 bits, libspng's RGBA8 expansion gives the same bytes as the own
    // layout converted, so the image is decoded straight into the final buffer.
    SampleLayout own;
    switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: own = has_trns ? SampleLayout::gray_alpha8 : SampleLayout::gray8; break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
    case SPNG_COLOR_TYPE_INDEXED: own = has_trns ? SampleLayout::rgba8 : SampleLayout::rgb8; break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: own = SampleLayout::gray_alpha8; break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: own = SampleLayout::rgba8; break;
    default: return std::nullopt;
    }
    return Plan{own, SampleLayout::rgba8, SPNG_FMT_RGBA8};
}

// libspng's own expansion to RGBA works pixel by pixel and costs a tenth of
// the decode of an RGB photograph; widening each row as it comes, while it is
// in cache, costs next to nothing. Returns libspng's error code, 0 when done.
inline int decode_rgb_rows(spng_ctx* ctx, const spng_ihdr& ihdr, std::uint8_t* rgba) {
    const std::size_t width = ihdr.width;
    auto row = PixelBuffer::allocate(width * 3);
    if (!row) return SPNG_EMEM;
    if (int r = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE); r != 0) return r;
    int r = 0;
    do {
        spng_row_info info;
        if (r = spng_get_row_info(ctx, &info); r != 0) break;
        r = spng_decode_row(ctx, row->data(), row->size());
        // The last row comes with SPNG_EOI.
        if (r == 0 || r == SPNG_EOI) rgb8_to_rgba8(row->data(), rgba + std::size_t{info.row_num} * width * 4, width);
    } while (r == 0);
    return r == SPNG_EOI ? 0 : r;
}

// Expands `count` packed samples of `Depth` bits to RGBA through `colour`,
// writing every `step`-th pixel of `out` (8 apart in the first Adam7 pass, 1
// in a plain row).
template <int Depth>
inline void expand_packed(const std::uint8_t* packed, std::uint32_t count, const std::uint8_t (*colour)[4], std::uint8_t* out,
                   std::size_t step) {
    constexpr unsigned per_byte = 8 / Depth, mask = (1u << Depth) - 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned shift = 8 - Depth - (i % per_byte) * Depth;
        std::memcpy(out + std::size_t{i} * step * 4, colour[(packed[i / per_byte] >> shift) & mask], 4);
    }
}

// Gray of 1, 2 or 4 bits. libspng widens these to RGBA sample by sample, with
// a scaling and tRNS test per pixel, at three times the cost of the same
// picture at 8 bits (1-bit 8192 × 8192: 1.16 s of CPU against 0.37 s); here
// the packed scanlines (Adam7 passes as they come) go through a table of the
// 2, 4 or 16 possible pixels, in 0.12 s. Gray scales to 8 bits as
// v × 255 / (2^depth − 1); the tRNS gray, compared with the unscaled sample,
// is transparent. Returns libspng's error code, 0 when done.
inline int decode_packed_gray_rows(spng_ctx* ctx, const spng_ihdr& ihdr, const spng_trns* trns, std::uint8_t* rgba) {
    const int depth = ihdr.bit_depth;
    const unsigned levels = 1u << depth;
    std::uint8_t colour[16][4];
    for (unsigned v = 0; v < levels; ++v) {
        const auto gray = static_cast<std::uint8_t>(v * 255 / (levels - 1));
        const bool transparent = trns != nullptr && trns->gray == v;
        colour[v][0] = colour[v][1] = colour[v][2] = gray;
        colour[v][3] = transparent ? 0 : 255;
    }
    const std::size_t width = ihdr.width;
    auto row = PixelBuffer::allocate((width * depth + 7) / 8);
    if (!row) return SPNG_EMEM;
    if (int r = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE); r != 0) return r;
    // Where each Adam7 pass starts and how far apart its pixels lie.
    static constexpr std::uint32_t pass_x[7] = {0, 4, 0, 2, 0, 1, 0}, pass_dx[7] = {8, 8, 4, 4, 2, 2, 1};
    const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
    int r = 0;
    do {
        spng_row_info info;
        if (r = spng_get_row_info(ctx, &info); r != 0) break;
        r = spng_decode_scanline(ctx, row->data(), row->size());
        if (r != 0 && r != SPNG_EOI) break;  // the last scanline comes with SPNG_EOI
        const std::uint32_t x0 = interlaced ? pass_x[info.pass] : 0, dx = interlaced ? pass_dx[info.pass] : 1;
        if (x0 >= width) continue;  // libspng skips empty passes; guard anyway
        const auto count = static_cast<std::uint32_t>((width - x0 + dx - 1) / dx);
        std::uint8_t* out = rgba + (std::size_t{info.row_num} * width + x0) * 4;
        switch (depth) {
        case 1: expand_packed<1>(row->data(), count, colour, out, dx); break;
        case 2: expand_packed<2>(row->data(), count, colour, out, dx); break;
        default: expand_packed<4>(row->data(), count, colour, out, dx); break;
        }
    } while (r == 0);
    return r == SPNG_EOI ? 0 : r;
}

}  // namespace libspng_png

inline Result<DecodedImage> decode_png_libspng(Source& source, std::uint64_t budget = allocation_budget) {
    using namespace libspng_png;
    std::unique_ptr<spng_ctx, ContextDeleter> ctx(spng_ctx_new(0));
    if (!ctx) return png_format.error(LoadErrorKind::memory_limit, "out of memory");
    StreamState state{&source, 0, std::nullopt};
    spng_set_png_stream(ctx.get(), read_stream, &state);
    // Any chunk length PNG allows, but never more than the file holds:
    // libspng allocates a text chunk at its claimed length before reading it,
    // so a few bytes claiming a 1.5 GB chunk would cost that much. Ancillary
    // chunks that libspng keeps (text, profiles) are bounded in count and in
    // memory so that they cannot cost more than the pixels may. CRC checks
    // stay on: a damaged chunk fails.
    const std::uint64_t chunk_limit = std::min<std::uint64_t>(0x7fffffff, source.known_size().value_or(0x7fffffff));
    spng_set_chunk_limits(ctx.get(), static_cast<std::size_t>(chunk_limit), 256u << 20);
    spng_set_option(ctx.get(), SPNG_CHUNK_COUNT_LIMIT, 100000);

    spng_ihdr ihdr;
    if (int r = spng_get_ihdr(ctx.get(), &ihdr); r != 0) {
        // libspng refuses a header whose row size does not fit its arithmetic;
        // such a row alone is far beyond the budget.
        if (r == SPNG_EOVERFLOW) {
            return png_format.error(LoadErrorKind::memory_limit, "image exceeds the memory budget");
        }
        return png_failure(state, r);
    }
    spng_trns trns;
    int trns_result = spng_get_trns(ctx.get(), &trns);
    if (trns_result != 0 && trns_result != SPNG_ECHUNKAVAIL) return png_failure(state, trns_result);

    auto plan = plan_for(ihdr, trns_result == 0);
    if (!plan) return png_format.damaged("bad colour type");
    if (auto within = png_format.check_budget(ihdr.width, ihdr.height, plan->layout, budget); !within) {
        return tl::unexpected(within.error());
    }

    std::size_t size = image_bytes(ihdr.width, ihdr.height, plan->output);
    std::size_t expected = 0;
    if (int r = spng_decoded_image_size(ctx.get(), plan->format, &expected); r != 0) return png_failure(state, r);
    if (expected != size) return png_format.damaged("unexpected decoded size");
    auto pixels = PixelBuffer::allocate(size);
    if (!pixels) return tl::unexpected(pixels.error());
    if (ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR && plan->layout == SampleLayout::rgb8 && ihdr.bit_depth == 8 &&
        ihdr.interlace_method == SPNG_INTERLACE_NONE) {
        if (auto decoded = decode_rgb_rows(ctx.get(), ihdr, pixels->data()); decoded != 0) {
            return png_failure(state, decoded);
        }
    } else if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE && ihdr.bit_depth < 8) {
        // Interlaced files too: the passes' scanlines are as packed as plain rows.
        if (auto decoded = decode_packed_gray_rows(ctx.get(), ihdr, trns_result == 0 ? &trns : nullptr, pixels->data());
            decoded != 0) {
            return png_failure(state, decoded);
        }
    } else if (int r = spng_decode_image(ctx.get(), pixels->data(), size, plan->format, SPNG_DECODE_TRNS); r != 0) {
        return png_failure(state, r);
    }
    // Reading on to IEND checks the CRC of the last IDAT chunk, which libspng
    // does not look at once the image data has ended, and makes a file cut
    // short after its pixels fail like any other cut-short file.
    if (int r = spng_decode_chunks(ctx.get()); r != 0) return png_failure(state, r);
    // libspng takes a file that ends inside the IEND chunk as complete; such
    // a file is cut short like any other.
    static constexpr std::uint8_t iend_chunk[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    static_assert(sizeof iend_chunk <= Source::range_look_back);
    if (state.offset < sizeof iend_chunk) return png_format.damaged("file cut short");
    auto read = source.range(state.offset - sizeof iend_chunk, sizeof iend_chunk);
    if (!read) return tl::unexpected(read.error());
    if (read->size() < sizeof iend_chunk || std::memcmp(read->data(), iend_chunk, sizeof iend_chunk) != 0) {
        return png_format.damaged("file cut short");
    }
    const bool opaque = plan->layout == SampleLayout::gray8 || plan->layout == SampleLayout::rgb8;
    return DecodedImage{ihdr.width, ihdr.height, plan->output, std::move(*pixels), opaque};
}

}  // namespace trovix::testing
