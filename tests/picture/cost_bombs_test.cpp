// Files whose size has nothing to do with their picture: a small picture
// followed by more than a gigabyte of trailing bytes decodes, and to the same
// pixels as the picture alone; a gigabyte of zeros and headers over the
// budget are refused. The files are sparse, so they cost no disk.
// bench measures what each costs against its baseline.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "testdata/cost_bombs_files.h"
#include "picture/loading.h"

namespace trovix {
namespace {

namespace fs = std::filesystem;

TEST(CostBombs, PictureDecodesWhateverTheFileHoldsBesideIt) {
    const fs::path folder = fs::temp_directory_path() / ("trovix-cost-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::map<std::string, std::vector<std::uint8_t>> decoded;
    for (const cost_bombs::CostFile& file : cost_bombs::all()) {
        SCOPED_TRACE(file.name);
        const fs::path path = folder / (file.name + "." + file.extension);
        file.make(path.string());
        auto image = load_straight_rgba(path.string());
        fs::remove(path);
        if (file.refusal) {
            ASSERT_FALSE(image.has_value());
            EXPECT_EQ(image.error().kind, *file.refusal) << image.error().message;
            continue;
        }
        ASSERT_TRUE(image.has_value()) << image.error().message;
        std::vector<std::uint8_t> pixels(image->samples.bytes().begin(), image->samples.bytes().end());
        pixels.push_back(static_cast<std::uint8_t>(image->width));
        decoded[file.name] = std::move(pixels);
    }
    fs::remove_all(folder);
    // Hostile files come before their baselines.
    for (const auto& [name, pixels] : decoded) {
        auto baseline = decoded.find(name + "-baseline");
        if (baseline != decoded.end()) {
            EXPECT_EQ(pixels, baseline->second) << name;
        }
    }
}

}  // namespace
}  // namespace trovix
