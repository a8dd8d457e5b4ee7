#pragma once
// Conversion of decoded samples to 8-bit RGBA, and the premultiplication with
// which pictures store their colours.

#include <cstddef>
#include <cstdint>

#include "picture/image.h"

namespace trovix {

// 16-bit sample to 8 bits: (v + 128) / 257, which is v × 255 / 65535 rounded.
constexpr std::uint8_t sample16_to_8(std::uint16_t v) { return static_cast<std::uint8_t>((v + 128u) / 257u); }

// Float sample to 8 bits: clamped to [0, 1], × 255, rounded half away from
// zero. NaN gives 0.
std::uint8_t sample_float_to_8(float v);

// Widens `pixels` packed 8-bit RGB pixels to RGBA with alpha 255, for
// decoders that convert row by row while the row is in cache.
void rgb8_to_rgba8(const std::uint8_t* rgb, std::uint8_t* rgba, std::size_t pixels);

// Converts any layout to straight 8-bit RGBA: gray gives R = G = B, a missing
// alpha is 255. An rgba8 image is handed back as it is, without a copy.
Result<DecodedImage> to_rgba8(DecodedImage image);

// Premultiplies straight RGBA in place: alpha 255 keeps the colour, alpha 0
// becomes transparent black, any other alpha scales each channel in linear
// light: srgb(linear(c) × a / 255). Opaque images cost one scan.
void premultiply(std::span<std::uint8_t> rgba);

}  // namespace trovix
