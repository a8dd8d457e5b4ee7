#pragma once
// Undoing PNG's per-row filters: the scalar reference, and the rows as the
// decoder runs them (SSE2 for the filters and pixel sizes where it is faster).

#include <cstddef>
#include <cstdint>

namespace trovix {

// The five filter types a row may name in its first byte.
enum class PngFilter : std::uint8_t { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };

// Reconstructs one row of `bytes` bytes from its filtered form `in` and the
// reconstructed row above, `above` (all zero for a picture's or a pass's
// first row), into `out`. `pixel_bytes` is the filter's pixel size: 1 for
// depths under 8 bits, else 1 to 8. `out` may be `in`, never `above`.
void png_unfilter_reference(PngFilter filter, const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* out,
                            std::size_t bytes, std::size_t pixel_bytes);

// The same result as the reference, as fast as the machine allows.
void png_unfilter(PngFilter filter, const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* out,
                  std::size_t bytes, std::size_t pixel_bytes);

}  // namespace trovix
