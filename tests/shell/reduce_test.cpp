#include "shell/reduce.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace trovix::shell {
namespace {

struct FitCase {
    const char* name;
    PixelSize picture;
    std::size_t max_side;
    PixelSize expected;
};

class FittedSize : public testing::TestWithParam<FitCase> {};

TEST_P(FittedSize, KeepsProportionsWithinTheLimit) {
    EXPECT_EQ(fitted_size(GetParam().picture, GetParam().max_side), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FittedSize,
    testing::Values(FitCase{"fits", {300, 200}, 1024, {300, 200}},
                    FitCase{"exactly_the_limit", {1024, 1024}, 1024, {1024, 1024}},
                    FitCase{"wide", {2048, 1000}, 1024, {1024, 500}},
                    FitCase{"tall", {1000, 3000}, 1024, {341, 1024}},
                    FitCase{"rounds_to_nearest", {3000, 1001}, 1000, {1000, 334}},
                    FitCase{"one_pixel_over", {1025, 1025}, 1024, {1024, 1024}},
                    FitCase{"thin_line_keeps_a_pixel", {100000, 1}, 1024, {1024, 1}},
                    FitCase{"largest_picture", {16384, 16383}, 8192, {8192, 8192}}),
    [](const testing::TestParamInfo<FitCase>& info) { return info.param.name; });

std::vector<std::uint8_t> reduce(const std::vector<std::uint8_t>& pixels, PixelSize source, PixelSize target) {
    auto result = reduce_by_area(pixels.data(), source, target);
    EXPECT_TRUE(result.has_value());
    if (!result) return {};
    return {result->data(), result->data() + result->size()};
}

TEST(ReduceByArea, HalvingAveragesEachBlockPerChannel) {
    // 4 x 2 to 2 x 1: each target pixel is the mean of a 2 x 2 block; the
    // channels differ so that a swap or a misplaced row shows.
    const std::vector<std::uint8_t> pixels = {
        0,   10,  20,  40,  4,   14,  24,  44,  100, 0, 0, 255, 200, 0,   0, 255,  // row 0
        8,   18,  28,  48,  12,  22,  32,  52,  0,   0, 0, 0,   0,   100, 0, 255,  // row 1
    };
    EXPECT_EQ(reduce(pixels, {4, 2}, {2, 1}),
              (std::vector<std::uint8_t>{6, 16, 26, 46, 75, 25, 0, 191}));
}

TEST(ReduceByArea, FractionalCoverageWeighsByArea) {
    // Three pixels into two: the middle one is shared half and half, so the
    // first target pixel is (a + b/2) / 1.5 and the second (b/2 + c) / 1.5.
    const std::vector<std::uint8_t> pixels = {
        90, 0, 0, 255, 30, 30, 0, 255, 0, 0, 150, 255,
    };
    EXPECT_EQ(reduce(pixels, {3, 1}, {2, 1}), (std::vector<std::uint8_t>{70, 10, 0, 255, 10, 10, 100, 255}));
}

TEST(ReduceByArea, VerticalOnlyAndOddSizes) {
    // 1 x 5 to 1 x 2: weights 1, 1, 0.5 | 0.5, 1, 1 over 2.5 pixels each.
    std::vector<std::uint8_t> pixels;
    for (std::uint8_t v : {10, 20, 30, 40, 50}) pixels.insert(pixels.end(), {v, v, v, 255});
    // (10 + 20 + 15) / 2.5 = 18 and (15 + 40 + 50) / 2.5 = 42.
    EXPECT_EQ(reduce(pixels, {1, 5}, {1, 2}), (std::vector<std::uint8_t>{18, 18, 18, 255, 42, 42, 42, 255}));
}

TEST(ReduceByArea, UniformPictureStaysUniformAndPremultipliedStaysValid) {
    // 37 x 23 with a checker of two premultiplied colours, reduced to an
    // awkward 10 x 7: no colour channel may exceed its alpha afterwards, and a
    // plain area of one colour keeps it exactly.
    const PixelSize source{37, 23};
    std::vector<std::uint8_t> checker, plain;
    for (std::size_t y = 0; y < source.height; ++y) {
        for (std::size_t x = 0; x < source.width; ++x) {
            if ((x + y) % 2 == 0) checker.insert(checker.end(), {200, 0, 100, 200});
            else checker.insert(checker.end(), {0, 51, 51, 51});
            plain.insert(plain.end(), {12, 34, 56, 78});
        }
    }
    const auto reduced = reduce(checker, source, {10, 7});
    ASSERT_EQ(reduced.size(), 10u * 7u * 4u);
    for (std::size_t i = 0; i < reduced.size(); i += 4) {
        EXPECT_LE(reduced[i], reduced[i + 3]);
        EXPECT_LE(reduced[i + 1], reduced[i + 3]);
        EXPECT_LE(reduced[i + 2], reduced[i + 3]);
        // Close to half of each colour, whichever way the cells fell.
        EXPECT_NEAR(reduced[i + 3], 125, 8);
    }
    const auto flat = reduce(plain, source, {10, 7});
    for (std::size_t i = 0; i < flat.size(); i += 4) {
        EXPECT_EQ((std::vector<std::uint8_t>(flat.begin() + i, flat.begin() + i + 4)),
                  (std::vector<std::uint8_t>{12, 34, 56, 78}));
    }
}

TEST(ReduceByArea, SameSizeIsACopy) {
    const std::vector<std::uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(reduce(pixels, {3, 1}, {3, 1}), pixels);
}

}  // namespace
}  // namespace trovix::shell
