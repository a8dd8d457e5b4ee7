// The PNG decoder against libspng decoding the same bytes on its own: every
// PNG of the corpus gives the same picture, or fails with the same kind, and
// the row filters against their scalar reference.

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "picture/convert.h"
#include "picture/formats/format_test_support.h"
#include "picture/formats/png_libspng.h"
#include "picture/formats/png_unfilter.h"

namespace trovix {
namespace {

using testing::Bytes;

// libspng's result as the loader turns it into straight RGBA.
Result<DecodedImage> oracle(const Bytes& bytes) {
    Source source = Source::from_memory(bytes);
    auto decoded = testing::decode_png_libspng(source);
    if (!decoded) return decoded;
    if (decoded->width > max_dimension || decoded->height > max_dimension) {
        return fail(LoadErrorKind::dimension_limit, "too large");
    }
    return to_rgba8(std::move(*decoded));
}

TEST(PngOracle, EveryCorpusFileDecodesAsLibspngDecodesIt) {
    int compared = 0;
    for (const auto& path : testing::files_under(testing::corpus, ".png")) {
        SCOPED_TRACE(path.string());
        const Bytes bytes = testing::read_bytes(path.string());
        auto expected = oracle(bytes);
        auto actual = testing::decode_bytes("png", bytes);
        ++compared;
        const std::string name = path.lexically_relative(testing::corpus).string();
        if (actual.has_value() != expected.has_value()) {
            ADD_FAILURE() << name << (actual ? " decodes, libspng: " + expected.error().message
                                             : " fails: " + actual.error().message);
            continue;
        }
        if (!expected) {
            EXPECT_EQ(actual.error().kind, expected.error().kind) << name << ": " << actual.error().message;
            continue;
        }
        EXPECT_EQ(actual->width, expected->width);
        EXPECT_EQ(actual->height, expected->height);
        EXPECT_EQ(actual->opaque, expected->opaque);
        EXPECT_TRUE(testing::rgba_of(*actual) == testing::rgba_of(*expected)) << name;
    }
    EXPECT_GT(compared, 600);
}

struct FilterCase {
    PngFilter filter;
    std::size_t pixel_bytes;
};

class PngUnfilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(PngUnfilter, MatchesTheScalarReference) {
    const auto [filter, pixel_bytes] = GetParam();
    std::mt19937 random(static_cast<unsigned>(pixel_bytes * 8 + static_cast<unsigned>(filter)));
    for (std::size_t pixels : {1, 2, 3, 5, 7, 16, 17, 33, 255}) {
        const std::size_t bytes = pixels * pixel_bytes;
        Bytes in(bytes), above(bytes), expected(bytes), out(bytes);
        // Random rows reach every branch of Paeth; rows of 0 and 255 reach
        // the sums' extremes.
        for (int pattern = 0; pattern < 3; ++pattern) {
            for (std::size_t i = 0; i < bytes; ++i) {
                in[i] = pattern == 0 ? static_cast<std::uint8_t>(random()) : pattern == 1 ? 255 : i % 2 * 255;
                above[i] = pattern == 0 ? static_cast<std::uint8_t>(random()) : pattern == 1 ? 0 : 255 - i % 3 * 120;
            }
            png_unfilter_reference(filter, in.data(), above.data(), expected.data(), bytes, pixel_bytes);
            png_unfilter(filter, in.data(), above.data(), out.data(), bytes, pixel_bytes);
            EXPECT_EQ(out, expected) << pixels << " pixels, pattern " << pattern;
            Bytes in_place = in;  // the streaming path undoes rows where they lie
            png_unfilter(filter, in_place.data(), above.data(), in_place.data(), bytes, pixel_bytes);
            EXPECT_EQ(in_place, expected) << pixels << " pixels in place, pattern " << pattern;
        }
    }
}

std::vector<FilterCase> filter_cases() {
    std::vector<FilterCase> cases;
    for (auto filter : {PngFilter::none, PngFilter::sub, PngFilter::up, PngFilter::average, PngFilter::paeth}) {
        for (std::size_t pixel_bytes : {1, 2, 3, 4, 6, 8}) cases.push_back({filter, pixel_bytes});
    }
    return cases;
}

std::string filter_case_name(const ::testing::TestParamInfo<FilterCase>& info) {
    static const char* const names[] = {"none", "sub", "up", "average", "paeth"};
    return std::string(names[static_cast<int>(info.param.filter)]) + "_" + std::to_string(info.param.pixel_bytes) +
           "bytes";
}

INSTANTIATE_TEST_SUITE_P(EveryFilterAndPixelSize, PngUnfilter, ::testing::ValuesIn(filter_cases()), filter_case_name);

}  // namespace
}  // namespace trovix
