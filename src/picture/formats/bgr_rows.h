#pragma once
// Rows of stored pixels turned straight into the picture's 8-bit RGBA, for
// decoders that write each row where it belongs as they read it instead of
// keeping the file's own layout and converting it afterwards. The swizzles
// move a pixel as one 32-bit word; the rest are plain loops the compiler
// vectorises or that a table lookup bounds. The tests hold every one against
// a plain per-pixel reference.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace trovix::bgr_rows {

// One stored B, G, R, X (four bytes, little-endian) as R, G, B, X: a byte
// swap and a shift, which beats byte-wise shuffles on plain x86-64, where
// the compiler has no byte shuffle to vectorise them with.
inline std::uint32_t swap_blue_red(std::uint32_t bgrx) {
    return (__builtin_bswap32(bgrx) >> 8) | (bgrx & 0xFF000000u);
}

// B, G, R triples to R, G, B, 255.
inline void from_bgr(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    std::size_t x = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Four bytes read per pixel: the last pixel is left to the tail, so
        // that no read passes the row.
        for (; x + 1 < count; ++x) {
            std::uint32_t v;
            std::memcpy(&v, in + x * 3, 4);
            v = swap_blue_red(v) | 0xFF000000u;
            std::memcpy(out + x * 4, &v, 4);
        }
    }
    for (; x < count; ++x) {
        out[x * 4 + 0] = in[x * 3 + 2];
        out[x * 4 + 1] = in[x * 3 + 1];
        out[x * 4 + 2] = in[x * 3 + 0];
        out[x * 4 + 3] = 255;
    }
}

// B, G, R, A quadruples to R, G, B, A; with `opaque` the fourth byte is
// ignored and alpha is 255.
inline void from_bgra(const std::uint8_t* in, std::uint8_t* out, std::size_t count, bool opaque) {
    const std::uint8_t fill = opaque ? 255 : 0;
    std::size_t x = 0;
    if constexpr (std::endian::native == std::endian::little) {
        const std::uint32_t alpha_fill = std::uint32_t{fill} << 24;
        for (; x < count; ++x) {
            std::uint32_t v;
            std::memcpy(&v, in + x * 4, 4);
            v = swap_blue_red(v) | alpha_fill;
            std::memcpy(out + x * 4, &v, 4);
        }
    }
    for (; x < count; ++x) {
        out[x * 4 + 0] = in[x * 4 + 2];
        out[x * 4 + 1] = in[x * 4 + 1];
        out[x * 4 + 2] = in[x * 4 + 0];
        out[x * 4 + 3] = static_cast<std::uint8_t>(in[x * 4 + 3] | fill);
    }
}

// Grey to R = G = B, alpha 255.
inline void from_grey(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    for (std::size_t x = 0; x < count; ++x) {
        out[x * 4 + 0] = out[x * 4 + 1] = out[x * 4 + 2] = in[x];
        out[x * 4 + 3] = 255;
    }
}

// Grey and alpha pairs to R = G = B, A.
inline void from_grey_alpha(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    for (std::size_t x = 0; x < count; ++x) {
        out[x * 4 + 0] = out[x * 4 + 1] = out[x * 4 + 2] = in[x * 2];
        out[x * 4 + 3] = in[x * 2 + 1];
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
