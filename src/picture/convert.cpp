#include "picture/convert.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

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

template <class Sample, std::size_t Channels, class ToByte>
void expand(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, ToByte to_byte) {
    for (std::size_t i = 0; i < pixels; ++i) {
        Sample s[Channels];
        std::memcpy(s, in + i * sizeof(s), sizeof(s));
        std::uint8_t* o = out + i * 4;
        if constexpr (Channels <= 2) {
            o[0] = o[1] = o[2] = to_byte(s[0]);
        } else {
            o[0] = to_byte(s[0]);
            o[1] = to_byte(s[1]);
            o[2] = to_byte(s[2]);
        }
        if constexpr (Channels == 2) o[3] = to_byte(s[1]);
        else if constexpr (Channels == 4) o[3] = to_byte(s[3]);
        else o[3] = 255;
    }
}

}  // namespace

void rgb8_to_rgba8(const std::uint8_t* rgb, std::uint8_t* rgba, std::size_t pixels) {
    expand<std::uint8_t, 3>(rgb, rgba, pixels, [](std::uint8_t v) { return v; });
}

Result<DecodedImage> to_rgba8(DecodedImage image) {
    if (image.layout == SampleLayout::rgba8) return image;
    std::size_t pixels = image.width * image.height;
    auto out = PixelBuffer::allocate(pixels * 4);
    if (!out) return tl::unexpected(out.error());
    const std::uint8_t* in = image.samples.data();
    std::uint8_t* o = out->data();
    auto same = [](std::uint8_t v) { return v; };
    auto wide = [](std::uint16_t v) { return sample16_to_8(v); };
    auto real = [](float v) { return sample_float_to_8(v); };
    switch (image.layout) {
    case SampleLayout::gray8: expand<std::uint8_t, 1>(in, o, pixels, same); break;
    case SampleLayout::gray_alpha8: expand<std::uint8_t, 2>(in, o, pixels, same); break;
    case SampleLayout::rgb8: rgb8_to_rgba8(in, o, pixels); break;
    case SampleLayout::rgba8: break;
    case SampleLayout::gray16: expand<std::uint16_t, 1>(in, o, pixels, wide); break;
    case SampleLayout::gray_alpha16: expand<std::uint16_t, 2>(in, o, pixels, wide); break;
    case SampleLayout::rgb16: expand<std::uint16_t, 3>(in, o, pixels, wide); break;
    case SampleLayout::rgba16: expand<std::uint16_t, 4>(in, o, pixels, wide); break;
    case SampleLayout::rgb32f: expand<float, 3>(in, o, pixels, real); break;
    case SampleLayout::rgba32f: expand<float, 4>(in, o, pixels, real); break;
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
