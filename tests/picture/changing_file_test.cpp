// A file that changes while it is decoded: cut short, emptied, grown or
// replaced between the decoder's read of the header and its read of the
// rest. The loader reads through pread(2), never a mapping, so a file that
// shrinks cannot raise SIGBUS; what is left must fail as a damaged file, and
// nothing may read past what was actually read.

#include <fcntl.h>
#include <spng.h>
#include <sys/syscall.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/encode.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "picture/formats/format_test_support.h"
#include "picture/loading.h"
#include "picture/source.h"
#include "testdata/cost_bombs_jpeg.h"
#include "testdata/png_encode.h"

// Every read of the decoders goes through pread(2). This one, taking the
// place of the C library's in this program, rewrites a watched file in place
// just before its k-th read, as an editor saving over a photo would between
// any two reads of a decode, on whichever thread makes that read.
namespace read_shim {
std::atomic<int> watched_fd{-1};
std::atomic<long> reads{0};
std::atomic<long> swap_before{0};  // 0: never
const char* path = nullptr;
const std::vector<std::uint8_t>* replacement = nullptr;

void rewrite() {
    const int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < replacement->size()) {
        const ssize_t n = ::write(fd, replacement->data() + done, replacement->size() - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}
}  // namespace read_shim

extern "C" ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) {
    if (fd == read_shim::watched_fd.load() && ++read_shim::reads == read_shim::swap_before.load()) {
        read_shim::rewrite();
    }
    return ::syscall(SYS_pread64, fd, buffer, count, offset);
}
extern "C" ssize_t pread64(int fd, void* buffer, std::size_t count, off_t offset) {
    return pread(fd, buffer, count, offset);
}

namespace trovix {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Larger than the loader's first read, so that the rest comes in a second one.
constexpr std::uint32_t side = 300;

Bytes noise(std::size_t count) { return testing::noise_bytes(count, 7); }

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

// The decoders whose paths read part of the file twice, each at a size that
// takes that path (threads start at a megapixel; WebP's windows and PNG's
// read window at a megabyte of file), saved over in place between any two of
// their reads: by a larger picture in fewer bytes, by a smaller one, by the
// same file cut short and by the same file grown. Whatever was read before
// the change sized the picture, so a part read after it that disagrees must
// fail the decode as damaged; no write may leave the picture (the sanitizer
// build would stop here), and a picture that does come out has the size of
// one of the two files.

constexpr std::uint32_t large_side = 1024;

Bytes jpeg(std::uint32_t width, std::uint32_t height, bool flat, bool restarts) {
    cost_bombs::JpegLayout layout;
    layout.width = width, layout.height = height, layout.flat = flat;
    layout.restart_rows = restarts ? 1 : 0;
    return cost_bombs::encode_jpeg(layout);
}

Bytes png(std::uint32_t width, std::uint32_t height, bool flat, bool sixteen_bit) {
    const int channels = sixteen_bit ? 6 : 4;
    Bytes samples = flat ? Bytes(std::size_t{width} * height * channels, 90) : noise(std::size_t{width} * height * channels);
    const std::uint8_t colour = sixteen_bit ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    return testing::encode_png(spng_ihdr{width, height, static_cast<std::uint8_t>(sixteen_bit ? 16 : 8), colour, 0, 0, 0},
                               samples);
}

Bytes webp(std::uint32_t width, std::uint32_t height, bool flat, bool lossless) {
    Bytes rgba = flat ? Bytes(std::size_t{width} * height * 4, 200) : noise(std::size_t{width} * height * 4);
    std::uint8_t* encoded = nullptr;
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    const std::size_t size = lossless ? WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &encoded)
                                      : WebPEncodeRGBA(rgba.data(), w, h, w * 4, 100, &encoded);
    Bytes out(encoded, encoded + size);
    WebPFree(encoded);
    return out;
}

Bytes read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes exr(const fs::path& folder, std::uint32_t width, std::uint32_t height, bool flat, Imf::Compression compression) {
    const fs::path path = folder / "made.exr";
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    std::vector<float> samples(std::size_t{width} * height * 3, 0.25f);
    if (!flat) {
        const Bytes bytes = noise(samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(bytes[i]) / 255.0f;
    }
    Imf::Header header(w, h);
    header.compression() = compression;
    Imf::FrameBuffer frame;
    for (int c = 0; c < 3; ++c) {
        const char name[2] = {"RGB"[c], 0};
        header.channels().insert(name, Imf::Channel(Imf::FLOAT));
        frame.insert(name, Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(samples.data() + c), 3 * sizeof(float),
                                      std::size_t{width} * 3 * sizeof(float)));
    }
    {
        Imf::OutputFile out(path.c_str(), header);
        out.setFrameBuffer(frame);
        out.writePixels(h);
    }
    return read_whole(path);
}

Bytes tiff(const fs::path& folder, std::uint32_t width, std::uint32_t height, bool flat) {
    const fs::path path = folder / "made.tif";
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    Bytes row = noise(std::size_t{width} * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        if (flat) std::fill(row.begin(), row.end(), 40);
        else std::rotate(row.begin(), row.begin() + 7, row.end());
        TIFFWriteScanline(tif, row.data(), y, 0);
    }
    TIFFClose(tif);
    return read_whole(path);
}

struct SavedOver {
    const char* path_name;
    const char* extension;
    Bytes before;
    Bytes larger;  // a larger picture in fewer bytes
    Bytes smaller;
};

std::vector<SavedOver> saved_over(const fs::path& folder) {
    const std::uint32_t big_w = 4000, big_h = 3000, small = 48;
    return {
        {"JPEG split", "jpg", jpeg(1200, 1000, false, false), jpeg(big_w, big_h, true, false), jpeg(small, small, false, false)},
        {"JPEG bands", "jpg", jpeg(1200, 1000, false, true), jpeg(big_w, big_h, true, true), jpeg(small, small, false, true)},
        {"PNG in one call", "png", png(large_side, large_side, false, false), png(big_w, big_h, true, false),
         png(small, small, false, false)},
        {"PNG streamed", "png", png(large_side, large_side, false, true), png(big_w, big_h, true, true),
         png(small, small, false, true)},
        {"WebP lossless in windows", "webp", webp(large_side, large_side, false, true), webp(big_w, big_h, true, true),
         webp(small, small, false, true)},
        {"WebP lossy", "webp", webp(large_side, large_side, false, false), webp(big_w, big_h, true, false),
         webp(small, small, false, false)},
        {"EXR on workers", "exr", exr(folder, large_side, large_side, false, Imf::ZIP_COMPRESSION),
         exr(folder, 2048, 2048, true, Imf::ZIP_COMPRESSION), exr(folder, small, small, false, Imf::ZIP_COMPRESSION)},
        {"EXR through the C++ reader", "exr", exr(folder, large_side, large_side, false, Imf::DWAA_COMPRESSION),
         exr(folder, 2048, 2048, true, Imf::DWAA_COMPRESSION), exr(folder, small, small, false, Imf::DWAA_COMPRESSION)},
        {"TIFF in strips", "tif", tiff(folder, large_side, large_side, false), tiff(folder, big_w, big_h, true),
         tiff(folder, small, small, false)},
    };
}

struct Decoded {
    Result<DecodedImage> image;
    long reads;
};

// Decodes the file at `path`, holding `before`, with `after` written over it
// just before the decode's `swap_before`-th read (0: never).
Decoded decode_saved_over(const fs::path& path, const char* extension, const Bytes& before, const Bytes& after,
                          long swap_before) {
    write(path, before);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {fail(LoadErrorKind::open, "cannot open the test file"), 0};
    read_shim::path = path.c_str();
    read_shim::replacement = &after;
    read_shim::reads = 0;
    read_shim::swap_before = swap_before;
    read_shim::watched_fd = fd;
    Source source = Source::from_fd(fd);
    auto image = decode_straight_rgba(extension, source);
    read_shim::watched_fd = -1;
    ::close(fd);
    return {std::move(image), read_shim::reads.load()};
}

// Which reads to change the file before: every one of a short decode, and an
// even spread over a long one, the first few and the last always among them.
std::vector<long> swap_points(long reads) {
    std::vector<long> points;
    constexpr long spread = 24;
    for (long k = 1; k <= reads + 1; ++k) {
        if (reads <= spread || k <= 4 || k >= reads - 1 || (k - 4) % std::max(1L, reads / spread) == 0) {
            points.push_back(k);
        }
    }
    return points;
}

TEST_F(ChangingFile, SavedOverBetweenAnyTwoReads) {
    for (const SavedOver& file : saved_over(folder_)) {
        const fs::path path = folder_ / (std::string("shown.") + file.extension);
        Decoded whole = decode_saved_over(path, file.extension, file.before, file.before, 0);
        ASSERT_TRUE(whole.image.has_value()) << file.path_name << ": " << whole.image.error().message;
        ASSERT_GE(whole.image->width * whole.image->height, std::size_t{1} << 20) << file.path_name;
        ASSERT_LT(file.larger.size(), file.before.size()) << file.path_name;
        Bytes grown = file.before;
        const Bytes tail = noise(1 << 20);
        grown.insert(grown.end(), tail.begin(), tail.end());
        const Bytes cut(file.before.begin(), file.before.begin() + static_cast<std::ptrdiff_t>(file.before.size() / 2));
        const std::pair<const char*, const Bytes*> afters[] = {
            {"a larger picture in fewer bytes", &file.larger},
            {"a smaller picture", &file.smaller},
            {"cut short", &cut},
            {"grown", &grown},
        };
        for (const auto& [change, after] : afters) {
            for (long k : swap_points(whole.reads)) {
                SCOPED_TRACE(std::string(file.path_name) + ", " + change + " before read " + std::to_string(k) +
                             " of " + std::to_string(whole.reads));
                Decoded changed = decode_saved_over(path, file.extension, file.before, *after, k);
                if (!changed.image) {
                    EXPECT_EQ(changed.image.error().kind, LoadErrorKind::decoding) << changed.image.error().message;
                    continue;
                }
                const DecodedImage& image = *changed.image;
                const bool as_before = image.width == whole.image->width && image.height == whole.image->height;
                if (k > whole.reads || after == &grown) {
                    // Nothing the decode read had changed.
                    ASSERT_TRUE(as_before);
                    EXPECT_TRUE(std::equal(image.samples.bytes().begin(), image.samples.bytes().end(),
                                           whole.image->samples.bytes().begin(), whole.image->samples.bytes().end()));
                } else if (!as_before) {
                    // Only a decode that read its header after the change shows the new picture.
                    Decoded fresh = decode_saved_over(path, file.extension, *after, *after, 0);
                    ASSERT_TRUE(fresh.image.has_value());
                    EXPECT_EQ(image.width, fresh.image->width);
                    EXPECT_EQ(image.height, fresh.image->height);
                }
            }
        }
    }
}

}  // namespace
}  // namespace trovix
