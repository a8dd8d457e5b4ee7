#include "picture/convert.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace trovix {

std::uint8_t sample_float_to_8(float v) {
    if (!(v > 0.0f)) return 0;  // also NaN
    if (v >= 1.0f) return 255;
    return static_cast<std::uint8_t>(std::lround(static_cast<double>(v) * 255.0));
}

void flip(std::uint8_t* image, std::size_t width, std::size_t height, std::size_t pixel_bytes, bool vertically,
          bool horizontally) {
    const std::size_t row_bytes = width * pixel_bytes;
    if (vertically) {
        for (std::size_t y = 0; y < height / 2; ++y) {
            std::swap_ranges(image + y * row_bytes, image + (y + 1) * row_bytes, image + (height - 1 - y) * row_bytes);
        }
    }
    if (horizontally) {
        for (std::size_t y = 0; y < height; ++y) {
            std::uint8_t* row = image + y * row_bytes;
            for (std::size_t x = 0; x < width / 2; ++x) {
                std::swap_ranges(row + x * pixel_bytes, row + (x + 1) * pixel_bytes, row + (width - 1 - x) * pixel_bytes);
            }
        }
    }
}

template <class Sample>
void unpremultiply(std::uint8_t* image, std::size_t pixels, std::size_t channels, ZeroAlphaColour zero_alpha) {
    // In double, c × max / a + 0.5 truncated rounds exactly as the integer
    // (c × max + a / 2) / a would: a quotient within 1 / (2a) of a half never
    // comes out on the wrong side.
    constexpr double max = std::is_floating_point_v<Sample> ? 1.0 : double{std::numeric_limits<Sample>::max()};
    for (std::size_t i = 0; i < pixels; ++i) {
        Sample s[4];
        std::memcpy(s, image + i * channels * sizeof(Sample), channels * sizeof(Sample));
        const double a = static_cast<double>(s[channels - 1]);
        if (!(a > 0) && zero_alpha == ZeroAlphaColour::kept) continue;
        for (std::size_t c = 0; c + 1 < channels; ++c) {
            if constexpr (std::is_floating_point_v<Sample>) {
                s[c] = a > 0 ? static_cast<Sample>(s[c] / a) : Sample{0};
            } else {
                double v = a > 0 ? static_cast<double>(s[c]) * max / a + 0.5 : 0.0;
                s[c] = static_cast<Sample>(std::min(v, max));
            }
        }
        std::memcpy(image + i * channels * sizeof(Sample), s, channels * sizeof(Sample));
    }
}

template void unpremultiply<std::uint8_t>(std::uint8_t*, std::size_t, std::size_t, ZeroAlphaColour);
template void unpremultiply<std::uint16_t>(std::uint8_t*, std::size_t, std::size_t, ZeroAlphaColour);
template void unpremultiply<float>(std::uint8_t*, std::size_t, std::size_t, ZeroAlphaColour);

namespace {

// The conversions below go a block of elements (pixels or samples) at a
// time: a loop of a fixed count, over pointers that cannot alias, is one the
// compiler turns into vector code even at -O2 (whose cost model wants no
// scalar epilogue and no run-time alias check), and the few elements past
// the last block go one by one. `element` makes each output element whole
// (a pixel as one 32-bit word, a narrowed sample as a byte), which is stored
// at once.
constexpr std::size_t block_pixels = 32;

template <std::size_t InBytes, class Element>
inline void in_blocks(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, std::size_t count,
                      Element element) {
    using Out = decltype(element(in));
    std::size_t i = 0;
    for (; i + block_pixels <= count; i += block_pixels) {
        const std::uint8_t* __restrict block_in = in + i * InBytes;
        std::uint8_t* __restrict block_out = out + i * sizeof(Out);
        for (std::size_t j = 0; j < block_pixels; ++j) {
            const Out value = element(block_in + j * InBytes);
            std::memcpy(block_out + j * sizeof(Out), &value, sizeof(Out));
        }
    }
    for (; i < count; ++i) {
        const Out value = element(in + i * InBytes);
        std::memcpy(out + i * sizeof(Out), &value, sizeof(Out));
    }
}

// sample16_to_8 without a division, the same for every 16-bit value (the
// tests go through them all): the high half of v × 0xFF01, plus 128, shifted
// by 8, all within 16 bits, so that a vector holds eight samples where 32-bit
// lanes hold four.
constexpr std::uint8_t narrow16(std::uint16_t v) {
    const auto high = static_cast<std::uint16_t>((std::uint32_t{v} * 0xFF01u) >> 16);
    return static_cast<std::uint8_t>(static_cast<std::uint16_t>(high + 128u) >> 8);
}

inline std::uint16_t load16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// One load and a byte swap, which the compiler vectorises; two byte loads
// shifted together it does not.
inline std::uint16_t load_be16(const std::uint8_t* p) {
    const std::uint16_t v = load16(p);
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap16(v);
    else return v;
}

inline std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void rgb16_to_rgba8(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels);

template <std::size_t Channels>
void narrow16_to_rgba8(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) {
    if constexpr (Channels == 3) {
        rgb16_to_rgba8(in, out, pixels);
    } else {
        in_blocks<Channels * 2>(in, out, pixels, [](const std::uint8_t* s) {
            const std::uint32_t first = narrow16(load16(s));
            if constexpr (Channels == 1) return pack(first, first, first, 255);
            else if constexpr (Channels == 2) return pack(first, first, first, narrow16(load16(s + 2)));
            else return pack(first, narrow16(load16(s + 2)), narrow16(load16(s + 4)), narrow16(load16(s + 6)));
        });
    }
}

template <std::size_t Channels>
void float_to_rgba8(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) {
        float s[Channels];
        std::memcpy(s, in + i * sizeof(s), sizeof(s));
        std::uint8_t* o = out + i * 4;
        o[0] = sample_float_to_8(s[0]);
        o[1] = sample_float_to_8(s[1]);
        o[2] = sample_float_to_8(s[2]);
        o[3] = Channels == 4 ? sample_float_to_8(s[Channels - 1]) : 255;
    }
}

}  // namespace

namespace {

// A word of R, G, B, A in memory order with its first and third bytes traded.
constexpr std::uint32_t swap_red_blue(std::uint32_t v) { return (v & 0xFF00FF00u) | (v >> 16 & 0xFFu) | (v & 0xFFu) << 16; }

// Three-byte pixels: the baseline x86-64 has no byte shuffle to vectorise a
// stride of three with, so four pixels are cut out of three word loads by
// shifts instead. `Swap` reverses each pixel's bytes (BGR), which a byte
// swap of the word does in one instruction.
#if defined(__x86_64__)
// With SSSE3, which nearly every x86-64 processor has though the baseline does
// not promise it, one byte shuffle spreads four pixels into four words: 16
// pixels a step, from four loads that stay within their 48 bytes. Chosen at
// run time; the pixels are the same as the word-by-word path's.
template <bool Swap>
__attribute__((target("ssse3"))) std::size_t three_to_rgba8_ssse3(const std::uint8_t* __restrict in,
                                                                   std::uint8_t* __restrict out, std::size_t pixels) {
    // Bytes of four pixels from `at`, each followed by a zero for the alpha.
    auto spread = [](int at) {
        constexpr int r = Swap ? 2 : 0, b = Swap ? 0 : 2;
        return _mm_setr_epi8(static_cast<char>(at + r), static_cast<char>(at + 1), static_cast<char>(at + b), -1,
                             static_cast<char>(at + 3 + r), static_cast<char>(at + 4), static_cast<char>(at + 3 + b), -1,
                             static_cast<char>(at + 6 + r), static_cast<char>(at + 7), static_cast<char>(at + 6 + b), -1,
                             static_cast<char>(at + 9 + r), static_cast<char>(at + 10), static_cast<char>(at + 9 + b), -1);
    };
    const __m128i first = spread(0), last = spread(4);
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    std::size_t i = 0;
    for (; i + 16 <= pixels; i += 16) {
        const std::uint8_t* p = in + i * 3;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 24));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));  // pixels 12-15 from its 5th byte
        __m128i* o = reinterpret_cast<__m128i*>(out + i * 4);
        _mm_storeu_si128(o, _mm_or_si128(_mm_shuffle_epi8(a, first), opaque));
        _mm_storeu_si128(o + 1, _mm_or_si128(_mm_shuffle_epi8(b, first), opaque));
        _mm_storeu_si128(o + 2, _mm_or_si128(_mm_shuffle_epi8(c, first), opaque));
        _mm_storeu_si128(o + 3, _mm_or_si128(_mm_shuffle_epi8(d, last), opaque));
    }
    return i;
}

// Asked once, when the program starts: before main the features must be read first.
const bool has_ssse3 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

template <bool Swap>
void three_to_rgba8(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, std::size_t pixels) {
    std::size_t i = 0;
#if defined(__x86_64__)
    if (std::endian::native == std::endian::little && has_ssse3) i = three_to_rgba8_ssse3<Swap>(in, out, pixels);
#endif
    if constexpr (std::endian::native == std::endian::little) {
        // `v` holds the pixel's three bytes in its low bytes, anything above.
        auto finish = [](std::uint32_t v) {
            constexpr std::uint32_t opaque = 0xFF000000u;
            return Swap ? __builtin_bswap32(v) >> 8 | opaque : v | opaque;
        };
        for (; i + 4 <= pixels; i += 4) {
            const std::uint32_t w0 = load32(in + i * 3), w1 = load32(in + i * 3 + 4), w2 = load32(in + i * 3 + 8);
            const std::uint32_t words[4] = {finish(w0), finish(w0 >> 24 | w1 << 8), finish(w1 >> 16 | w2 << 16),
                                            finish(w2 >> 8)};
            std::memcpy(out + i * 4, words, 16);
        }
    }
    for (; i < pixels; ++i) {
        const std::uint8_t* p = in + i * 3;
        const std::uint32_t word = Swap ? pack(p[2], p[1], p[0], 255) : pack(p[0], p[1], p[2], 255);
        std::memcpy(out + i * 4, &word, 4);
    }
}

// A stride of three samples does not vectorise, a flat run of samples does:
// RGB16 is narrowed a stretch at a time into a buffer on the stack, then
// widened as RGB8.
void rgb16_to_rgba8(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) {
    constexpr std::size_t stretch = 1024;
    std::uint8_t narrowed[stretch * 3];
    for (std::size_t done = 0; done < pixels; done += stretch) {
        const std::size_t count = std::min(stretch, pixels - done);
        const std::uint8_t* __restrict from = in + done * 6;
        std::uint8_t* __restrict to = narrowed;
        in_blocks<2>(from, to, count * 3, [](const std::uint8_t* p) { return narrow16(load16(p)); });
        three_to_rgba8<false>(narrowed, out + done * 4, count);
    }
}

}  // namespace

void be16_to_8(const std::uint8_t* in, std::uint8_t* out, std::size_t samples) {
    in_blocks<2>(in, out, samples, [](const std::uint8_t* p) { return narrow16(load_be16(p)); });
}

void rgb8_to_rgba8(const std::uint8_t* rgb, std::uint8_t* rgba, std::size_t pixels) {
    three_to_rgba8<false>(rgb, rgba, pixels);
}

void bgr8_to_rgba8(const std::uint8_t* bgr, std::uint8_t* rgba, std::size_t pixels) {
    three_to_rgba8<true>(bgr, rgba, pixels);
}

void bgra8_to_rgba8(const std::uint8_t* bgra, std::uint8_t* rgba, std::size_t pixels) {
    // One word in, one out.
    in_blocks<4>(bgra, rgba, pixels, [](const std::uint8_t* p) { return swap_red_blue(load32(p)); });
}

void bgrx8_to_rgba8(const std::uint8_t* bgrx, std::uint8_t* rgba, std::size_t pixels) {
    in_blocks<4>(bgrx, rgba, pixels, [](const std::uint8_t* p) { return swap_red_blue(load32(p)) | pack(0, 0, 0, 255); });
}

void gray8_to_rgba8(const std::uint8_t* gray, std::uint8_t* rgba, std::size_t pixels) {
    in_blocks<1>(gray, rgba, pixels, [](const std::uint8_t* p) { return pack(p[0], p[0], p[0], 255); });
}

void gray_alpha8_to_rgba8(const std::uint8_t* gray_alpha, std::uint8_t* rgba, std::size_t pixels) {
    in_blocks<2>(gray_alpha, rgba, pixels, [](const std::uint8_t* p) { return pack(p[0], p[0], p[0], p[1]); });
}

void samples8_to_rgba8(const std::uint8_t* samples, std::uint8_t* rgba, std::size_t pixels, std::size_t channels) {
    switch (channels) {
    case 1: gray8_to_rgba8(samples, rgba, pixels); break;
    case 2: gray_alpha8_to_rgba8(samples, rgba, pixels); break;
    case 3: rgb8_to_rgba8(samples, rgba, pixels); break;
    default: std::memcpy(rgba, samples, pixels * 4); break;
    }
}

bool indices8_to_rgba8(const std::uint8_t* indices, const Palette& palette, unsigned size, std::uint8_t* rgba,
                       std::size_t pixels) {
    unsigned largest = 0;
    for (std::size_t x = 0; x < pixels; ++x) {
        const std::uint8_t index = indices[x];
        largest = index > largest ? index : largest;
        std::memcpy(rgba + x * 4, &palette[index], 4);
    }
    return pixels == 0 || largest < size;
}

Result<DecodedImage> to_rgba8(DecodedImage image) {
    if (image.layout == SampleLayout::rgba8) return image;
    std::size_t pixels = image.width * image.height;
    auto out = PixelBuffer::allocate(pixels * 4);
    if (!out) return tl::unexpected(out.error());
    const std::uint8_t* in = image.samples.data();
    std::uint8_t* o = out->data();
    switch (image.layout) {
    case SampleLayout::gray8: gray8_to_rgba8(in, o, pixels); break;
    case SampleLayout::gray_alpha8: gray_alpha8_to_rgba8(in, o, pixels); break;
    case SampleLayout::rgb8: rgb8_to_rgba8(in, o, pixels); break;
    case SampleLayout::rgba8: break;
    case SampleLayout::gray16: narrow16_to_rgba8<1>(in, o, pixels); break;
    case SampleLayout::gray_alpha16: narrow16_to_rgba8<2>(in, o, pixels); break;
    case SampleLayout::rgb16: narrow16_to_rgba8<3>(in, o, pixels); break;
    case SampleLayout::rgba16: narrow16_to_rgba8<4>(in, o, pixels); break;
    case SampleLayout::rgb32f: float_to_rgba8<3>(in, o, pixels); break;
    case SampleLayout::rgba32f: float_to_rgba8<4>(in, o, pixels); break;
    }
    const bool opaque = image.layout == SampleLayout::gray8 || image.layout == SampleLayout::rgb8 ||
                        image.layout == SampleLayout::gray16 || image.layout == SampleLayout::rgb16 ||
                        image.layout == SampleLayout::rgb32f;
    return DecodedImage{image.width, image.height, SampleLayout::rgba8, std::move(*out), opaque};
}

namespace {

double srgb_to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double linear_to_srgb(double l) { return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055; }

// One exact result per (alpha, channel) pair: 64 KiB, built once, so that no
// pixel pays for pow().
struct PremultiplyTable {
    std::array<std::array<std::uint8_t, 256>, 256> by_alpha{};
    PremultiplyTable() {
        for (int a = 0; a < 256; ++a) {
            for (int c = 0; c < 256; ++c) {
                double l = srgb_to_linear(c / 255.0) * (a / 255.0);
                by_alpha[a][c] = static_cast<std::uint8_t>(std::lround(linear_to_srgb(l) * 255.0));
            }
        }
    }
};

}  // namespace

void premultiply(std::span<std::uint8_t> rgba) {
    std::uint8_t* p = rgba.data();
    std::size_t pixels = rgba.size() / 4;
    std::size_t i = 0;
    while (i < pixels) {
        // Opaque runs, the common case, cost one test per four pixels, and an
        // opaque image never builds the table.
        if (i + 4 <= pixels) {
            const std::uint8_t* q = p + i * 4;
            if ((q[3] & q[7] & q[11] & q[15]) == 255) {
                i += 4;
                continue;
            }
        }
        std::uint8_t* q = p + i * 4;
        std::uint8_t a = q[3];
        if (a == 0) {
            q[0] = q[1] = q[2] = 0;
        } else if (a != 255) {
            static const PremultiplyTable table;
            const auto& row = table.by_alpha[a];
            q[0] = row[q[0]];
            q[1] = row[q[1]];
            q[2] = row[q[2]];
        }
        ++i;
    }
}

}  // namespace trovix
