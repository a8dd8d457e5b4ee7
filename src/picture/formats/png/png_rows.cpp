// Reconstructed PNG rows to straight 8-bit RGBA: palette and tRNS applied,
// gray scaled to 8 bits, 16-bit samples rounded as (v + 128) / 257 with tRNS
// compared before the rounding, as the file states it.

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "picture/convert.h"
#include "picture/formats/png/png_rows.h"

namespace trovix {

// Palette indices and gray both count as one sample per pixel. `pixel_bytes` and `row_bytes`
// multiply the result by the depth: RGB at 16 bits is 3 × 16 = 48 bits, so 6 bytes to a pixel.
unsigned PngPixels::channels() const {
    switch (colour_type) {
    case png_rgb: return 3;
    case png_gray_alpha: return 2;
    case png_rgba: return 4;
    default: return 1;
    }
}

// Needs `depth`, `has_trns` and `trns` set beforehand. The depth must be 1 to 8: at 0 the scaling
// divides by zero, and above 8 the loop runs past the table's 256 entries.
void PngPixels::make_gray_colours() {
    const unsigned levels = 1u << depth;
    for (unsigned v = 0; v < levels; ++v) {
        // The division is exact at depths 1, 2, 4 and 8, as 1, 3, 15 and 255 all divide 255. Depth
        // 2 gives 0, 85, 170 and 255.
        const auto gray = static_cast<std::uint8_t>(v * 255 / (levels - 1));
        colours[v][0] = colours[v][1] = colours[v][2] = gray;
        // tRNS is compared with the value as stored, before scaling: at depth 2 a `trns[0]` of 1
        // makes the gray 85 transparent. A tRNS beyond the depth's range matches no value.
        colours[v][3] = has_trns && trns[0] == v ? 0 : 255;
    }
}

namespace {

// Gray and palette values through the colour table; packed ones from the
// high bits of each byte down.
template <int Depth>
void values_to_rgba(const PngPixels& pixels, const std::uint8_t* row, std::uint32_t count, std::uint8_t* out,
                        std::size_t step) {
    for (std::uint32_t i = 0; i < count; ++i) {
        unsigned v;
        if constexpr (Depth == 8) {
            v = row[i];
        } else {
            constexpr unsigned per_byte = 8 / Depth, mask = (1u << Depth) - 1;
            // At depth 2, pixel 5 is the second in byte 1: the shift is 8 − 2 − 1 × 2 = 4, which
            // brings bits 5 and 4 down to the mask.
            v = (row[i / per_byte] >> (8 - Depth - (i % per_byte) * Depth)) & mask;
        }
        // `step` counts output pixels; those in between are left untouched, for Adam7's other
        // passes to fill.
        std::memcpy(out + std::size_t{i} * step * 4, pixels.colours[v], 4);
    }
}

template <unsigned Channels>
void samples8_to_rgba(const PngPixels& pixels, const std::uint8_t* row, std::uint32_t count, std::uint8_t* out,
                      std::size_t step) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* s = row + std::size_t{i} * Channels;
        std::uint8_t* o = out + std::size_t{i} * step * 4;
        if constexpr (Channels <= 2) {
            o[0] = o[1] = o[2] = s[0];
            o[3] = Channels == 2 ? s[1] : 255;
        } else {
            o[0] = s[0];
            o[1] = s[1];
            o[2] = s[2];
            if constexpr (Channels == 4) {
                o[3] = s[3];
            } else {
                // One colour is transparent, so all three samples must match. `trns` holds 16
                // bits, and a value over 255 there matches no 8-bit sample.
                o[3] = pixels.has_trns && s[0] == pixels.trns[0] && s[1] == pixels.trns[1] && s[2] == pixels.trns[2]
                           ? 0
                           : 255;
            }
        }
    }
}

template <unsigned Channels>
void samples16_to_rgba(const PngPixels& pixels, const std::uint8_t* row, std::uint32_t count, std::uint8_t* out,
                       std::size_t step) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* s = row + std::size_t{i} * Channels * 2;
        std::uint8_t* o = out + std::size_t{i} * step * 4;
        // The full 16 bits are kept for the tRNS comparison: 4660 and 4661 both round to 18, yet
        // at most one of them is the transparent value.
        const std::uint16_t first = be16(s);
        if constexpr (Channels <= 2) {
            o[0] = o[1] = o[2] = sample16_to_8(first);
            if constexpr (Channels == 2) o[3] = sample16_to_8(be16(s + 2));
            else o[3] = pixels.has_trns && first == pixels.trns[0] ? 0 : 255;
        } else {
            const std::uint16_t green = be16(s + 2), blue = be16(s + 4);
            o[0] = sample16_to_8(first);
            o[1] = sample16_to_8(green);
            o[2] = sample16_to_8(blue);
            if constexpr (Channels == 4) {
                o[3] = sample16_to_8(be16(s + 6));
            } else {
                o[3] = pixels.has_trns && first == pixels.trns[0] && green == pixels.trns[1] && blue == pixels.trns[2]
                           ? 0
                           : 255;
            }
        }
    }
}

// Opaque 8-bit gray, the common gray picture: sixteen pixels at a time.
void gray8_to_rgba(const std::uint8_t* row, std::uint32_t count, std::uint8_t* out) {
    // Shared by both loops: the scalar one takes up where the vector one stops, or does the whole
    // row without SSE2.
    std::uint32_t i = 0;
#if defined(__SSE2__)
    // x86 is little-endian, so a pixel's top byte is its alpha. The OR turns the fourth copy of
    // the gray into 255 and leaves the other three alone.
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    for (; i + 16 <= count; i += 16) {
        // An unaligned load, as the streaming decoder passes rows that start one byte past their
        // filter type.
        const __m128i gray = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        // Interleaving the register with itself doubles each byte (g0 g0 g1 g1 …); doing it again
        // below in 16-bit units makes four copies, one pixel. `low` yields pixels 0 to 7, `high` 8
        // to 15.
        const __m128i low = _mm_unpacklo_epi8(gray, gray), high = _mm_unpackhi_epi8(gray, gray);
        __m128i* o = reinterpret_cast<__m128i*>(out + std::size_t{i} * 4);
        _mm_storeu_si128(o, _mm_or_si128(_mm_unpacklo_epi16(low, low), alpha));
        _mm_storeu_si128(o + 1, _mm_or_si128(_mm_unpackhi_epi16(low, low), alpha));
        _mm_storeu_si128(o + 2, _mm_or_si128(_mm_unpacklo_epi16(high, high), alpha));
        _mm_storeu_si128(o + 3, _mm_or_si128(_mm_unpackhi_epi16(high, high), alpha));
    }
#endif
    for (; i < count; ++i) {
        std::uint8_t* o = out + std::size_t{i} * 4;
        o[0] = o[1] = o[2] = row[i];
        o[3] = 255;
    }
}

// 8-bit values of a plain row through the colour table.
void table_to_rgba(const PngPixels& pixels, const std::uint8_t* row, std::uint32_t count, std::uint8_t* out) {
    // A byte cannot index past the table's 256 entries, so no check is needed.
    for (std::uint32_t i = 0; i < count; ++i) std::memcpy(out + std::size_t{i} * 4, pixels.colours[row[i]], 4);
}

}  // namespace

// Picks the cheapest loop that gives the right pixels. `colours` must be filled beforehand for
// palette rows and for gray up to 8 bits; only opaque 8-bit gray at step 1 goes without it.
void png_row_to_rgba(const PngPixels& pixels, const std::uint8_t* row, std::uint32_t count, std::uint8_t* out,
                     std::size_t step) {
    if (pixels.depth == 8 && step == 1 && (pixels.colour_type == png_gray || pixels.colour_type == png_indexed)) {
        // Gray with tRNS takes the table because its alpha is worked out there; `gray8_to_rgba`
        // writes 255 throughout.
        if (pixels.colour_type == png_indexed || pixels.has_trns) {
            table_to_rgba(pixels, row, count, out);
        } else {
            gray8_to_rgba(row, count, out);
        }
        return;
    }
    if ((pixels.colour_type == png_gray && pixels.depth <= 8) || pixels.colour_type == png_indexed) {
        switch (pixels.depth) {
        case 1: values_to_rgba<1>(pixels, row, count, out, step); break;
        case 2: values_to_rgba<2>(pixels, row, count, out, step); break;
        case 4: values_to_rgba<4>(pixels, row, count, out, step); break;
        // Depth 8 arrives here only with a step above 1, from Adam7's earlier passes; plain rows
        // have returned above.
        default: values_to_rgba<8>(pixels, row, count, out, step); break;
        }
        return;
    }
    const bool wide = pixels.depth == 16;
    switch (pixels.colour_type) {
    // Gray of 8 bits or fewer has returned by now, so what is left has 16-bit samples.
    case png_gray: samples16_to_rgba<1>(pixels, row, count, out, step); break;
    case png_gray_alpha:
        wide ? samples16_to_rgba<2>(pixels, row, count, out, step) : samples8_to_rgba<2>(pixels, row, count, out, step);
        break;
    case png_rgb:
        // `rgb8_to_rgba8` is given neither the step nor tRNS, so it serves only plain rows without
        // a transparent colour.
        if (wide) samples16_to_rgba<3>(pixels, row, count, out, step);
        else if (step == 1 && !pixels.has_trns) rgb8_to_rgba8(row, out, count);
        else samples8_to_rgba<3>(pixels, row, count, out, step);
        break;
    default:
        // 8-bit RGBA is already in the output's layout, so a plain row is copied whole.
        if (wide) samples16_to_rgba<4>(pixels, row, count, out, step);
        else if (step == 1) std::memcpy(out, row, std::size_t{count} * 4);
        else samples8_to_rgba<4>(pixels, row, count, out, step);
        break;
    }
}

}  // namespace trovix
