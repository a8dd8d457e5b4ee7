#pragma once
// A header of no fixed length (comments, command lines) read from a growing
// prefix of the file, so that a refusal from the header costs little even
// when the header is long, and a short header costs one small read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "picture/image.h"
#include "picture/source.h"

namespace trovix {

// Text headers (PNM comments, Radiance command lines) run to a few
// kilobytes in what encoders write; a header longer than this is refused
// rather than read through, so that neither its bytes nor the time to read
// them grow with what a file claims.
inline constexpr std::size_t most_header_bytes = std::size_t{1} << 20;

// Calls `parse(bytes, whole_file, ran_out)` on the first 4 KiB of the Source,
// then on a prefix 16 times longer each round, until it succeeds, fails for a
// reason other than running out of bytes (it sets `ran_out` when it did), or
// the prefix is the whole file (`whole_file`). Returns parse's last result,
// or a decoding failure when the header runs past most_header_bytes.
template <class Parse>
auto read_growing_header(Source& source, FormatName format, Parse parse)
    -> std::invoke_result_t<Parse&, std::span<const std::uint8_t>, bool, bool&> {
    for (std::size_t want = 4096;; want *= 16) {
        auto prefix = source.prefix(std::min(want, most_header_bytes));
        if (!prefix) return tl::unexpected(prefix.error());
        const bool whole_file = prefix->size() < std::min(want, most_header_bytes);
        bool ran_out = false;
        auto header = parse(*prefix, whole_file, ran_out);
        if (header || !ran_out || whole_file) return header;
        if (want >= most_header_bytes) return format.damaged("header longer than any encoder writes");
    }
}

}  // namespace trovix
