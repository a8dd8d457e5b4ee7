#include <gtest/gtest.h>

#include "path/path.h"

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

// Equal by components: doubled, trailing and "." components do not count,
// ".." is not resolved, and bytes are compared as they are.
TEST(SameFolder, EqualByComponents) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"/data/pics", "/data/pics", true},
        {"/data/pics", "/data/pics/", true},
        {"/data/pics", "/data//pics", true},
        {"/data/pics", "/data/./pics", true},
        {"/data/pics", "/data/pics/.", true},
        {"/data/pics", "/data/Pics", false},
        {"/data/pics", "/data/x/../pics", false},
        {"/data/pics", "data/pics", false},
        {"/", "/", true},
        {"/", "//", true},
        {"/", "/.", true},
        {".", "./", true},
        {".", "", false},
        {"./a", "a", false},
        {"./a", "./a/", true},
        {"a/./b", "a/b", true},
        {"a/b/..", "a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_folder(c.a, c.b), c.same) << '"' << c.a << "\" vs \"" << c.b << '"';
        EXPECT_EQ(same_folder(c.b, c.a), c.same) << '"' << c.b << "\" vs \"" << c.a << '"';
    }
}

}  // namespace
}  // namespace trovix
