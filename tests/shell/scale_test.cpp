#include "shell/scale.h"

#include <gtest/gtest.h>

namespace trovix::shell {
namespace {

struct DpiCase {
    const char* name;
    const char* resources;
    std::optional<float> dpi;
};

class XftDpi : public testing::TestWithParam<DpiCase> {};

TEST_P(XftDpi, Parses) {
    EXPECT_EQ(parse_xft_dpi(GetParam().resources), GetParam().dpi);
}

INSTANTIATE_TEST_SUITE_P(
    Resources, XftDpi,
    testing::Values(
        DpiCase{"empty", "", std::nullopt},
        DpiCase{"as_xrdb_writes_it", "Xft.dpi:\t192\n", 192.0f},
        DpiCase{"no_final_newline", "Xft.dpi:\t144", 144.0f},
        DpiCase{"among_others", "Xcursor.size:\t24\nXft.antialias:\t1\nXft.dpi:\t120\nXft.hinting:\t1\n", 120.0f},
        DpiCase{"fractional", "Xft.dpi:\t120.5\n", 120.5f},
        DpiCase{"blanks_around", "  Xft.dpi :  96  \r\n", 96.0f},
        DpiCase{"last_one_wins", "Xft.dpi:\t96\nXft.dpi:\t192\n", 192.0f},
        DpiCase{"invalid_later_keeps_earlier", "Xft.dpi:\t192\nXft.dpi:\tlarge\n", 192.0f},
        // Other resources whose names merely contain the word.
        DpiCase{"other_class", "Xcursor.dpi:\t192\n*dpi:\t150\nXft.dpis:\t150\n", std::nullopt},
        DpiCase{"value_with_junk", "Xft.dpi:\t192dpi\n", std::nullopt},
        DpiCase{"empty_value", "Xft.dpi:\n", std::nullopt},
        DpiCase{"zero", "Xft.dpi:\t0\n", std::nullopt},
        DpiCase{"negative", "Xft.dpi:\t-96\n", std::nullopt},
        DpiCase{"not_a_number", "Xft.dpi:\tnan\n", std::nullopt},
        DpiCase{"infinite", "Xft.dpi:\tinf\n", std::nullopt},
        DpiCase{"no_colon", "Xft.dpi 192\n", std::nullopt}),
    [](const testing::TestParamInfo<DpiCase>& info) { return info.param.name; });

TEST(ScaleFromDpi, DividesBy96AndRejectsImpossibleScales) {
    EXPECT_EQ(scale_from_dpi(std::nullopt), 1.0f);
    EXPECT_EQ(scale_from_dpi(96.0f), 1.0f);
    EXPECT_EQ(scale_from_dpi(192.0f), 2.0f);
    EXPECT_EQ(scale_from_dpi(144.0f), 1.5f);
    EXPECT_EQ(scale_from_dpi(48.0f), 0.5f);
    EXPECT_EQ(scale_from_dpi(768.0f), 8.0f);
    // A scale no screen has would make a font atlas too big to build.
    EXPECT_EQ(scale_from_dpi(47.0f), 1.0f);
    EXPECT_EQ(scale_from_dpi(10000.0f), 1.0f);
}

}  // namespace
}  // namespace trovix::shell
