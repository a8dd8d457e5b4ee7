// PNG's row filters undone. Sub, Average and Paeth depend on the pixel to the
// left, so a row runs one pixel after another; SSE2 does the channels of a
// pixel of 3 or 4 bytes together (the common RGB and RGBA photographs), in
// 16-bit lanes where Paeth needs the sums' signs.

#include "picture/formats/png/png_unfilter.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace trovix {

namespace {

std::uint8_t paeth_predictor(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    if (pb <= pc) return static_cast<std::uint8_t>(b);
    return static_cast<std::uint8_t>(c);
}

}  // namespace

void png_unfilter_reference(PngFilter filter, const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* out,
                            std::size_t bytes, std::size_t pixel_bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        const int a = i >= pixel_bytes ? out[i - pixel_bytes] : 0;
        const int b = above[i];
        const int c = i >= pixel_bytes ? above[i - pixel_bytes] : 0;
        int predicted = 0;
        switch (filter) {
        case PngFilter::none: break;
        case PngFilter::sub: predicted = a; break;
        case PngFilter::up: predicted = b; break;
        case PngFilter::average: predicted = (a + b) / 2; break;
        case PngFilter::paeth: predicted = paeth_predictor(a, b, c); break;
        }
        out[i] = static_cast<std::uint8_t>(in[i] + predicted);
    }
}

namespace {

void unfilter_up(const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* out, std::size_t bytes) {
    // Independent bytes: the compiler vectorises this loop.
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(in[i] + above[i]);
}

#if defined(__SSE2__)

// A pixel of 3 or 4 bytes in the low lanes of a register, and back. Three
// bytes are put together in a general register: going through memory, a
// 4-byte load of bytes just stored one by one waits for the stores to retire,
// and the next pixel waits for that load.
template <std::size_t PixelBytes>
__m128i load_pixel(const std::uint8_t* p) {
    std::uint32_t v;
    if constexpr (PixelBytes == 4) {
        std::memcpy(&v, p, 4);
    } else {
        std::uint16_t low;
        std::memcpy(&low, p, 2);
        v = low | std::uint32_t{p[2]} << 16;
    }
    return _mm_cvtsi32_si128(static_cast<int>(v));
}

template <std::size_t PixelBytes>
void store_pixel(std::uint8_t* p, __m128i pixel) {
    const auto v = static_cast<std::uint32_t>(_mm_cvtsi128_si32(pixel));
    if constexpr (PixelBytes == 4) {
        std::memcpy(p, &v, 4);
    } else {
        const auto low = static_cast<std::uint16_t>(v);
        std::memcpy(p, &low, 2);
        p[2] = static_cast<std::uint8_t>(v >> 16);
    }
}

template <std::size_t PixelBytes>
void unfilter_sub(const std::uint8_t* in, std::uint8_t* out, std::size_t bytes) {
    __m128i a = _mm_setzero_si128();
    for (std::size_t i = 0; i < bytes; i += PixelBytes) {
        a = _mm_add_epi8(a, load_pixel<PixelBytes>(in + i));
        store_pixel<PixelBytes>(out + i, a);
    }
}

template <std::size_t PixelBytes>
void unfilter_average(const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* out, std::size_t bytes) {
    const __m128i one = _mm_set1_epi8(1);
    __m128i a = _mm_setzero_si128();
    for (std::size_t i = 0; i < bytes; i += PixelBytes) {
        const __m128i b = load_pixel<PixelBytes>(above + i);
        // _mm_avg_epu8 rounds up; the filter rounds down.
        __m128i average = _mm_avg_epu8(a, b);
        average = _mm_sub_epi8(average, _mm_and_si128(_mm_xor_si128(a, b), one));
        a = _mm_add_epi8(load_pixel<PixelBytes>(in + i), average);
        store_pixel<PixelBytes>(out + i, a);
    }
}

__m128i absolute16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

__m128i select(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

template <std::size_t PixelBytes>
void unfilter_paeth(const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* out, std::size_t bytes) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, c = zero;  // left and upper left, in 16-bit lanes
    for (std::size_t i = 0; i < bytes; i += PixelBytes) {
        const __m128i b = _mm_unpacklo_epi8(load_pixel<PixelBytes>(above + i), zero);
        // p = a + b - c; its distances to a, b and c are |b - c|, |a - c|
        // and |a + b - 2c|.
        const __m128i to_a = _mm_sub_epi16(b, c), to_b = _mm_sub_epi16(a, c);
        const __m128i pa = absolute16(to_a), pb = absolute16(to_b), pc = absolute16(_mm_add_epi16(to_a, to_b));
        const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
        const __m128i predicted =
            select(_mm_cmpeq_epi16(smallest, pa), a, select(_mm_cmpeq_epi16(smallest, pb), b, c));
        const __m128i x = _mm_add_epi8(load_pixel<PixelBytes>(in + i), _mm_packus_epi16(predicted, predicted));
        store_pixel<PixelBytes>(out + i, x);
        a = _mm_unpacklo_epi8(x, zero);
        c = b;
    }
}

#endif

// Pixels of one byte (gray, palette, packed depths): the byte to the left
// carried in a register, since `out` may be `in` and the compiler would
// otherwise read it back from memory.
void unfilter_bytes(PngFilter filter, const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* out,
                    std::size_t bytes) {
    unsigned left = 0, upper_left = 0;
    switch (filter) {
    case PngFilter::sub:
        for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(left = (in[i] + left) & 0xff);
        return;
    case PngFilter::average:
        for (std::size_t i = 0; i < bytes; ++i) {
            out[i] = static_cast<std::uint8_t>(left = (in[i] + ((left + above[i]) >> 1)) & 0xff);
        }
        return;
    default:
        for (std::size_t i = 0; i < bytes; ++i) {
            const unsigned up = above[i];
            out[i] = static_cast<std::uint8_t>(
                left = (in[i] + paeth_predictor(static_cast<int>(left), static_cast<int>(up),
                                                static_cast<int>(upper_left))) & 0xff);
            upper_left = up;
        }
        return;
    }
}

// The other pixel sizes (2, 6 and 8 bytes): one loop per filter, so that
// no byte pays for the choice of filter.
void unfilter_scalar(PngFilter filter, const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* out,
                     std::size_t bytes, std::size_t pixel_bytes) {
    const std::size_t first = bytes < pixel_bytes ? bytes : pixel_bytes;
    if (pixel_bytes == 1) {
        unfilter_bytes(filter, in, above, out, bytes);
        return;
    }
    switch (filter) {
    case PngFilter::sub:
        if (out != in) std::memcpy(out, in, first);
        for (std::size_t i = first; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(in[i] + out[i - pixel_bytes]);
        return;
    case PngFilter::average:
        for (std::size_t i = 0; i < first; ++i) out[i] = static_cast<std::uint8_t>(in[i] + above[i] / 2);
        for (std::size_t i = first; i < bytes; ++i) {
            out[i] = static_cast<std::uint8_t>(in[i] + (out[i - pixel_bytes] + above[i]) / 2);
        }
        return;
    case PngFilter::paeth:
        for (std::size_t i = 0; i < first; ++i) out[i] = static_cast<std::uint8_t>(in[i] + above[i]);
        for (std::size_t i = first; i < bytes; ++i) {
            const std::uint8_t predicted = paeth_predictor(out[i - pixel_bytes], above[i], above[i - pixel_bytes]);
            out[i] = static_cast<std::uint8_t>(in[i] + predicted);
        }
        return;
    default: png_unfilter_reference(filter, in, above, out, bytes, pixel_bytes); return;
    }
}

}  // namespace

void png_unfilter(PngFilter filter, const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* out,
                  std::size_t bytes, std::size_t pixel_bytes) {
    switch (filter) {
    case PngFilter::none:
        if (out != in) std::memcpy(out, in, bytes);
        return;
    case PngFilter::up: unfilter_up(in, above, out, bytes); return;
    default: break;
    }
#if defined(__SSE2__)
    // Rows of whole pixels only; every row is, but the guard costs nothing.
    if ((pixel_bytes == 3 || pixel_bytes == 4) && bytes % pixel_bytes == 0) {
        const bool four = pixel_bytes == 4;
        switch (filter) {
        case PngFilter::sub: four ? unfilter_sub<4>(in, out, bytes) : unfilter_sub<3>(in, out, bytes); return;
        case PngFilter::average:
            four ? unfilter_average<4>(in, above, out, bytes) : unfilter_average<3>(in, above, out, bytes);
            return;
        case PngFilter::paeth:
            four ? unfilter_paeth<4>(in, above, out, bytes) : unfilter_paeth<3>(in, above, out, bytes);
            return;
        default: break;
        }
    }
#endif
    unfilter_scalar(filter, in, above, out, bytes, pixel_bytes);
}

}  // namespace trovix
