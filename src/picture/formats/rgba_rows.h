#pragma once
// Rasters of fixed-size rows, read through the Source a band at a time and
// turned straight into the picture's 8-bit RGBA rows, so that a decode holds
// the picture, one band and the Source's window, whatever the file's size.
//
// The conversions work in blocks of a fixed count on pointers that cannot
// alias: GCC at -O2 only vectorises a loop whose vector code replaces the
// scalar one whole, which a constant trip count allows and a run-time one
// does not. The scalar tail handles what is left.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "picture/convert.h"
#include "picture/image.h"
#include "picture/source.h"

namespace trovix {

// Bands this large keep the Source's window near its own block size.
inline constexpr std::size_t row_band_bytes = 256 * 1024;

// Calls convert(bytes, first_row, rows) for consecutive bands of `rows` rows
// of `row_bytes` bytes each, starting at `offset`. A band the file does not
// hold whole is damage (`cut_short` names it); nothing past the last row is read.
template <class Convert>
Result<void> stream_rows(Source& source, FormatName format, std::string_view cut_short, std::size_t offset,
                         std::size_t row_bytes, std::size_t rows, Convert&& convert) {
    if (row_bytes == 0 || rows == 0) return {};
    const std::size_t band_rows = std::max<std::size_t>(1, row_band_bytes / row_bytes);
    for (std::size_t y = 0; y < rows; y += band_rows) {
        const std::size_t count = std::min(band_rows, rows - y);
        auto band = source.range(offset + y * row_bytes, count * row_bytes);
        if (!band) return tl::unexpected(band.error());
        if (band->size() < count * row_bytes) return format.damaged(cut_short);
        convert(band->data(), y, count);
    }
    return {};
}

namespace rgba_rows {

inline constexpr std::size_t block = 32;

// Runs Kernel::template run<block> over whole blocks and run<1> over the
// rest, `in_step` and `out_step` bytes an element.
template <class Kernel, std::size_t in_step, std::size_t out_step>
inline void in_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    std::size_t i = 0;
    for (; count - i >= block; i += block) Kernel::template run<block>(in + in_step * i, out + out_step * i);
    for (; i < count; ++i) Kernel::template run<1>(in + in_step * i, out + out_step * i);
}

struct NarrowBe16 {
    template <std::size_t n>
    static void run(const std::uint8_t* __restrict in, std::uint8_t* __restrict out) {
        // (v + 128) / 257 in 16-bit lanes, eight samples to a vector where
        // 32-bit ones hold four: the high half of v × 0xFF01, plus 128,
        // shifted by 8 gives the same for every 16-bit v (the tests go
        // through them all).
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint16_t v = static_cast<std::uint16_t>(in[2 * k] << 8 | in[2 * k + 1]);
            const std::uint16_t high = static_cast<std::uint16_t>((std::uint32_t{v} * 0xFF01u) >> 16);
            out[k] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(high + 128u) >> 8);
        }
    }
};
// Big-endian 16-bit samples narrowed to 8 bits as (v + 128) / 257.
inline void narrow_be16(const std::uint8_t* in, std::uint8_t* out, std::size_t samples) {
    in_blocks<NarrowBe16, 2, 1>(in, out, samples);
}
// 8-bit samples of 1 to 4 channels (gray, gray and alpha, RGB, RGBA) to RGBA.
inline void samples8_to_rgba8(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, std::size_t channels) {
    // The loader's own conversions.
    switch (channels) {
    case 1: trovix::gray8_to_rgba8(in, out, pixels); break;
    case 2: trovix::gray_alpha8_to_rgba8(in, out, pixels); break;
    case 3: trovix::rgb8_to_rgba8(in, out, pixels); break;
    default: std::memcpy(out, in, pixels * 4); break;
    }
}

}  // namespace rgba_rows
}  // namespace trovix
