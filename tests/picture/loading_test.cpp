// The load pipeline: opening before the name is looked at, the extension
// rule, the allocation budget on each decoder's own layout, the dimension
// limit after conversion, and the premultiplied picture.

#include <spng.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testdata/bombs.h"
#include "testdata/png_encode.h"
#include "picture/formats/formats.h"
#include "picture/formats/format_test_support.h"
#include "picture/loading.h"

namespace trovix {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using bombs::png_chunk;
using bombs::put32be;

TEST(FileExtension, LastComponentAfterItsLastDot) {
    struct Case {
        const char* path;
        std::optional<std::string_view> extension;
    };
    const Case cases[] = {
        {"photo.png", "png"},
        {"photo.PNG", "PNG"},
        {"archive.tar.png", "png"},
        {"photo", std::nullopt},
        {".png", std::nullopt},         // a leading dot only hides the file
        {"dir/.png", std::nullopt},
        {"photo.", ""},                 // an empty extension, listed nowhere
        {"..png", "png"},
        {"folder.d/photo", std::nullopt},
        {"/pictures/x.jpeg/", "jpeg"},  // the last component, trailing slash dropped
        {"", std::nullopt},
        {"/", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(file_extension(c.path), c.extension) << c.path;
}

Bytes png_file(std::uint32_t width, std::uint32_t height, std::uint8_t color_type, const Bytes& samples) {
    return testing::encode_png(spng_ihdr{width, height, 8, color_type, 0, 0, 0}, samples);
}

// 2 × 1 RGBA: one opaque pixel, one half transparent.
const Bytes small_rgba = {200, 100, 50, 255, 10, 20, 30, 128};

Bytes small_png() { return png_file(2, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, small_rgba); }

Bytes small_jpeg() {
    tjhandle encoder = tjInitCompress();
    std::uint8_t pixels[8 * 8 * 3] = {};
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(encoder, pixels, 8, 0, 8, TJPF_RGB, &jpeg, &size, TJSAMP_444, 90, 0), 0);
    Bytes file(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(encoder);
    return file;
}

class LoadImage : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("trovix-loading-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string write(const std::string& name, const Bytes& bytes) {
        fs::path path = folder_ / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
    std::string path(const std::string& name) { return (folder_ / name).string(); }

    fs::path folder_;
};

TEST_F(LoadImage, NameChoosesTheFormatAfterTheFileOpened) {
    Bytes png = small_png();
    struct Case {
        std::string name;
        const Bytes* content;  // null: no such file
        std::optional<LoadErrorKind> error;
    };
    const Bytes text = {'h', 'e', 'l', 'l', 'o', '\n'};
    const Bytes empty;
    const Bytes jpeg = small_jpeg();
    const Case cases[] = {
        {"photo.png", &png, std::nullopt},
        {"photo.PNG", &png, std::nullopt},
        {"photo.Png", &png, std::nullopt},
        {"archive.tar.png", &png, std::nullopt},
        {"photo.Jpeg", &jpeg, std::nullopt},
        {"photo.JPG", &jpeg, std::nullopt},
        {"photo.jpg", &png, LoadErrorKind::decoding},  // the content is not looked at to choose
        {"photo", &png, LoadErrorKind::unsupported},
        {".png", &png, LoadErrorKind::unsupported},
        {"photo.", &png, LoadErrorKind::unsupported},
        {"photo.png.txt", &png, LoadErrorKind::unsupported},
        {"photo.p\xC3\xA9ng", &png, LoadErrorKind::unsupported},
        {"photo.\xFF\xFEpng", &png, LoadErrorKind::unsupported},  // not UTF-8
        {"picture.avif", &png, LoadErrorKind::unsupported},       // AVIF whatever it holds
        {"picture.AVIF", &jpeg, LoadErrorKind::unsupported},
        {"missing.avif", nullptr, LoadErrorKind::open},           // opening comes first
        {"missing.png", nullptr, LoadErrorKind::open},
        {"missing", nullptr, LoadErrorKind::open},
        {"notes.png", &text, LoadErrorKind::decoding},
        {"empty.png", &empty, LoadErrorKind::decoding},
        {"empty.jpg", &empty, LoadErrorKind::decoding},
        {"empty.gif", &empty, LoadErrorKind::decoding},
        {"empty.exr", &empty, LoadErrorKind::decoding},
        {"empty.tif", &empty, LoadErrorKind::decoding},
        {"empty.hdr", &empty, LoadErrorKind::decoding},
        {"notes.exr", &text, LoadErrorKind::decoding},
    };
    for (const Case& c : cases) {
        std::string file = c.content ? write(c.name, *c.content) : path(c.name);
        auto picture = load_image(file);
        if (!c.error) {
            EXPECT_TRUE(picture) << c.name << ": " << picture.error().message;
        } else {
            ASSERT_FALSE(picture) << c.name;
            EXPECT_EQ(picture.error().kind, *c.error) << c.name;
        }
    }
    auto missing = load_image(path("missing.png"));
    EXPECT_EQ(missing.error().os_error, ENOENT);
    // A file cut short fails; the whole one decodes.
    Bytes cut(png.begin(), png.end() - 20);
    EXPECT_EQ(load_image(write("cut.png", cut)).error().kind, LoadErrorKind::decoding);
}

// A name replaced by something other than a regular file after the listing:
// a fifo must not block the open until a writer comes, which may be never.
// Each load runs in a child process that an alarm ends, so that a hang fails
// the test instead of stopping the suite.
TEST_F(LoadImage, SpecialFilesFailToOpenWithoutWaiting) {
    struct Case {
        std::string name;
        bool fifo;  // else a folder
    };
    const Case cases[] = {{"waiting.png", true}, {"waiting.jpg", true}, {"waiting.ff", true}, {"folder.png", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(c.name);
        ASSERT_EQ(c.fifo ? ::mkfifo(file.c_str(), 0600) : ::mkdir(file.c_str(), 0700), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(20);
            auto picture = load_image(file);
            ::_exit(picture ? 100 : static_cast<int>(picture.error().kind));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the load hung or crashed";
        EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(LoadErrorKind::open));
    }
}

TEST_F(LoadImage, PictureIsPremultipliedInLinearLight) {
    auto picture = load_image(write("two.png", small_png()));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 2u);
    EXPECT_EQ(picture->height, 1u);
    const std::uint8_t* p = picture->pixels.data();
    // The opaque pixel keeps its colour; the other is darker but keeps its alpha.
    EXPECT_EQ(Bytes(p, p + 4), Bytes({200, 100, 50, 255}));
    EXPECT_LT(p[4], 10);
    EXPECT_EQ(p[7], 128);
    // The straight colours are what the tool sees.
    auto straight = load_straight_rgba(path("two.png"));
    ASSERT_TRUE(straight);
    EXPECT_EQ(Bytes(straight->samples.data(), straight->samples.data() + 8), small_rgba);
}

// A PNG header of any size, optionally with a tRNS chunk, then the start of an
// IDAT chunk whose data is cut short: a decoder that gets past the budget
// fails on the data, one that is stopped by the budget never reads it.
Bytes png_header(std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth, std::uint8_t color_type,
                 bool trns = false) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put32be(ihdr, width);
    put32be(ihdr, height);
    ihdr.insert(ihdr.end(), {bit_depth, color_type, 0, 0, 0});
    png_chunk(out, "IHDR", ihdr);
    if (trns) png_chunk(out, "tRNS", {0, 0});
    put32be(out, 1000);
    out.insert(out.end(), {'I', 'D', 'A', 'T', 0x78, 0x9C});
    return out;
}

TEST(Budget, TestedOnTheDecodersOwnLayoutFromTheHeader) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        std::uint8_t bit_depth, color_type;
        bool trns;
        bool within;
    };
    const Case cases[] = {
        {"rgba8 exactly the budget", 16384, 8192, 8, 6, false, true},
        {"rgba8 one row more", 16384, 8193, 8, 6, false, false},
        {"rgb8 16384 x 10922", 16384, 10922, 8, 2, false, true},
        {"rgb8 16384 x 10923", 16384, 10923, 8, 2, false, false},
        {"gray8 16384 x 16384", 16384, 16384, 8, 0, false, true},
        {"gray8 32768 x 16385", 32768, 16385, 8, 0, false, false},
        {"rgba16 8192 x 8192", 8192, 8192, 16, 6, false, true},
        {"rgba16 8192 x 8193", 8192, 8193, 16, 6, false, false},
        // tRNS adds an alpha channel to the layout: gray16 becomes gray+alpha 16.
        {"gray16 16384 x 16384", 16384, 16384, 16, 0, false, true},
        {"gray16 with tRNS 16384 x 8192", 16384, 8192, 16, 0, true, true},
        {"gray16 with tRNS 16384 x 8193", 16384, 8193, 16, 0, true, false},
        // Products beyond 64 bits saturate instead of wrapping to a small size.
        {"largest PNG", 0x7FFFFFFF, 0x7FFFFFFF, 16, 6, false, false},
    };
    for (const Case& c : cases) {
        Bytes file = png_header(c.width, c.height, c.bit_depth, c.color_type, c.trns);
        Source source = Source::from_memory(file);
        auto image = decode_png(source, allocation_budget);
        ASSERT_FALSE(image) << c.name;
        EXPECT_EQ(image.error().kind, c.within ? LoadErrorKind::decoding : LoadErrorKind::memory_limit) << c.name;
    }
}

TEST(DimensionLimit, RefusedFromTheHeaderAfterTheBudget) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        std::uint8_t bit_depth;
        LoadErrorKind kind;
    };
    // Headers alone: a side within 16384 would go on to the missing data.
    const Case cases[] = {
        {"within both", 16384, 16384, 8, LoadErrorKind::decoding},
        {"wide, within the budget", 32768, 16384, 8, LoadErrorKind::dimension_limit},
        {"tall 1-bit, within the budget", 8, 67108864, 1, LoadErrorKind::dimension_limit},
        {"over the budget and the side", 32768, 16385, 8, LoadErrorKind::memory_limit},
    };
    for (const Case& c : cases) {
        Bytes file = png_header(c.width, c.height, c.bit_depth, 0);
        Source source = Source::from_memory(file);
        auto image = decode_png(source, allocation_budget);
        ASSERT_FALSE(image) << c.name;
        EXPECT_EQ(image.error().kind, c.kind) << c.name;
    }
}

TEST(Budget, SaturatingProduct) {
    EXPECT_EQ(image_bytes(16384, 8192, SampleLayout::rgba8), 536'870'912u);
    EXPECT_EQ(image_bytes(1ull << 32, 1ull << 32, SampleLayout::gray8), UINT64_MAX);
    EXPECT_EQ(image_bytes(1ull << 62, 1, SampleLayout::rgba32f), UINT64_MAX);
    constexpr FormatName png{"PNG"};
    EXPECT_TRUE(png.check_budget(16384, 8192, SampleLayout::rgba8, allocation_budget));
    EXPECT_FALSE(png.check_budget(16384, 8193, SampleLayout::rgba8, allocation_budget));
}

Bytes read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

using testing::operator+;

Bytes le_bytes(std::uint32_t v, int count) {
    Bytes out;
    for (int i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

Bytes be32_bytes(std::uint32_t v) {
    Bytes out;
    put32be(out, v);
    return out;
}

// Small pictures of several formats, each with the bytes its decoder's own
// layout takes: the budget it needs exactly.
struct BudgetCase {
    const char* name;
    const char* extension;
    Bytes file;
    std::uint64_t own_bytes;  // width × height × bytes per pixel of the decoder's layout
    const char* format;       // how the decoder's messages begin
};

std::vector<BudgetCase> budget_cases() {
    Bytes dds = text_bytes("DDS ") + le_bytes(124, 4) + Bytes(4, 0) + le_bytes(4, 4) + le_bytes(4, 4) + Bytes(64, 0) +
                text_bytes("DXT1") + Bytes(40, 0) + Bytes{0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
    Bytes bmp_info = le_bytes(40, 4) + le_bytes(4, 4) + le_bytes(4, 4) + le_bytes(1, 2) + le_bytes(24, 2) + Bytes(24, 0);
    Bytes bmp = text_bytes("BM") + le_bytes(54 + 48, 4) + Bytes(4, 0) + le_bytes(54, 4) + bmp_info + Bytes(48, 9);
    // One run of 16 pixels repeating the opening pixel, then the end marker.
    Bytes qoi = text_bytes("qoif") + be32_bytes(4) + be32_bytes(4) + Bytes{4, 0} + Bytes{0xC0 | 15} +
                Bytes{0, 0, 0, 0, 0, 0, 0, 1};
    Bytes tga = Bytes{0, 0, 2} + Bytes(9, 0) + le_bytes(4, 2) + le_bytes(4, 2) + Bytes{32, 0x28} + Bytes(64, 9);
    return {
        {"PNG rgba8 4 x 4", "png", png_file(4, 4, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, Bytes(64, 9)), 64, "PNG"},
        {"PNG gray8 4 x 4", "png", png_file(4, 4, SPNG_COLOR_TYPE_GRAYSCALE, Bytes(16, 9)), 16, "PNG"},
        {"JPEG rgb8 8 x 8", "jpg", small_jpeg(), 192, "JPEG"},
        {"GIF rgba8 2 x 2", "gif", read_file(TROVIX_CORPUS_DIR "/image-gif/samples/2x2.gif"), 16, "GIF"},
        {"farbfeld rgba16 4 x 4", "ff", text_bytes("farbfeld") + be32_bytes(4) + be32_bytes(4) + Bytes(128, 9), 128,
         "farbfeld"},
        {"PAM rgba8 4 x 4", "pam",
         text_bytes("P7\nWIDTH 4\nHEIGHT 4\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n") + Bytes(64, 9), 64,
         "PNM"},
        {"PGM gray8 4 x 4", "pgm", text_bytes("P5 4 4 255\n") + Bytes(16, 9), 16, "PNM"},
        {"QOI rgba8 4 x 4", "qoi", qoi, 64, "QOI"},
        {"TGA rgba8 4 x 4", "tga", tga, 64, "TGA"},
        {"DDS rgba8 4 x 4", "dds", dds, 64, "DDS"},
        {"BMP rgb8 4 x 4", "bmp", bmp, 48, "BMP"},
        {"HDR rgb8 4 x 4", "hdr", text_bytes("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 4 +X 4\n") + Bytes(64, 9), 48,
         "HDR"},
    };
}

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class BudgetParameter : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(BudgetParameter, ExactlyTheOwnLayoutsBytesPass) {
    const BudgetCase& c = GetParam();
    auto decode = [&](std::uint64_t budget) {
        Source source = Source::from_memory(c.file);
        return decode_straight_rgba(c.extension, source, budget);
    };
    auto whole = decode(allocation_budget);
    ASSERT_TRUE(whole) << whole.error().message;
    auto exact = decode(c.own_bytes);
    EXPECT_TRUE(exact) << (exact ? "" : exact.error().message);
    auto short_by_one = decode(c.own_bytes - 1);
    ASSERT_FALSE(short_by_one);
    EXPECT_EQ(short_by_one.error().kind, LoadErrorKind::memory_limit);
    EXPECT_EQ(short_by_one.error().message.rfind(std::string(c.format) + ": ", 0), 0u) << short_by_one.error().message;
}

INSTANTIATE_TEST_SUITE_P(SmallFiles, BudgetParameter, ::testing::ValuesIn(budget_cases()),
                         [](const ::testing::TestParamInfo<BudgetCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

TEST(DimensionLimit, SixteenThousandThreeHundredEightyFourPasses) {
    struct Case {
        std::uint32_t width, height;
        bool within;
    };
    // Gray keeps these small.
    for (Case c : {Case{16384, 1, true}, Case{1, 16384, true}, Case{16385, 100, false}, Case{100, 16385, false}}) {
        Bytes gray(std::size_t(c.width) * c.height);
        for (std::size_t i = 0; i < gray.size(); ++i) gray[i] = static_cast<std::uint8_t>(i * 7);
        Bytes file = png_file(c.width, c.height, SPNG_COLOR_TYPE_GRAYSCALE, gray);
        Source source = Source::from_memory(file);
        auto image = decode_straight_rgba("png", source);
        if (c.within) {
            ASSERT_TRUE(image) << c.width << " x " << c.height;
            EXPECT_EQ(image->samples.size(), gray.size() * 4);
            EXPECT_EQ(image->samples.data()[4 * 5], gray[5]);
        } else {
            ASSERT_FALSE(image);
            EXPECT_EQ(image.error().kind, LoadErrorKind::dimension_limit) << c.width << " x " << c.height;
            // The same file damaged fails the same way: the side is refused before any data is read.
            file[file.size() - 30] ^= 0xFF;
            Source damaged = Source::from_memory(file);
            EXPECT_EQ(decode_straight_rgba("png", damaged).error().kind, LoadErrorKind::dimension_limit);
        }
    }
}

TEST_F(LoadImage, LargeFileIsReadWhole) {
    // Larger than the first read of a header, so the rest comes in a second read.
    const Bytes noise = testing::noise_bytes(512 * 300 * 3, 1);
    Bytes file = png_file(512, 300, SPNG_COLOR_TYPE_TRUECOLOR, noise);
    ASSERT_GT(file.size(), 200'000u);
    auto image = load_straight_rgba(write("noise.png", file));
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->samples.data()[4 * 1000 + 2], noise[3 * 1000 + 2]);
}

std::string run(const std::string& command, int& status) {
    std::string output;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    status = ::pclose(pipe);
    return output;
}

TEST_F(LoadImage, DecodingToolPrintsWhatTheLoaderSees) {
    const std::string tool = std::string(TROVIX_BUILD_DIR) + "/trovix-decode";
    std::string png = write("two.png", small_png());
    std::string missing = path("missing.png");
    std::string notes = write("notes.png", Bytes{'n', 'o', 't', 'e', 's'});
    int status = -1;
    std::string output =
        run(tool + " '" + png + "' '" + missing + "' '" + path(".png") + "' '" + notes + "'", status);
    // SHA-256 of the straight bytes 200 100 50 255 10 20 30 128; a failure
    // gives its kind, then the load error's message.
    EXPECT_EQ(output, png + "\tok\t2\t1\tc9fb3b351dfcd78fb09323ba232d2d49866e8ea1d1e4168953b76d82423741a4\n" +
                          missing + "\terror\topen\tcannot open file\n" + path(".png") +
                          "\terror\topen\tcannot open file\n" + notes + "\terror\tdecoding\tPNG: not a PNG\n");
    EXPECT_EQ(status, 0);

    std::string premultiplied = run(tool + " --premultiplied '" + png + "'", status);
    EXPECT_TRUE(premultiplied.starts_with(png + "\tok\t2\t1\t"));
    EXPECT_EQ(premultiplied.find("c9fb3b35"), std::string::npos);  // the half-transparent pixel changed

    EXPECT_EQ(run(tool + " --no-hash --dump '" + folder_.string() + "' '" + png + "'", status), png + "\tok\t2\t1\n");
    std::ifstream dumped(folder_ / "two.png.rgba", std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(dumped), {}), small_rgba);
}

}  // namespace
}  // namespace trovix
