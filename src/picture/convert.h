#pragma once
// Conversion of decoded samples to 8-bit RGBA, and the premultiplication with
// which pictures store their colours: the one place rows of stored samples
// become the picture's, for the loader and for the decoders that convert
// row by row while the row is in cache.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "picture/image.h"

namespace trovix {

// 16-bit sample to 8 bits: (v + 128) / 257, which is v × 255 / 65535 rounded.
constexpr std::uint8_t sample16_to_8(std::uint16_t v) { return static_cast<std::uint8_t>((v + 128u) / 257u); }

// Float sample to 8 bits: clamped to [0, 1], × 255, rounded half away from
// zero. NaN gives 0.
std::uint8_t sample_float_to_8(float v);

// R, G, B, A in memory order as one word, to be stored whole.
constexpr std::uint32_t pack(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    if constexpr (std::endian::native == std::endian::little) return r | g << 8 | b << 16 | a << 24;
    else return a | b << 8 | g << 16 | r << 24;
}

// Big-endian 16-bit samples narrowed to 8 bits as sample16_to_8 does.
void be16_to_8(const std::uint8_t* in, std::uint8_t* out, std::size_t samples);

// Widens `pixels` packed 8-bit pixels to RGBA: RGB and gray with alpha 255,
// BGR and BGRA (the byte order of BMP, TGA and DDS) swizzled. `in` and `out`
// must not overlap, here and below.
void rgb8_to_rgba8(const std::uint8_t* rgb, std::uint8_t* rgba, std::size_t pixels);
void bgr8_to_rgba8(const std::uint8_t* bgr, std::uint8_t* rgba, std::size_t pixels);
void bgra8_to_rgba8(const std::uint8_t* bgra, std::uint8_t* rgba, std::size_t pixels);
// BGRA whose fourth byte means nothing: alpha 255.
void bgrx8_to_rgba8(const std::uint8_t* bgrx, std::uint8_t* rgba, std::size_t pixels);
void gray8_to_rgba8(const std::uint8_t* gray, std::uint8_t* rgba, std::size_t pixels);
void gray_alpha8_to_rgba8(const std::uint8_t* gray_alpha, std::uint8_t* rgba, std::size_t pixels);
// 8-bit samples of 1 to 4 channels (gray, gray and alpha, RGB, RGBA) to RGBA.
void samples8_to_rgba8(const std::uint8_t* samples, std::uint8_t* rgba, std::size_t pixels, std::size_t channels);

// A colour table of packed RGBA entries, looked up four bytes at a time.
using Palette = std::array<std::uint32_t, 256>;
// 8-bit indices through `palette`, whose first `size` entries are real.
// False when an index lies past them; the row is then written anyway.
bool indices8_to_rgba8(const std::uint8_t* indices, const Palette& palette, unsigned size, std::uint8_t* rgba,
                       std::size_t pixels);

// Mirrors an image in place, for decoders whose files store rows bottom to
// top or pixels right to left: rows reversed when `vertically`, the pixels of
// each row when `horizontally`. Rows are packed, `pixel_bytes` a pixel.
void flip(std::uint8_t* image, std::size_t width, std::size_t height, std::size_t pixel_bytes, bool vertically,
          bool horizontally);

// What undoing premultiplication leaves in a pixel of alpha 0, whose colour
// cannot be recovered.
enum class ZeroAlphaColour { kept, cleared };

// Undoes premultiplication in place for files that store it (TGA, TIFF), in
// the samples' own scale: `channels` samples of type Sample a pixel (std::uint8_t,
// std::uint16_t or float), alpha last. Integer samples are rounded to
// nearest and clamped to their largest value; float ones are only divided.
template <class Sample>
void unpremultiply(std::uint8_t* image, std::size_t pixels, std::size_t channels, ZeroAlphaColour zero_alpha);

// Converts any layout to straight 8-bit RGBA: gray gives R = G = B, a missing
// alpha is 255. An rgba8 image is handed back as it is, without a copy.
Result<DecodedImage> to_rgba8(DecodedImage image);

// Premultiplies straight RGBA in place: alpha 255 keeps the colour, alpha 0
// becomes transparent black, any other alpha scales each channel in linear
// light: srgb(linear(c) × a / 255). Opaque images cost one scan.
void premultiply(std::span<std::uint8_t> rgba);

}  // namespace trovix
