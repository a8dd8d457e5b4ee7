#pragma once
// PNG fixtures encoded with libspng, the PNG tests' independent writer.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>
#include <spng.h>

namespace trovix::testing {

using Bytes = std::vector<std::uint8_t>;

struct Palette {
    std::vector<spng_plte_entry> entries;
    std::vector<std::uint8_t> alpha;  // tRNS for the first entries
};

// Encodes samples given in the PNG's own order (16-bit ones host-endian, as
// libspng's encoder takes them).
inline Bytes encode_png(spng_ihdr ihdr, const Bytes& samples, const Palette* palette = nullptr,
                        const spng_trns* trns = nullptr) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    EXPECT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
    if (palette) {
        spng_plte plte{};
        plte.n_entries = static_cast<std::uint32_t>(palette->entries.size());
        std::copy(palette->entries.begin(), palette->entries.end(), plte.entries);
        EXPECT_EQ(spng_set_plte(ctx, &plte), 0);
        if (!palette->alpha.empty()) {
            spng_trns alpha{};
            alpha.n_type3_entries = static_cast<std::uint32_t>(palette->alpha.size());
            std::copy(palette->alpha.begin(), palette->alpha.end(), alpha.type3_alpha);
            EXPECT_EQ(spng_set_trns(ctx, &alpha), 0);
        }
    }
    if (trns) {
        EXPECT_EQ(spng_set_trns(ctx, const_cast<spng_trns*>(trns)), 0);
    }
    EXPECT_EQ(spng_encode_image(ctx, samples.data(), samples.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
    std::size_t size = 0;
    int error = 0;
    auto* buffer = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &size, &error));
    Bytes png(buffer, buffer + size);
    std::free(buffer);
    spng_ctx_free(ctx);
    return png;
}

}  // namespace trovix::testing
