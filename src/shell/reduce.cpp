#include "shell/reduce.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <vector>

namespace trovix::shell {
namespace {

// One target pixel's share of the source along one axis. Positions are
// counted in units of 1/(source × target) pixel, so that every weight is a
// whole number and the mean is exact up to the final rounding.
struct Coverage {
    std::size_t first = 0;  // first source index covered
    std::vector<std::uint64_t> weights;
};

std::vector<Coverage> coverages(std::size_t source, std::size_t target) {
    std::vector<Coverage> result(target);
    for (std::size_t i = 0; i < target; ++i) {
        const std::uint64_t begin = std::uint64_t{i} * source;
        const std::uint64_t end = begin + source;
        const std::size_t first = static_cast<std::size_t>(begin / target);
        const std::size_t last = static_cast<std::size_t>((end - 1) / target);
        result[i].first = first;
        for (std::size_t k = first; k <= last; ++k) {
            const std::uint64_t pixel_begin = std::uint64_t{k} * target;
            const std::uint64_t pixel_end = pixel_begin + target;
            result[i].weights.push_back(std::min(pixel_end, end) - std::max(pixel_begin, begin));
        }
    }
    return result;
}

}  // namespace

PixelSize fitted_size(PixelSize picture, std::size_t max_side) {
    if (picture.width <= max_side && picture.height <= max_side) return picture;
    auto shorter = [max_side](std::size_t side, std::size_t longer) {
        // Rounded to the nearest. Double keeps every size a picture can have
        // exact and cannot overflow.
        const double scaled = std::round(static_cast<double>(side) * static_cast<double>(max_side) /
                                         static_cast<double>(longer));
        return std::max<std::size_t>(1, static_cast<std::size_t>(scaled));
    };
    if (picture.width >= picture.height) return {max_side, shorter(picture.height, picture.width)};
    return {shorter(picture.width, picture.height), max_side};
}

Result<PixelBuffer> reduce_by_area(const std::uint8_t* pixels, PixelSize source, PixelSize target) {
    assert(target.width > 0 && target.height > 0);
    assert(target.width <= source.width && target.height <= source.height);
    auto buffer = PixelBuffer::allocate(target.width * target.height * 4);
    if (!buffer) return tl::unexpected(buffer.error());

    const auto columns = coverages(source.width, target.width);
    const auto rows = coverages(source.height, target.height);
    // Every weight along an axis sums to the source length for each target
    // pixel, so a target pixel's weights sum to source width × height.
    const std::uint64_t total = std::uint64_t{source.width} * source.height;

    std::vector<std::uint64_t> row_sums(target.width * 4);
    std::vector<std::uint64_t> sums(target.width * 4);
    std::uint8_t* out = buffer->data();
    for (const Coverage& row : rows) {
        std::fill(sums.begin(), sums.end(), 0);
        for (std::size_t r = 0; r < row.weights.size(); ++r) {
            const std::uint8_t* line = pixels + (row.first + r) * source.width * 4;
            for (std::size_t x = 0; x < target.width; ++x) {
                const Coverage& column = columns[x];
                std::uint64_t sum[4] = {0, 0, 0, 0};
                const std::uint8_t* p = line + column.first * 4;
                for (std::uint64_t weight : column.weights) {
                    for (int c = 0; c < 4; ++c) sum[c] += weight * p[c];
                    p += 4;
                }
                for (int c = 0; c < 4; ++c) row_sums[x * 4 + c] = sum[c];
            }
            const std::uint64_t weight = row.weights[r];
            for (std::size_t i = 0; i < sums.size(); ++i) sums[i] += weight * row_sums[i];
        }
        for (std::size_t i = 0; i < sums.size(); ++i) {
            *out++ = static_cast<std::uint8_t>((sums[i] + total / 2) / total);
        }
    }
    return buffer;
}

}  // namespace trovix::shell
