// Decompression bombs: a file whose header claims a picture beyond the
// allocation budget is refused as a memory limit from its header, before any
// pixel memory is taken or the rest of the file is read. bench/bomb_bench.cpp
// measures how quickly.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testdata/bombs.h"
#include "testdata/cost_bombs_tiffexr.h"
#include "picture/loading.h"

namespace trovix {
namespace {

namespace fs = std::filesystem;

class BombFolder : public testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("trovix-bomb-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string write(const std::string& name, const bombs::Bytes& bytes) {
        const fs::path path = folder_ / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    fs::path folder_;
};

TEST_F(BombFolder, RefusedFromTheHeader) {
    for (const bombs::Bomb& bomb : bombs::all()) {
        SCOPED_TRACE(bomb.name);
        const std::string path = write(std::string(bomb.name) + "." + bomb.extension, bomb.bytes);
        auto picture = load_image(path);
        ASSERT_FALSE(picture.has_value());
        EXPECT_EQ(picture.error().kind, bomb.refusal) << picture.error().message;

        // The header alone decides: the same file claiming a small picture
        // is not refused for memory, whatever else the decoder thinks of it.
        const std::string modest = write(std::string(bomb.name) + "-modest." + bomb.extension, bomb.modest);
        auto small = load_image(modest);
        if (!small) {
            EXPECT_NE(small.error().kind, LoadErrorKind::memory_limit) << small.error().message;
        }
    }
}

TEST_F(BombFolder, LargeFilesCostOnlyWhatTheirFirstPictureNeeds) {
    // Sparse files of 900 MB and past 1 GiB: the header decides whether the
    // picture is refused, and the bytes after the first picture are never
    // the reason.
    struct Case {
        const char* name;
        bool decodes;  // else refused as a memory limit
    } cases[] = {
        {"tiff_over_budget_padded_900mb", false},
        {"exr_over_budget_padded_900mb", false},
        {"tiff_small_page_then_past_1gib", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto all = cost_bombs::tiff_exr();
        auto bomb = std::find_if(all.begin(), all.end(), [&](const auto& b) { return std::string(b.name) == c.name; });
        ASSERT_NE(bomb, all.end());
        const std::string path = (folder_ / (std::string(c.name) + "." + bomb->extension)).string();
        ASSERT_TRUE(bomb->make(path));
        auto picture = load_image(path);
        fs::remove(path);
        if (c.decodes) {
            ASSERT_TRUE(picture.has_value()) << picture.error().message;
            EXPECT_EQ(picture->width, 64u);
            EXPECT_EQ(picture->height, 48u);
        } else {
            ASSERT_FALSE(picture.has_value());
            EXPECT_EQ(picture.error().kind, LoadErrorKind::memory_limit) << picture.error().message;
        }
    }
}

}  // namespace
}  // namespace trovix
