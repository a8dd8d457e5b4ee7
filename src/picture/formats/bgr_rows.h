#pragma once
// Rows of stored pixels turned straight into the picture's 8-bit RGBA, for
// decoders that write each row where it belongs as they read it instead of
// keeping the file's own layout and converting it afterwards. Each loop works
// in fixed blocks, which the compiler vectorises at -O2 (its cheapest cost
// model takes only loops whose count it knows), and finishes the row one pixel
// at a time; the tests hold every one against a plain per-pixel reference.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace trovix::bgr_rows {

inline constexpr std::size_t block = 16;

// B, G, R triples to R, G, B, 255.
inline void from_bgr(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    std::size_t x = 0;
    for (; x + block <= count; x += block) {
        const std::uint8_t* i = in + x * 3;
        std::uint8_t* o = out + x * 4;
        for (std::size_t k = 0; k < block; ++k) {
            o[k * 4 + 0] = i[k * 3 + 2];
            o[k * 4 + 1] = i[k * 3 + 1];
            o[k * 4 + 2] = i[k * 3 + 0];
            o[k * 4 + 3] = 255;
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
    for (; x + block <= count; x += block) {
        const std::uint8_t* i = in + x * 4;
        std::uint8_t* o = out + x * 4;
        for (std::size_t k = 0; k < block; ++k) {
            o[k * 4 + 0] = i[k * 4 + 2];
            o[k * 4 + 1] = i[k * 4 + 1];
            o[k * 4 + 2] = i[k * 4 + 0];
            o[k * 4 + 3] = static_cast<std::uint8_t>(i[k * 4 + 3] | fill);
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
