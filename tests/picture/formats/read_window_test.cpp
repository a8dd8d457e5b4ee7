// ReadWindow, the cursor the run-length and text decoders walk a file with:
// whatever the window's size and the pieces asked for, the bytes in view are
// the file's from the cursor on, at least as many as asked where the file
// holds them, and a piece the file ends in fails as the decoder's cut short.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "picture/formats/read_window.h"

namespace trovix {
namespace {

constexpr FormatName test_format{"Test"};

std::vector<std::uint8_t> numbered(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    return bytes;
}

TEST(ReadWindow, PiecesOfEverySizeSeeTheFileAcrossWindows) {
    const std::vector<std::uint8_t> file = numbered(5000);
    for (std::size_t window_bytes : {std::size_t{1}, std::size_t{16}, std::size_t{1000}, std::size_t{1} << 16}) {
        Source source = Source::from_memory(file);
        ReadWindow window(source, test_format, "cut short", 3, window_bytes);
        const std::size_t pieces[] = {1, 7, 300, 2, 64, 1999};
        std::size_t at = 3;
        for (std::size_t i = 0; at + pieces[i % std::size(pieces)] <= file.size(); ++i) {
            const std::size_t count = pieces[i % std::size(pieces)];
            auto bytes = window.require(count);
            ASSERT_TRUE(bytes) << bytes.error().message;
            ASSERT_GE(bytes->size(), count) << "at " << at << ", window " << window_bytes;
            for (std::size_t k = 0; k < bytes->size(); ++k) ASSERT_EQ((*bytes)[k], file[at + k]) << at + k;
            // Half a piece, then the rest: the cursor moves by what was used.
            window.advance(count / 2);
            window.advance(count - count / 2);
            at += count;
            ASSERT_EQ(window.offset(), at);
        }
        // What is left, which is fewer than asked: look gives it, require fails.
        auto rest = window.look(file.size());
        ASSERT_TRUE(rest);
        EXPECT_EQ(rest->size(), file.size() - at);
        EXPECT_TRUE(window.reaches_end());
        auto beyond = window.require(file.size() - at + 1);
        ASSERT_FALSE(beyond);
        EXPECT_EQ(beyond.error().kind, LoadErrorKind::decoding);
        EXPECT_EQ(beyond.error().message, "Test: cut short");
    }
}

TEST(ReadWindow, AnEmptyFileIsCutShortAtOnce) {
    Source source = Source::from_memory({});
    ReadWindow window(source, test_format, "cut short", 0);
    auto nothing = window.look(1);
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());
    EXPECT_FALSE(window.require(1));
    EXPECT_TRUE(window.require(0));
}

}  // namespace
}  // namespace trovix
