// Source::range, the window through which a decoder streams a file it reads
// once from start to end: the bytes must be the file's whatever the block
// boundaries, a short look back must work after earlier bytes were dropped,
// and the end of the file gives fewer bytes, not an error. A file's size sets
// no limit: its two ends are read without what lies between, and a part of
// it reads as a file of its own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "picture/source.h"

namespace trovix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every byte differs from its neighbours, so a shifted window shows.
Bytes numbered(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    return bytes;
}

class SourceFile : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = (std::filesystem::temp_directory_path() / ("trovix-source-" + std::to_string(::getpid()))).string();
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(file_.data()), static_cast<std::streamsize>(file_.size()));
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        ::close(fd_);
        std::filesystem::remove(path_);
    }
    // Larger than several read blocks, and not a multiple of any.
    const Bytes file_ = numbered(3 * 1024 * 1024 + 12345);
    std::string path_;
    int fd_ = -1;
};

void expect_bytes(const Result<std::span<const std::uint8_t>>& got, const Bytes& file, std::size_t offset,
                  std::size_t count) {
    ASSERT_TRUE(got) << got.error().message;
    const std::size_t expected = offset >= file.size() ? 0 : std::min(count, file.size() - offset);
    ASSERT_EQ(got->size(), expected) << "at " << offset;
    for (std::size_t i = 0; i < got->size(); ++i) ASSERT_EQ((*got)[i], file[offset + i]) << "at " << offset + i;
}

TEST_F(SourceFile, SequentialReadsOfEverySizeSeeTheFile) {
    Source source = Source::from_fd(fd_);
    std::size_t offset = 0;
    // Small pieces, pieces larger than a block, and the 12-byte look back a
    // PNG decoder makes at its end.
    const std::size_t sizes[] = {8, 13, 4096, 1500000, 1, 65536, 2000000};
    for (std::size_t i = 0; offset < file_.size(); ++i) {
        const std::size_t count = sizes[i % std::size(sizes)];
        expect_bytes(source.range(offset, count), file_, offset, count);
        offset += count;
        const std::size_t back = std::min<std::size_t>(offset, 12);
        expect_bytes(source.range(offset - back, back), file_, offset - back, back);
    }
    expect_bytes(source.range(file_.size(), 10), file_, file_.size(), 10);
}

TEST_F(SourceFile, MemoryAndFileAgree) {
    Source from_file = Source::from_fd(fd_);
    Source from_memory = Source::from_memory(file_);
    for (std::size_t offset : {std::size_t{0}, std::size_t{100}, std::size_t{2} << 20, file_.size() - 5}) {
        auto a = from_file.range(offset, 1000);
        auto b = from_memory.range(offset, 1000);
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(std::equal(a->begin(), a->end(), b->begin(), b->end())) << offset;
    }
}

TEST_F(SourceFile, ReadingBeforeTheDroppedBytesFails) {
    Source source = Source::from_fd(fd_);
    ASSERT_TRUE(source.range(0, 16));
    ASSERT_TRUE(source.range(3 << 20, 16));
    auto early = source.range(0, 16);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind, LoadErrorKind::decoding);
    // The whole file is no longer there to hand out.
    EXPECT_FALSE(source.prefix(16));
}

// The order range and prefix are read in is judged the same over memory as
// over a file, whatever either holds: a decoder that looks back too far must
// fail on its tests, which read memory, and not only on large files.
TEST_F(SourceFile, MemoryAndFileRefuseTheSameReads) {
    constexpr std::size_t far = 500'000, back = Source::range_look_back;
    struct Case {
        const char* name;
        std::size_t first;   // range(first, 100) is read before
        std::size_t offset;  // range(offset, 10), or prefix(10) when prefix
        bool prefix;
        bool refused;
    };
    const Case cases[] = {
        {"far behind", far, 100, false, true},
        {"one byte past the look back", far, far - back - 1, false, true},
        {"as far back as the look back", far, far - back, false, false},
        {"forward", far, far + 10, false, false},
        {"back to the end from far past it", std::size_t{1} << 40, (3 << 20) + 12345 - back, false, false},
        {"before the end from far past it", std::size_t{1} << 40, (3 << 20) + 12345 - back - 1, false, true},
        {"prefix after a far range", far, 0, true, true},
        {"prefix after a range within the look back", back, 0, true, false},
        {"prefix one byte past it", back + 1, 0, true, true},
    };
    for (const Case& c : cases) {
        Source from_file = Source::from_fd(fd_);
        Source from_memory = Source::from_memory(file_);
        for (Source* source : {&from_file, &from_memory}) {
            const char* backend = source == &from_file ? "file" : "memory";
            ASSERT_TRUE(source->range(c.first, 100)) << c.name;
            auto got = c.prefix ? source->prefix(10) : source->range(c.offset, 10);
            if (c.refused) {
                ASSERT_FALSE(got) << c.name << " over " << backend;
                EXPECT_EQ(got.error().kind, LoadErrorKind::decoding);
                EXPECT_EQ(got.error().message, "read out of order");
            } else {
                expect_bytes(got, file_, c.offset, 10);
            }
        }
    }
}

// Seeking libraries read anywhere and in any order; the streaming position
// must not notice.
TEST_F(SourceFile, ReadsAtAnyOffsetFromFileAndMemoryAlike) {
    Source from_file = Source::from_fd(fd_);
    Source from_memory = Source::from_memory(file_);
    ASSERT_TRUE(from_file.range(0, 16));
    for (std::size_t offset : {file_.size() - 5, std::size_t{2} << 20, std::size_t{3}, file_.size(), file_.size() + 9}) {
        for (Source* source : {&from_file, &from_memory}) {
            Bytes into(1000, 0xEE);
            auto got = source->read_at(offset, into);
            ASSERT_TRUE(got);
            const std::size_t expected = offset >= file_.size() ? 0 : std::min<std::size_t>(1000, file_.size() - offset);
            ASSERT_EQ(*got, expected) << offset;
            EXPECT_TRUE(std::equal(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(expected),
                                   file_.begin() + static_cast<std::ptrdiff_t>(std::min(offset, file_.size()))))
                << offset;
        }
    }
    expect_bytes(from_file.range(16, 100), file_, 16, 100);
}

TEST_F(SourceFile, PartSeesOnlyItsBytesFromFileAndMemoryAlike) {
    constexpr std::size_t start = 100'000, length = 2 << 20;
    Source whole_file = Source::from_fd(fd_);
    Source whole_memory = Source::from_memory(file_);
    const Bytes inside(file_.begin() + start, file_.begin() + start + length);
    for (Source* whole : {&whole_file, &whole_memory}) {
        Source part = whole->part(start, length);
        EXPECT_EQ(part.known_size(), length);
        expect_bytes(part.prefix(16), inside, 0, 16);
        Bytes into(1000, 0xEE);
        auto got = part.read_at(length - 5, into);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, 5u);
        EXPECT_TRUE(std::equal(into.begin(), into.begin() + 5, inside.end() - 5));
        for (std::size_t offset : {std::size_t{20}, std::size_t{1} << 20, length - 5, length}) {
            expect_bytes(part.range(offset, 100), inside, offset, 100);
        }
        // A part past the end is empty, not an error.
        Source beyond = whole->part(file_.size() + 10, 100);
        EXPECT_EQ(beyond.known_size(), 0u);
        auto nothing = beyond.prefix(16);
        ASSERT_TRUE(nothing);
        EXPECT_TRUE(nothing->empty());
    }
}

// A sparse file past a gibibyte with marks at both ends: a picture at its
// start with trailing data, or an icon entry at its end, must cost neither
// the bytes between nor a refusal for the file's size.
TEST(SourceOfAHugeFile, ReadsBothEndsWithoutTheBytesBetween) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("trovix-source-huge-" + std::to_string(::getpid()))).string();
    const Bytes head = numbered(16);
    Bytes tail = numbered(32);
    tail.erase(tail.begin(), tail.begin() + 16);
    const std::uint64_t size = (std::uint64_t{1} << 30) + 4096 + 16;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, head.data(), 16, 0), 16);
    ASSERT_EQ(::pwrite(fd, tail.data(), 16, static_cast<off_t>(size - 16)), 16);

    Source source = Source::from_fd(fd);
    EXPECT_EQ(source.known_size(), size);
    auto start = source.prefix(16);
    ASSERT_TRUE(start) << start.error().message;
    EXPECT_EQ(Bytes(start->begin(), start->end()), head);
    auto end = source.range(static_cast<std::size_t>(size - 16), 100);
    ASSERT_TRUE(end) << end.error().message;
    EXPECT_EQ(Bytes(end->begin(), end->end()), tail);
    Source last = Source::from_fd(fd).part(size - 16, 16);
    auto part = last.prefix(64);
    ASSERT_TRUE(part) << part.error().message;
    EXPECT_EQ(Bytes(part->begin(), part->end()), tail);
    ::close(fd);
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace trovix
