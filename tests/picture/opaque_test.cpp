// load_image skips premultiplication for a picture its decoder marks opaque,
// so the mark must never be wrong: over every file of the public image suites,
// a picture marked opaque has alpha 255 everywhere.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "picture/loading.h"

namespace trovix {
namespace {

TEST(Opaque, MarkedPicturesHaveNoTransparentPixel) {
    std::size_t marked = 0, checked = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(TROVIX_CORPUS_DIR)) {
        if (!entry.is_regular_file() || entry.file_size() > (64u << 20)) continue;
        auto image = load_straight_rgba(entry.path().string());
        if (!image) continue;
        ++checked;
        if (!image->opaque) continue;
        ++marked;
        const auto bytes = image->samples.bytes();
        for (std::size_t i = 3; i < bytes.size(); i += 4) {
            ASSERT_EQ(bytes[i], 255) << entry.path() << " pixel " << i / 4;
        }
    }
    // The suites hold opaque and transparent pictures of every kind.
    EXPECT_GT(marked, 0u);
    EXPECT_GT(checked, marked);
}

}  // namespace
}  // namespace trovix
