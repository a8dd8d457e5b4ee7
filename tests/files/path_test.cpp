#include <gtest/gtest.h>

#include "files/path.h"

namespace trovix {
namespace {

TEST(FinalName, IsTheLastNamedComponent) {
    struct Case {
        const char* path;
        std::optional<std::string_view> name;
    } cases[] = {
        {"/photos/a.jpg", "a.jpg"}, {"a.jpg", "a.jpg"},  {"/photos/a.jpg/", "a.jpg"}, {"a/b/.", "b"},
        {"", std::nullopt},         {"/", std::nullopt}, {".", std::nullopt},         {"a/..", std::nullopt},
        {"..", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(final_name(c.path), c.name) << c.path;
}

TEST(JoinPath, AddsOneSeparatorOnlyWhenNeeded) {
    EXPECT_EQ(join_path("/photos", "a.jpg"), "/photos/a.jpg");
    EXPECT_EQ(join_path("/photos/", "a.jpg"), "/photos/a.jpg");
    EXPECT_EQ(join_path("/", "a.jpg"), "/a.jpg");
    EXPECT_EQ(join_path("", "a.jpg"), "a.jpg");
}

TEST(DisplayText, ReplacesEachIllFormedSequence) {
    EXPECT_EQ(display_text("caf\xC3\xA9"), "caf\xC3\xA9");
    EXPECT_EQ(display_text("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // A truncated three-byte sequence is one replacement, not two.
    EXPECT_EQ(display_text("\xE2\x82"), "\xEF\xBF\xBD");
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
}

}  // namespace
}  // namespace trovix
