#pragma once
// Rows of stored pixels turned straight into the picture's 8-bit RGBA, for
// the bitmap and TGA decoders, beside the loader's own conversions
// (picture/convert.h), which they call for BGR and grey rows: BGRA with or
// without a meaningful fourth byte, and a palette look-up that also says
// whether every index had an entry. The tests hold each against a plain
// per-pixel reference.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "picture/convert.h"

namespace trovix::bgr_rows {

// B, G, R, A quadruples to R, G, B, A; with `opaque` the fourth byte is
// ignored and alpha is 255.
inline void from_bgra(const std::uint8_t* in, std::uint8_t* out, std::size_t count, bool opaque) {
    if (opaque) {
        bgrx8_to_rgba8(in, out, count);
    } else {
        bgra8_to_rgba8(in, out, count);
    }
}

// A colour table of RGBA entries, looked up four bytes at a time.
using Palette = std::array<std::uint32_t, 256>;

inline std::uint32_t pack(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    const std::uint8_t bytes[4] = {r, g, b, a};
    std::uint32_t packed;
    std::memcpy(&packed, bytes, 4);
    return packed;
}

// 8-bit indices through `palette`, whose first `size` entries are real.
// False when an index lies past them; the row is then written anyway.
inline bool from_indices(const std::uint8_t* in, const Palette& palette, unsigned size, std::uint8_t* out,
                         std::size_t count) {
    unsigned largest = 0;
    for (std::size_t x = 0; x < count; ++x) {
        const std::uint8_t index = in[x];
        largest = index > largest ? index : largest;
        std::memcpy(out + x * 4, &palette[index], 4);
    }
    return count == 0 || largest < size;
}

}  // namespace trovix::bgr_rows
