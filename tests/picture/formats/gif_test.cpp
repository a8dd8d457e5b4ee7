// GIF decoding: fixtures encoded here with giflib, the first frames of the
// pygif suite, the image-gif and Pillow files, and every cut of a file.

#include <gif_lib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "picture/formats/format_test_support.h"
#include "testdata/cost_bombs_misc.h"

namespace trovix {
namespace {

namespace fs = std::filesystem;
using namespace testing;

const fs::path corpus = TROVIX_CORPUS_DIR;

Result<DecodedImage> decode(std::span<const std::uint8_t> bytes) { return decode_bytes("gif", bytes); }

int write_bytes(GifFileType* gif, const GifByteType* data, int length) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

GifColorType colour_of(int index, int table) {
    // Distinct per index and per table, so a local table used in place of the
    // global one (or the other way round) shows.
    return GifColorType{static_cast<GifByteType>(index * 4 + table), static_cast<GifByteType>(255 - index * 3),
                        static_cast<GifByteType>((index * 37 + table * 50) & 0xFF)};
}

struct GifCase {
    const char* name;
    int screen_width, screen_height;
    int left, top, width, height;
    bool interlaced;
    bool local_table;
    int transparent;  // index made transparent by the control extension, or -1
};

// The first image, then a second that covers the whole screen in another
// colour: it must never show.
Bytes encode_gif(const GifCase& c) {
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, write_bytes, &error);
    EGifSetGifVersion(gif, true);
    ColorMapObject* global = GifMakeMapObject(64, nullptr);
    ColorMapObject* local = GifMakeMapObject(64, nullptr);
    for (int i = 0; i < 64; ++i) {
        global->Colors[i] = colour_of(i, 0);
        local->Colors[i] = colour_of(i, 1);
    }
    EXPECT_EQ(EGifPutScreenDesc(gif, c.screen_width, c.screen_height, 6, 0, global), GIF_OK);
    if (c.transparent >= 0) {
        GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 10, c.transparent};
        GifByteType extension[4];
        EGifGCBToExtension(&control, extension);
        EXPECT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension), GIF_OK);
    }
    EXPECT_EQ(EGifPutImageDesc(gif, c.left, c.top, c.width, c.height, c.interlaced, c.local_table ? local : nullptr),
              GIF_OK);
    std::vector<int> order;
    if (c.interlaced) {
        for (int start : {0, 4, 2, 1}) {
            for (int y = start; y < c.height; y += start == 0 || start == 4 ? 8 : start == 2 ? 4 : 2) order.push_back(y);
        }
    } else {
        for (int y = 0; y < c.height; ++y) order.push_back(y);
    }
    for (int y : order) {
        std::vector<GifPixelType> line(static_cast<std::size_t>(c.width));
        for (int x = 0; x < c.width; ++x) line[static_cast<std::size_t>(x)] = static_cast<GifPixelType>((x + y * 7) % 64);
        EXPECT_EQ(EGifPutLine(gif, line.data(), c.width), GIF_OK);
    }
    // With a table of its own: giflib's encoder drops the first image's local
    // table without freeing it when the next image has none.
    EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, c.screen_width, c.screen_height, false, local), GIF_OK);
    std::vector<GifPixelType> filled(static_cast<std::size_t>(c.screen_width), 63);
    for (int y = 0; y < c.screen_height; ++y) EXPECT_EQ(EGifPutLine(gif, filled.data(), c.screen_width), GIF_OK);
    EXPECT_EQ(EGifCloseFile(gif, &error), GIF_OK);
    GifFreeMapObject(global);
    GifFreeMapObject(local);
    return out;
}

Bytes expected_picture(const GifCase& c) {
    Bytes rgba(std::size_t(c.screen_width) * c.screen_height * 4, 0);
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            int sx = c.left + x, sy = c.top + y;
            int index = (x + y * 7) % 64;
            if (sx >= c.screen_width || sy >= c.screen_height || index == c.transparent) continue;
            GifColorType colour = colour_of(index, c.local_table ? 1 : 0);
            std::uint8_t* p = &rgba[(std::size_t(sy) * c.screen_width + sx) * 4];
            p[0] = colour.Red;
            p[1] = colour.Green;
            p[2] = colour.Blue;
            p[3] = 255;
        }
    }
    return rgba;
}

class EncodedGif : public ::testing::TestWithParam<GifCase> {};

TEST_P(EncodedGif, ShowsTheFirstFrameAtItsOffsetOnTransparentBlack) {
    const GifCase& c = GetParam();
    auto image = decode(encode_gif(c));
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, std::size_t(c.screen_width));
    EXPECT_EQ(image->height, std::size_t(c.screen_height));
    EXPECT_EQ(rgba_of(*image), expected_picture(c));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, EncodedGif,
    ::testing::Values(GifCase{"frame_inside_screen", 20, 20, 5, 5, 10, 10, false, false, -1},
                    GifCase{"whole_screen", 9, 6, 0, 0, 9, 6, false, false, -1},
                    GifCase{"interlaced", 7, 19, 0, 1, 7, 17, true, false, -1},
                    GifCase{"local_table", 12, 8, 2, 1, 9, 5, false, true, -1},
                    GifCase{"transparent_index", 12, 8, 1, 1, 10, 6, false, false, 9},
                    GifCase{"clipped_at_the_screen_edge", 10, 10, 6, 4, 8, 9, false, false, -1},
                    GifCase{"entirely_outside_the_screen", 10, 10, 12, 0, 4, 4, false, false, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Gif, EveryCutBeforeTheFirstFrameEndsFails) {
    GifCase c{"cut", 20, 20, 5, 5, 10, 10, true, true, 3};
    Bytes file = encode_gif(c);
    Bytes expected = expected_picture(c);
    // Everything after the first frame is never read, so cuts there do not matter.
    std::size_t first_complete = 0;
    for (std::size_t length = 0; length <= file.size(); ++length) {
        auto image = decode(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length)));
        if (first_complete == 0 && image) first_complete = length;
        if (first_complete == 0) {
            EXPECT_EQ(image.error().kind, LoadErrorKind::decoding) << length;
        } else {
            ASSERT_TRUE(image) << length;
            EXPECT_EQ(rgba_of(*image), expected) << length;
        }
    }
    // Past the header (13 bytes), both colour tables (192 each), the control
    // extension (8) and the image descriptor (10), and before the second frame.
    EXPECT_GT(first_complete, 415u);
    EXPECT_LT(first_complete, file.size() - 20);
}

// A frame whose codes name indices past the four colours of the global
// table (the code size of 3 allows up to 7). Only a pixel that shows may
// use one; the transparent index may lie past the table.
TEST(Gif, IndexPastTheTableFailsOnlyWhereItShows) {
    struct Case {
        const char* name;
        std::uint16_t screen_width, screen_height;
        std::uint16_t frame_width;
        std::vector<unsigned> indices;  // the frame's rows, frame_width each
        int transparent;                // or -1
        std::optional<Bytes> expected;  // nothing: damaged
    };
    const Bytes red = {0xff, 0, 0, 255}, green = {0, 0xff, 0, 255}, none = {0, 0, 0, 0};
    auto join = [](std::initializer_list<Bytes> pixels) {
        Bytes out;
        for (const Bytes& p : pixels) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const Case cases[] = {
        {"last_pixel_shown", 4, 1, 4, {0, 1, 0, 5}, -1, std::nullopt},
        {"first_pixel_shown", 4, 1, 4, {7, 0, 0, 0}, -1, std::nullopt},
        {"in_a_clipped_column", 3, 1, 4, {0, 1, 0, 5}, -1, join({red, green, red})},
        {"in_a_clipped_row", 2, 1, 2, {0, 1, 6, 6}, -1, join({red, green})},
        {"transparent_past_the_table", 3, 1, 3, {0, 5, 1}, 5, join({red, none, green})},
        {"another_than_the_transparent", 3, 1, 3, {0, 5, 6}, 5, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cost_bombs::misc::GifCodes codes(3);
        codes.put(codes.clear());
        // A clear before each index keeps the code width at 4 bits.
        for (unsigned index : c.indices) {
            codes.put(index);
            codes.put(codes.clear());
        }
        const auto rows = static_cast<std::uint16_t>(c.indices.size() / c.frame_width);
        Bytes file = cost_bombs::misc::gif_with_frame(c.screen_width, c.screen_height, c.frame_width, rows, codes.finish());
        if (c.transparent >= 0) {
            const Bytes control = {0x21, 0xf9, 4, 1, 0, 0, static_cast<std::uint8_t>(c.transparent), 0};
            file.insert(file.begin() + 25, control.begin(), control.end());  // after the screen and its table
        }
        auto image = decode(file);
        if (!c.expected) {
            EXPECT_FALSE(image);
            if (!image) {
                EXPECT_EQ(image.error().kind, LoadErrorKind::decoding);
            }
            continue;
        }
        ASSERT_TRUE(image) << image.error().message;
        EXPECT_EQ(rgba_of(*image), *c.expected);
    }
}

std::map<std::string, std::string> read_conf(const fs::path& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.starts_with("[")) section = line.substr(1, line.find(']') - 1);
        auto equals = line.find(" = ");
        if (equals == std::string::npos) {
            if (line.ends_with(" =")) values[section + "." + line.substr(0, line.size() - 2)] = "";
            continue;
        }
        values[section + "." + line.substr(0, equals)] = line.substr(equals + 3);
    }
    return values;
}

// pygif counts as one frame several images shown without a delay between
// them; here a frame is one image, so these show only their first image.
const std::set<std::string> first_image_only = {"images-combine", "images-overlap", "high-color",
                                                "dispose-restore-previous"};
// Cases where the suite and this loader part ways on purpose.
const std::map<std::string, LoadErrorKind> refused = {
    {"no-data", LoadErrorKind::no_image},                // no image descriptor at all
    {"image-zero-width", LoadErrorKind::decoding},       // image descriptor without any image data
    {"image-zero-height", LoadErrorKind::decoding},
    {"image-zero-size", LoadErrorKind::decoding},
    {"max-codes", LoadErrorKind::decoding},              // LZW code size 11: giflib takes at most 8
    {"max-width", LoadErrorKind::dimension_limit},       // 65535 × 1
    {"max-height", LoadErrorKind::dimension_limit},
};

TEST(PygifSuite, FirstFramesMatch) {
    const fs::path folder = corpus / "pygif-test-suite";
    std::ifstream list(folder / "TESTS");
    std::string test;
    int matched = 0;
    while (list >> test) {
        SCOPED_TRACE(test);
        auto conf = read_conf(folder / (test + ".conf"));
        auto image = load_straight_rgba((folder / conf["config.input"]).string());
        if (auto refusal = refused.find(test); refusal != refused.end()) {
            ASSERT_FALSE(image);
            EXPECT_EQ(image.error().kind, refusal->second);
            continue;
        }
        // A plain-text extension comes before a real image here, which is shown.
        if (conf["config.frames"].empty() && test != "plain-text") {
            EXPECT_FALSE(image);
            continue;
        }
        ASSERT_TRUE(image) << image.error().message;
        EXPECT_EQ(std::to_string(image->width), conf["config.width"]);
        EXPECT_EQ(std::to_string(image->height), conf["config.height"]);
        if (first_image_only.contains(test) || test == "plain-text") continue;
        Bytes expected;
        if (!conf["frame0.pixels"].empty()) {
            expected = read_bytes(folder / conf["frame0.pixels"]);
        } else {
            auto png = load_straight_rgba((folder / conf["frame0.image"]).string());
            ASSERT_TRUE(png);
            expected = rgba_of(*png);
        }
        EXPECT_EQ(rgba_of(*image), expected);
        ++matched;
    }
    EXPECT_GE(matched, 60);
}

TEST(Gif, OtherSuites) {
    // Valid samples, two with first frames rendered by another decoder.
    for (const auto& entry : fs::directory_iterator(corpus / "image-gif/samples")) {
        if (entry.path().extension() == ".gif") {
            EXPECT_TRUE(load_straight_rgba(entry.path().string())) << entry.path();
        }
    }
    for (const char* name : {"alpha_gif_a.gif", "sample_1.gif"}) {
        auto image = load_straight_rgba((corpus / "image-rs-image/images/gif/simple" / name).string());
        auto reference =
            load_straight_rgba((corpus / "image-rs-image/reference/gif/simple" / (std::string(name) + ".png")).string());
        ASSERT_TRUE(image) << name;
        ASSERT_TRUE(reference) << name;
        EXPECT_EQ(rgba_of(*image), rgba_of(*reference)) << name;
    }
    // No colour table at all: the file is still a picture.
    for (const char* name : {"no_palette.gif", "no_palette_with_background.gif", "no_palette_with_transparency.gif"}) {
        EXPECT_TRUE(load_straight_rgba((corpus / "pillow" / name).string())) << name;
    }
    // Screens of 11390 × 12595 and 6727 × 65351 pixels are refused from the header.
    for (const char* name : {"crashtest/issue-96-small-codesize-2.gif", "stall/issue-101-infinite-empty-loop.gif"}) {
        auto image = load_straight_rgba((corpus / "image-gif" / name).string());
        ASSERT_FALSE(image) << name;
        EXPECT_EQ(image.error().kind, LoadErrorKind::memory_limit) << name;
    }
    // Cut short inside the frame data, or out-of-range codes; a screen 23850
    // high is refused from its header before its codes are read.
    const std::pair<const char*, LoadErrorKind> refusals[] = {
        {"pillow/decompression_bomb.gif", LoadErrorKind::decoding},
        {"pillow/zero_width.gif", LoadErrorKind::decoding},
        {"image-gif/crashtest/issue-117-out-of-range.gif", LoadErrorKind::dimension_limit},
    };
    for (const auto& [name, kind] : refusals) {
        auto image = load_straight_rgba((corpus / name).string());
        ASSERT_FALSE(image) << name;
        EXPECT_EQ(image.error().kind, kind) << name;
    }
}

}  // namespace
}  // namespace trovix
