// One fuzz target per picture format: the bytes go through the same decode
// path as a file with that extension in the review (format table, decoder,
// conversion, dimension test), then through the premultiplication.

#include <cstddef>
#include <cstdint>
#include <span>

#include "picture/convert.h"
#include "picture/loading.h"
#include "picture/source.h"

#ifndef TROVIX_FUZZ_EXTENSION
#error "TROVIX_FUZZ_EXTENSION names the format, e.g. \"png\""
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto source = trovix::Source::from_memory(std::span<const std::uint8_t>(data, size));
    auto image = trovix::decode_straight_rgba(TROVIX_FUZZ_EXTENSION, source);
    if (image) {
        // Every byte must be written by the decoder; reading them all lets
        // MemorySanitizer-style tools and the premultiplication see them.
        trovix::premultiply(image->samples.bytes());
    }
    return 0;
}
