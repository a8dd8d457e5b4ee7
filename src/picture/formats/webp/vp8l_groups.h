#pragma once
// A check of a lossless WebP bitstream's header that libwebp does not make
// before it spends its work.

#include <cstdint>
#include <span>

namespace trovix {

// Whether the Huffman groups of a lossless bitstream are more than its
// entropy image has pixels, read from its header as far as its entropy
// image, without building a decoding table: libwebp reads and
// builds the codes of every group the entropy image names, used or not,
// before it decodes a pixel. libwebp's encoder gives each block of 2^bits
// pixels of the entropy image (bits 2 to 9) a group and numbers the groups
// from 0 without gaps, so no encoder names more groups than the entropy
// image has pixels; a bitstream that does is refused before libwebp is given
// it. Only values are needed, not where they land: a backward reference or a
// colour cache hit repeats a pixel already decoded, so the greatest group is
// the greatest among the literals.
//
// True when the groups are more than the entropy image has pixels; false when
// they are not, or when the header cannot be read this far (cut short by the
// window, or damaged: libwebp then judges it).
bool vp8l_too_many_groups(std::span<const std::uint8_t> bitstream);

}  // namespace trovix
