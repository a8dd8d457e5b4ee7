#pragma once
// The Radiance HDR decoder's one table, for its tests.

#include <array>
#include <cstdint>

namespace trovix {

// The 8-bit picture value of each RGBE channel, indexed exponent × 256 +
// mantissa: mantissa × 2^(exponent − 136), 0 for exponent 0, raised to 1/2.2,
// × 255 + 0.5, the fraction cut off, limited to 0..255.
const std::array<std::uint8_t, 256 * 256>& rgbe_table();

}  // namespace trovix
