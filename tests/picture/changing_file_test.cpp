// A file that changes while it is decoded: cut short, emptied, grown or
// replaced between the decoder's read of the header and its read of the
// rest. The loader reads through pread(2), never a mapping, so a file that
// shrinks cannot raise SIGBUS; what is left must fail as a damaged file, and
// nothing may read past what was actually read.

#include <fcntl.h>
#include <spng.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "picture/loading.h"
#include "picture/source.h"
#include "testdata/png_encode.h"

namespace trovix {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Larger than the loader's first read, so that the rest comes in a second one.
constexpr std::uint32_t side = 300;

Bytes noise(std::size_t count) {
    Bytes bytes(count);
    std::uint32_t state = 7;
    for (auto& b : bytes) {
        state = state * 1664525 + 1013904223;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

Bytes ppm() {
    const std::string header = "P6\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
    Bytes out(header.begin(), header.end());
    Bytes samples = noise(std::size_t{side} * side * 3);
    out.insert(out.end(), samples.begin(), samples.end());
    return out;
}

Bytes farbfeld() {
    Bytes out = {'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd'};
    for (int i = 0; i < 2; ++i) out.insert(out.end(), {0, 0, static_cast<std::uint8_t>(side >> 8), side & 0xff});
    Bytes samples = noise(std::size_t{side} * side * 8);
    out.insert(out.end(), samples.begin(), samples.end());
    return out;
}

Bytes png() {
    return testing::encode_png(spng_ihdr{side, side, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, 0},
                               noise(std::size_t{side} * side * 4));
}

struct Picture {
    const char* extension;
    Bytes bytes;
};

std::vector<Picture> pictures() { return {{"ppm", ppm()}, {"ff", farbfeld()}, {"png", png()}}; }

enum class Outcome { fails, same_picture };

struct Change {
    const char* label;
    std::function<void(const fs::path&, const Bytes&)> apply;
    Outcome outcome;
};

void write(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class ChangingFile : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("trovix-changing-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
};

TEST_F(ChangingFile, BetweenTheHeaderAndTheRest) {
    const Change changes[] = {
        {"cut to half", [](const fs::path& p, const Bytes& b) { fs::resize_file(p, b.size() / 2); }, Outcome::fails},
        {"cut to the header read", [](const fs::path& p, const Bytes&) { fs::resize_file(p, 64 * 1024); },
         Outcome::fails},
        {"emptied", [](const fs::path& p, const Bytes&) { fs::resize_file(p, 0); }, Outcome::fails},
        {"cut by one byte", [](const fs::path& p, const Bytes& b) { fs::resize_file(p, b.size() - 1); },
         Outcome::fails},
        // The open descriptor keeps the file that was there.
        {"replaced by rename",
         [](const fs::path& p, const Bytes&) {
             write(p.string() + ".new", {'x'});
             fs::rename(p.string() + ".new", p);
         },
         Outcome::same_picture},
        {"removed", [](const fs::path& p, const Bytes&) { fs::remove(p); }, Outcome::same_picture},
    };
    for (const Picture& picture : pictures()) {
        ASSERT_GT(picture.bytes.size(), 2u * 64 * 1024) << picture.extension;
        const fs::path path = folder_ / (std::string("picture.") + picture.extension);
        write(path, picture.bytes);
        auto whole = load_straight_rgba(path.string());
        ASSERT_TRUE(whole.has_value()) << picture.extension << ": " << whole.error().message;

        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(picture.extension) + ", " + change.label);
            write(path, picture.bytes);
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            Source source = Source::from_fd(fd);
            auto head = source.prefix(64);
            ASSERT_TRUE(head.has_value());
            change.apply(path, picture.bytes);

            auto image = decode_straight_rgba(picture.extension, source);
            ::close(fd);
            if (change.outcome == Outcome::fails) {
                ASSERT_FALSE(image.has_value());
                EXPECT_EQ(image.error().kind, LoadErrorKind::decoding) << image.error().message;
            } else {
                ASSERT_TRUE(image.has_value()) << image.error().message;
                EXPECT_EQ(image->width, whole->width);
                EXPECT_EQ(image->height, whole->height);
                EXPECT_TRUE(std::equal(image->samples.bytes().begin(), image->samples.bytes().end(),
                                       whole->samples.bytes().begin(), whole->samples.bytes().end()));
            }
        }
    }
}

// A file that grows while it is read is read to its new end, past the size
// seen when it was opened; the picture in front is still the picture, or the
// trailing bytes are refused as the format demands. Either way the Source
// never hands out bytes it did not read.
TEST_F(ChangingFile, GrowingWhileRead) {
    for (const Picture& picture : pictures()) {
        SCOPED_TRACE(picture.extension);
        const fs::path path = folder_ / (std::string("growing.") + picture.extension);
        write(path, picture.bytes);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Source source = Source::from_fd(fd);
        ASSERT_TRUE(source.prefix(64).has_value());
        const Bytes tail = noise(3 << 20);
        std::ofstream(path, std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));

        auto all = source.range(0, picture.bytes.size() + tail.size() + 100);
        ASSERT_TRUE(all.has_value());
        ASSERT_EQ(all->size(), picture.bytes.size() + tail.size());
        EXPECT_TRUE(std::equal(picture.bytes.begin(), picture.bytes.end(), all->begin()));
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), all->begin() + static_cast<std::ptrdiff_t>(picture.bytes.size())));
        auto image = decode_straight_rgba(picture.extension, source);
        ::close(fd);
        if (image) {
            EXPECT_EQ(image->width, side);
            EXPECT_EQ(image->height, side);
        } else {
            EXPECT_EQ(image.error().kind, LoadErrorKind::decoding) << image.error().message;
        }
    }
}

}  // namespace
}  // namespace trovix
