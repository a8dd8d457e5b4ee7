#pragma once
// Fitting a picture into the renderer's largest texture.

#include <cstddef>
#include <cstdint>

#include "picture/image.h"

namespace trovix::shell {

struct PixelSize {
    std::size_t width = 0;
    std::size_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

// The picture's own size when both sides are within max_side; otherwise the
// longer side becomes max_side and the shorter one keeps the proportions
// (rounded, at least one pixel).
PixelSize fitted_size(PixelSize picture, std::size_t max_side);

// Reduces 8-bit RGBA rows (width × 4 bytes each, from the top) to target, each
// target pixel the area-weighted mean of the source pixels it covers. Meant
// for premultiplied colour, where a plain mean is the right one. target must
// be at most the source on both axes and not empty.
Result<PixelBuffer> reduce_by_area(const std::uint8_t* pixels, PixelSize source, PixelSize target);

}  // namespace trovix::shell
