/*
 * Checks the TIFF decoder on small files written with libtiff, on two very large pictures, and on
 * a corpus read from disk. An Encoding describes a small file: encode writes it from the samples
 * of fixture_samples and returns its bytes, while expected_rgba works out the RGBA from the same
 * sample_value without looking at the file. Those functions must agree on truncation, channel
 * order and the palette formula, so a change to one needs the same change in the others. Native
 * layouts are compared as decode_tiff returns them, the rest after decode_bytes and rgba_of have
 * brought them to RGBA. The corpus tests have no computed pixels: they compare files with one
 * another or count how many decode.
 */
#include <cmath>
#include <cstring>
#include <map>
#include <regex>

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include "picture/convert.h"
#include "testdata/cost_bombs_tiffexr.h"
#include "picture/formats/format_test_support.h"

namespace trovix {
namespace {

using namespace testing;

// How a fixture is written with libtiff's own encoder.
struct Encoding {
    // The cases fill these members by position and leave the tail to the defaults, so a new member
    // belongs at the end. The name is used for failure traces and is not written to the file.
    const char* name;
    std::uint16_t photometric;
    std::uint16_t channels;  // samples per pixel, alpha included
    // Whole bytes only: fixture_samples and encode take bits / 8 as the size of a sample, which
    // would be 0 for 1 or 4 bits.
    std::uint16_t bits;
    std::uint16_t sample_format = SAMPLEFORMAT_UINT;
    std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;  // for the last sample when there is one beyond the colour
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t compression = COMPRESSION_NONE;
    bool tiled = false;
    bool big_endian = false;
    // Written as a tag alone. The samples are stored in the same order whatever it says, so
    // turning them is left wholly to the reader.
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
};

// Small enough for one 16 × 16 tile, and with unequal sides, so that mixing up width and height
// moves pixels.
constexpr std::uint32_t fixture_width = 3;
constexpr std::uint32_t fixture_height = 2;

// Sample c of pixel i, as a value in [0, 1]: every pixel and every channel
// differ, so flips and swaps show.
double sample_value(std::size_t i, std::size_t c) { return (static_cast<double>(i * 4 + c) * 37.0 + 11.0) / 1000.0; }

// The samples that carry colour. Whatever channels has beyond this is an extra sample: encode then
// writes the ExtraSamples tag, and expected_rgba takes the last sample as alpha.
std::uint16_t colour_channels(const Encoding& e) {
    return e.photometric == PHOTOMETRIC_RGB ? 3 : e.photometric == PHOTOMETRIC_SEPARATED ? 4 : 1;
}

// The raw samples of the fixture, interleaved, in the encoding's type.
std::vector<std::uint8_t> fixture_samples(const Encoding& e) {
    const std::size_t pixels = fixture_width * fixture_height;
    const std::size_t sample_bytes = e.bits / 8;
    // The largest sample_value is (23 * 37 + 11) / 1000 = 0.862, for sample 3 of pixel 5, so the
    // scaled values below stay inside their integer types.
    std::vector<std::uint8_t> out(pixels * e.channels * sample_bytes);
    for (std::size_t i = 0; i < pixels; ++i) {
        for (std::size_t c = 0; c < e.channels; ++c) {
            double v = sample_value(i, c);
            // Interleaved position in bytes: sample 1 of pixel 2 in RGB 16 lies at (2 * 3 + 1) * 2
            // = 14.
            std::uint8_t* at = out.data() + (i * e.channels + c) * sample_bytes;
            if (e.sample_format == SAMPLEFORMAT_IEEEFP) {
                float f = static_cast<float>(v);
                // Four bytes are copied whatever bits says, so a floating-point encoding must have
                // 32 bits or the samples overlap.
                std::memcpy(at, &f, 4);
            } else if (e.bits == 16) {
                // Low bytes that differ from the high bytes catch a byte-order slip.
                std::uint16_t s = static_cast<std::uint16_t>(v * 65535.0);
                // Stored in the host's byte order, also for a big-endian file: libtiff swaps as it
                // writes, and the decoded samples are expected back in host order.
                std::memcpy(at, &s, 2);
            } else {
                *at = static_cast<std::uint8_t>(v * 255.0);
            }
        }
    }
    return out;
}

// Writes the fixture to a scratch file, since TIFFOpen works on a path, then reads the bytes back
// and removes it. The checks are EXPECT because gtest's ASSERT macros return without a value and
// cannot stand in a function that returns one.
std::vector<std::uint8_t> encode(const Encoding& e) {
    char path[] = "/tmp/trovix-tiff-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // mkstemp has already created the file and so reserved the name; TIFFOpen opens it again by
    // path, and this descriptor is not needed.
    close(fd);
    // The second letter fixes the byte order of the file, b for big-endian and l for
    // little-endian, instead of leaving it to the host.
    TIFF* tif = TIFFOpen(path, e.big_endian ? "wb" : "wl");
    EXPECT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, fixture_width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, fixture_height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, e.channels);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, e.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, e.sample_format);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, e.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, e.planar);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, e.compression);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, e.orientation);
    // The tag is set after SamplesPerPixel because libtiff refuses more extra samples than the
    // pixel has samples. Its count is 1, so an encoding can have one sample beyond its colour and
    // no more.
    if (e.channels > colour_channels(e)) {
        std::uint16_t extra[] = {e.extra};
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    const std::size_t sample_bytes = e.bits / 8;
    const auto samples = fixture_samples(e);
    if (e.photometric == PHOTOMETRIC_PALETTE) {
        // Entry i is a colour far from entry i ± 1, so a wrong index shows.
        std::vector<std::uint16_t> red(256), green(256), blue(256);
        // Since 97 and 31 are odd, the products modulo 256 run through all 256 values without a
        // repeat. Times 257 spreads a byte over 16 bits, 255 becoming 65535. Entry 2 is red 194,
        // green 69, blue 253 before that step; expected_rgba repeats the same formula.
        for (int i = 0; i < 256; ++i) {
            red[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(((i * 97) % 256) * 257);
            green[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(((i * 31 + 7) % 256) * 257);
            blue[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>((255 - i) * 257);
        }
        // libtiff takes the length of the three tables from BitsPerSample, 1 << 8 = 256 entries,
        // so that tag has to be set before this one.
        TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
    }
    // Separate planes: plane p holds sample p of every pixel.
    std::vector<std::vector<std::uint8_t>> planes;
    // A single-channel image has one plane under either planar configuration, and its samples are
    // then already in plane order.
    const std::size_t plane_count = e.planar == PLANARCONFIG_SEPARATE ? e.channels : 1;
    const std::size_t pixels = fixture_width * fixture_height;
    for (std::size_t p = 0; p < plane_count; ++p) {
        if (plane_count == 1) {
            planes.push_back(samples);
            break;
        }
        std::vector<std::uint8_t> plane;
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint8_t* at = samples.data() + (i * e.channels + p) * sample_bytes;
            plane.insert(plane.end(), at, at + sample_bytes);
        }
        planes.push_back(plane);
    }
    // The step from one pixel to the next within a plane: 8 bytes for interleaved RGBA 16, 2 bytes
    // when each plane holds a single sample.
    const std::size_t pixel_bytes = (plane_count == 1 ? e.channels : 1) * sample_bytes;
    if (e.tiled) {
        // TIFF tile sides are multiples of 16, so 16 is the smallest there is; the 3 × 2 picture
        // fills one corner and the rest of the tile stays zero.
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
        for (std::size_t p = 0; p < plane_count; ++p) {
            std::vector<std::uint8_t> tile(16 * 16 * pixel_bytes);
            for (std::size_t y = 0; y < fixture_height; ++y) {
                // The rows of the tile are 16 pixels apart, those of the picture 3. For RGBA 8,
                // row 1 goes from byte 12 of the plane to byte 64 of the tile.
                std::memcpy(tile.data() + y * 16 * pixel_bytes, planes[p].data() + y * fixture_width * pixel_bytes,
                            fixture_width * pixel_bytes);
            }
            EXPECT_GE(TIFFWriteTile(tif, tile.data(), 0, 0, 0, static_cast<std::uint16_t>(p)), 0);
        }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);  // two strips per plane
        // Plane by plane, rows in order: a compressed strip can only be written from its start
        // onwards, and the strips of one plane come before those of the next.
        for (std::size_t p = 0; p < plane_count; ++p) {
            for (std::uint32_t y = 0; y < fixture_height; ++y) {
                EXPECT_GE(TIFFWriteScanline(tif, planes[p].data() + y * fixture_width * pixel_bytes, y,
                                            static_cast<std::uint16_t>(p)),
                          0);
            }
        }
    }
    // Closing writes the directory with the tags; the file cannot be read as a TIFF before that.
    TIFFClose(tif);
    auto bytes = read_bytes(path);
    unlink(path);
    return bytes;
}

// A file to write and the layout decode_tiff must report for it.
struct NativeCase {
    Encoding encoding;
    SampleLayout layout;
};

// Layouts read as stored: the decoded samples must be the written ones, bit
// for bit (16-bit and float included).
TEST(TiffDecoder, NativeLayoutsKeepTheirSamplesExactly) {
    // Encodings without an extra sample may give 0 for extra, because encode does not write that
    // tag when channels equals the colour channels.
    const NativeCase cases[] = {
        {{"gray 8", PHOTOMETRIC_MINISBLACK, 1, 8}, SampleLayout::gray8},
        {{"gray+alpha 8 LZW", PHOTOMETRIC_MINISBLACK, 2, 8, SAMPLEFORMAT_UINT, EXTRASAMPLE_UNASSALPHA,
          PLANARCONFIG_CONTIG, COMPRESSION_LZW},
         SampleLayout::gray_alpha8},
        // Interleaved 8-bit RGB comes back already widened to RGBA.
        {{"RGB 8 deflate", PHOTOMETRIC_RGB, 3, 8, SAMPLEFORMAT_UINT, 0, PLANARCONFIG_CONTIG, COMPRESSION_ADOBE_DEFLATE},
         SampleLayout::rgba8},
        {{"RGB 8 tiled", PHOTOMETRIC_RGB, 3, 8, SAMPLEFORMAT_UINT, 0, PLANARCONFIG_CONTIG, COMPRESSION_NONE, true},
         SampleLayout::rgba8},
        {{"RGBA 8 tiled", PHOTOMETRIC_RGB, 4, 8, SAMPLEFORMAT_UINT, EXTRASAMPLE_UNASSALPHA, PLANARCONFIG_CONTIG,
          COMPRESSION_NONE, true},
         SampleLayout::rgba8},
        {{"RGB 8 planes", PHOTOMETRIC_RGB, 3, 8, SAMPLEFORMAT_UINT, 0, PLANARCONFIG_SEPARATE}, SampleLayout::rgb8},
        {{"gray 16 big-endian", PHOTOMETRIC_MINISBLACK, 1, 16, SAMPLEFORMAT_UINT, 0, PLANARCONFIG_CONTIG,
          COMPRESSION_NONE, false, true},
         SampleLayout::gray16},
        {{"gray+alpha 16", PHOTOMETRIC_MINISBLACK, 2, 16}, SampleLayout::gray_alpha16},
        {{"RGB 16 LZW", PHOTOMETRIC_RGB, 3, 16, SAMPLEFORMAT_UINT, 0, PLANARCONFIG_CONTIG, COMPRESSION_LZW},
         SampleLayout::rgb16},
        {{"RGBA 16 planes tiled big-endian", PHOTOMETRIC_RGB, 4, 16, SAMPLEFORMAT_UINT, EXTRASAMPLE_UNASSALPHA,
          PLANARCONFIG_SEPARATE, COMPRESSION_NONE, true, true},
         SampleLayout::rgba16},
        {{"RGB float", PHOTOMETRIC_RGB, 3, 32, SAMPLEFORMAT_IEEEFP}, SampleLayout::rgb32f},
        {{"RGBA float planes deflate", PHOTOMETRIC_RGB, 4, 32, SAMPLEFORMAT_IEEEFP, EXTRASAMPLE_UNASSALPHA,
          PLANARCONFIG_SEPARATE, COMPRESSION_ADOBE_DEFLATE},
         SampleLayout::rgba32f},
    };
    for (const NativeCase& c : cases) {
        SCOPED_TRACE(c.encoding.name);
        const auto bytes = encode(c.encoding);
        Source source = Source::from_memory(bytes);
        // Called directly and not through decode_bytes, so that the layout and the samples are
        // seen as the decoder left them, before any conversion to RGBA.
        auto decoded = decode_tiff(source, allocation_budget);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(decoded->width, fixture_width);
        EXPECT_EQ(decoded->height, fixture_height);
        EXPECT_EQ(decoded->layout, c.layout);
        std::vector<std::uint8_t> samples(decoded->samples.data(), decoded->samples.data() + decoded->samples.size());
        auto expected = fixture_samples(c.encoding);
        // The written samples have three bytes per pixel here and the decoded ones four, so a 255
        // is put after every third: pixel 0 goes from 2, 12, 21 to 2, 12, 21, 255. The decoder
        // must also mark such a picture opaque, as its alpha was made up and not read.
        if (c.layout == SampleLayout::rgba8 && c.encoding.channels == 3) {
            std::vector<std::uint8_t> widened;
            for (std::size_t i = 0; i < expected.size(); i += 3) {
                widened.insert(widened.end(), {expected[i], expected[i + 1], expected[i + 2], 255});
            }
            expected = widened;
            EXPECT_TRUE(decoded->opaque);
        }
        // A plain comparison inside EXPECT_TRUE also fails on a different length, and does not
        // print both buffers.
        EXPECT_TRUE(samples == expected);
    }
}

// Truncates as fixture_samples does. 0.011 * 255 = 2.805 gives 2; rounding to 3 here would make
// the exact comparisons fail.
std::uint8_t to8(double v) { return static_cast<std::uint8_t>(v * 255.0); }

// The fixture's pixels as straight RGBA.
std::vector<std::uint8_t> expected_rgba(const Encoding& e) {
    // Always 8 bits per channel, whatever bits the encoding has. The decoder's 16-bit samples can
    // therefore land one step higher: 0.011 is stored as 720, which rounds to (720 + 128) / 257 =
    // 3, while this gives 2. Planes, tiles, compression and orientation do not enter into it.
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < fixture_width * fixture_height; ++i) {
        const std::uint8_t g = to8(sample_value(i, 0));
        if (e.photometric == PHOTOMETRIC_MINISBLACK) out.insert(out.end(), {g, g, g});
        else if (e.photometric == PHOTOMETRIC_MINISWHITE) {
            // Only the gray is inverted. With an alpha sample beside it, pixel 0 becomes 253, 253,
            // 253 with its alpha still 12.
            const auto w = static_cast<std::uint8_t>(255 - g);
            out.insert(out.end(), {w, w, w});
        } else if (e.photometric == PHOTOMETRIC_PALETTE) {
            // The stored sample is an index into the colour map of encode. Index 2 gives 194, 69,
            // 253.
            out.insert(out.end(), {static_cast<std::uint8_t>((g * 97) % 256),
                                   static_cast<std::uint8_t>((g * 31 + 7) % 256), static_cast<std::uint8_t>(255 - g)});
        } else {
            for (std::size_t c = 0; c < 3; ++c) out.push_back(to8(sample_value(i, c)));
        }
        // The sample after the colour counts as alpha here even if its tag says otherwise; a
        // caller with an unspecified extra sample has to lower channels first.
        out.push_back(e.channels > colour_channels(e) ? to8(sample_value(i, e.channels - 1u)) : 255);
    }
    return out;
}

TEST(TiffDecoder, OtherVariantsGoThroughTheRgbaReader) {
    const Encoding cases[] = {
        {"palette 8", PHOTOMETRIC_PALETTE, 1, 8},
        {"min-is-white 8", PHOTOMETRIC_MINISWHITE, 1, 8},
        {"gray+alpha 8 min-is-white", PHOTOMETRIC_MINISWHITE, 2, 8},
    };
    for (const Encoding& e : cases) {
        SCOPED_TRACE(e.name);
        auto decoded = decode_bytes("tiff", encode(e));
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        auto expected = expected_rgba(e);
        auto got = rgba_of(*decoded);
        // The loop runs over got and indexes both vectors, so a difference in length must stop the
        // test here.
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); i += 4) {
            // RGB with unassociated alpha comes back premultiplied from the RGBA
            // reader and is divided out again, which costs up to 255 / (2 alpha) steps.
            const bool divided = e.photometric == PHOTOMETRIC_RGB && e.channels == 4;
            const int tolerance = divided ? 1 + 255 / (2 * expected[i + 3]) : 0;
            for (std::size_t c = 0; c < 3; ++c) {
                EXPECT_NEAR(got[i + c], expected[i + c], tolerance) << "pixel " << i / 4 << " channel " << c;
            }
            EXPECT_EQ(got[i + 3], expected[i + 3]) << "alpha of pixel " << i / 4;
        }
    }
}

TEST(TiffDecoder, OrientationTurnsTheRowsAndColumnsAsTheRgbaReaderDoes) {
    // The mirrored orientations; the transposed ones (5 to 8) are taken as
    // these, as libtiff's RGBA reader takes them.
    struct Case {
        // The flips tell which stored pixel each shown pixel comes from. Orientation 8 has the
        // same flips as orientation 4, and the picture keeps its width and height.
        std::uint16_t orientation;
        bool flip_horizontally, flip_vertically;
    } cases[] = {{ORIENTATION_TOPRIGHT, true, false}, {ORIENTATION_BOTRIGHT, true, true},
                 {ORIENTATION_BOTLEFT, false, true}, {ORIENTATION_LEFTBOT, false, true}};
    for (const Case& c : cases) {
        // RGB 8 is widened to RGBA as it is read, before the turn.
        for (Encoding e : {Encoding{"RGBA 8", PHOTOMETRIC_RGB, 4, 8}, Encoding{"RGBA 16", PHOTOMETRIC_RGB, 4, 16},
                           Encoding{"RGB 8 LZW", PHOTOMETRIC_RGB, 3, 8, SAMPLEFORMAT_UINT, 0, PLANARCONFIG_CONTIG,
                                    COMPRESSION_LZW}}) {
            SCOPED_TRACE(::testing::Message() << "orientation " << c.orientation << ", " << e.name);
            const int bits = e.bits;
            e.orientation = c.orientation;
            auto decoded = decode_bytes("tiff", encode(e));
            ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
            // expected_rgba ignores the orientation, so this is the picture in stored order, made
            // with the same number of channels so that alpha is right for both RGB and RGBA.
            const auto stored = expected_rgba(Encoding{"8 bits", PHOTOMETRIC_RGB, e.channels, 8});
            auto got = rgba_of(*decoded);
            for (std::size_t y = 0; y < fixture_height; ++y) {
                for (std::size_t x = 0; x < fixture_width; ++x) {
                    // Walks the shown picture and looks up the source. With both flips, pixel (0,
                    // 0) comes from (2, 1), which starts at byte (1 * 3 + 2) * 4 = 20 of the
                    // stored picture.
                    const std::size_t from_x = c.flip_horizontally ? fixture_width - 1 - x : x;
                    const std::size_t from_y = c.flip_vertically ? fixture_height - 1 - y : y;
                    const std::size_t at = (y * fixture_width + x) * 4, from = (from_y * fixture_width + from_x) * 4;
                    for (std::size_t k = 0; k < 4; ++k) {
                        // 16-bit samples are rounded to 8 bits where the expected values are
                        // truncated, hence one step; 8-bit samples must match exactly.
                        EXPECT_NEAR(got[at + k], stored[from + k], bits == 16 ? 1 : 0) << x << "," << y;
                    }
                }
            }
        }
    }
}

TEST(TiffDecoder, AssociatedAlphaComesOutStraight) {
    // Colours stored premultiplied: 8-bit through the native path.
    Encoding e{"RGBA 8 associated", PHOTOMETRIC_RGB, 4, 8, SAMPLEFORMAT_UINT, EXTRASAMPLE_ASSOCALPHA};
    // Four 8-bit samples per pixel, so the indices into the stored samples and into the decoded
    // RGBA are the same.
    auto samples = fixture_samples(e);
    auto decoded = decode_bytes("tiff", encode(e));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    auto got = rgba_of(*decoded);
    for (std::size_t i = 0; i < got.size(); i += 4) {
        // Alpha is the largest sample of its pixel because sample_value grows with the channel, so
        // the colours are valid premultiplied ones. The smallest alpha is 31, so the division
        // below is by a nonzero number.
        const double a = samples[i + 3];
        for (std::size_t c = 0; c < 3; ++c) {
            // In pixel 0 a stored 12 under alpha 31 is 12 * 255 / 31 = 98.7, so 99 is accepted and
            // 98 is not. The tolerance is the half step of rounding to nearest and a little for
            // the floating-point arithmetic.
            const double straight = std::min(255.0, samples[i + c] * 255.0 / a);
            EXPECT_NEAR(got[i + c], straight, 0.5001) << "pixel " << i / 4 << " channel " << c;
        }
        EXPECT_EQ(got[i + 3], samples[i + 3]);
    }
}

TEST(TiffDecoder, EveryPrefixOfAValidFileFails) {
    // One file of a native layout and one that needs the RGBA reader, so both ways through the
    // decoder meet a file cut short. libtiff puts the directory after the strips, so short cuts
    // remove tags and longer ones samples too.
    for (const Encoding& e : {Encoding{"RGB 16 LZW", PHOTOMETRIC_RGB, 3, 16, SAMPLEFORMAT_UINT, 0, PLANARCONFIG_CONTIG,
                                       COMPRESSION_LZW},
                              Encoding{"palette", PHOTOMETRIC_PALETTE, 1, 8}}) {
        SCOPED_TRACE(e.name);
        testing::expect_every_prefix_fails("tiff", encode(e));
    }
}

TEST(TiffDecoder, BudgetIsTestedOnTheImagesOwnLayout) {
    // A header for 16384 × 8193 RGBA 8-bit with one strip that is not there:
    // over the budget by one row, so refused before any strip is read; the same
    // size as gray passes the budget and then fails on the missing data.
    for (auto [channels, photometric, kind] :
         {std::tuple{std::uint16_t{4}, PHOTOMETRIC_RGB, LoadErrorKind::memory_limit},
          std::tuple{std::uint16_t{1}, PHOTOMETRIC_MINISBLACK, LoadErrorKind::decoding}}) {
        // Written by hand since encode only makes 3 × 2 pictures. As RGBA it needs 16384 * 8193 *
        // 4 = 536,936,448 bytes, which is 512 MiB and one row of 65,536; as gray it needs a
        // quarter of that. A width of 16384 is still within the limit on a side, so the budget is
        // what decides.
        char path[] = "/tmp/trovix-tiff-XXXXXX";
        int fd = mkstemp(path);
        close(fd);
        TIFF* tif = TIFFOpen(path, "w");
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 16384);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 8193);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, channels);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        if (channels == 4) {
            std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
        }
        // One strip spans all rows, so the single row written below leaves it far shorter than the
        // header promises.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 8193);
        // Sized for four channels; the gray picture uses the first 16384 bytes of it.
        std::uint8_t row[16384 * 4] = {};
        TIFFWriteScanline(tif, row, 0, 0);  // the rest is never written
        TIFFClose(tif);
        auto decoded = decode_bytes("tif", read_bytes(path));
        unlink(path);
        // The error kind tells the two stages apart: memory_limit for the RGBA picture, decoding
        // for the gray one, which got past the budget.
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().kind, kind) << decoded.error().message;
    }
}

TEST(TiffDecoder, ExtraSamplesThatAreNotAlphaAreLeftOut) {
    // Interleaved RGB widened to RGBA, separate planes, tiles: the extra
    // sample must neither become alpha nor shift the samples after it.
    const Encoding cases[] = {
        {"RGB+extra 8", PHOTOMETRIC_RGB, 4, 8, SAMPLEFORMAT_UINT, EXTRASAMPLE_UNSPECIFIED},
        {"RGB+extra 8 planes", PHOTOMETRIC_RGB, 4, 8, SAMPLEFORMAT_UINT, EXTRASAMPLE_UNSPECIFIED,
         PLANARCONFIG_SEPARATE},
        {"gray+extra 8 tiled", PHOTOMETRIC_MINISBLACK, 2, 8, SAMPLEFORMAT_UINT, EXTRASAMPLE_UNSPECIFIED,
         PLANARCONFIG_CONTIG, COMPRESSION_NONE, true},
        {"RGB+extra 16 LZW", PHOTOMETRIC_RGB, 4, 16, SAMPLEFORMAT_UINT, EXTRASAMPLE_UNSPECIFIED, PLANARCONFIG_CONTIG,
         COMPRESSION_LZW},
    };
    for (const Encoding& e : cases) {
        SCOPED_TRACE(e.name);
        auto decoded = decode_bytes("tiff", encode(e));
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        // sample_value depends on the pixel and the channel but not on the number of channels, so
        // dropping the extra one leaves the expected colours as they were and makes alpha 255. An
        // extra sample taken for alpha or for the next pixel's colour then shows as a difference.
        Encoding without = e;
        without.channels = colour_channels(e);
        EXPECT_LE(testing::max_difference(rgba_of(*decoded), expected_rgba(without)), e.bits == 16 ? 1 : 0);
    }
}

TEST(TiffDecoder, BilevelIsBudgetedAsGrayAndDecodes) {
    // 16384 × 9000 is 590 MB as RGBA but 147 MB as the gray it is: a few
    // kilobytes of CCITT G4 that must decode.
    char path[] = "/tmp/trovix-tiff-XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    // min-is-white and one bit per pixel: the decoder must expand the bits to gray and invert
    // them.
    ASSERT_TRUE(cost_bombs::write_tiff(path, 16384, 9000, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4));
    auto decoded = decode_bytes("tif", read_bytes(path));
    unlink(path);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    // Checked before the pixels are read, because the offsets below are computed from these sizes.
    ASSERT_EQ(decoded->width, 16384u);
    ASSERT_EQ(decoded->height, 9000u);
    // Set bits are black in min-is-white: rows 0, 1000, ... wholly, the
    // others in their first 2048 pixels.
    struct Pixel {
        // The points lie on both sides of each edge: 2047 and 2048 around the end of the black
        // run, and (9000, 1000) in a wholly black row at a place where its neighbours are white.
        // The last row shows whether the decoding kept in step to the end.
        std::size_t x, y;
        std::uint8_t gray;
    } pixels[] = {{0, 0, 0}, {16383, 0, 0}, {0, 1, 0}, {2047, 1, 0}, {2048, 1, 255},
                  {16383, 999, 255}, {9000, 1000, 0}, {16383, 8999, 255}, {2047, 8999, 0}};
    for (const Pixel& p : pixels) {
        // Four bytes per pixel: the picture was budgeted as gray, but decode_bytes hands it over
        // as RGBA.
        const std::uint8_t* at = decoded->samples.data() + (p.y * 16384 + p.x) * 4;
        EXPECT_EQ(at[0], p.gray) << p.x << "," << p.y;
        EXPECT_EQ(at[1], p.gray) << p.x << "," << p.y;
        EXPECT_EQ(at[3], 255) << p.x << "," << p.y;
    }
}

TEST(TiffDecoder, SixteenBitGrayRoundsEveryWay) {
    // (v + 128) / 257 after min-is-white's 65535 - v; an unspecified extra
    // sample is left out. Keeping the high byte would give 255, 127, 0 and
    // 0, 128, 255.
    struct Case {
        const char* name;
        std::uint16_t photometric;
        bool extra;
        // The results for the three values below, in their order.
        std::uint8_t expected[3];
    } cases[] = {
        {"min-is-white", PHOTOMETRIC_MINISWHITE, false, {254, 127, 1}},
        {"min-is-white, unspecified extra", PHOTOMETRIC_MINISWHITE, true, {254, 127, 1}},
        {"min-is-black, unspecified extra", PHOTOMETRIC_MINISBLACK, true, {1, 128, 254}},
    };
    // For min-is-black: (200 + 128) / 257 = 1, (32896 + 128) / 257 = 128, (65300 + 128) / 257 =
    // 254. For min-is-white 200 first becomes 65335, then 254.
    const std::uint16_t values[] = {200, 32896, 65300};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char path[] = "/tmp/trovix-tiff-XXXXXX";
        int fd = mkstemp(path);
        close(fd);
        TIFF* tif = TIFFOpen(path, "w");
        ASSERT_NE(tif, nullptr);
        const std::uint16_t channels = c.extra ? 2 : 1;
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 3);
        // A single row of three pixels, so one scanline is the whole picture.
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, channels);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        if (c.extra) {
            std::uint16_t extra[] = {EXTRASAMPLE_UNSPECIFIED};
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
        }
        std::vector<std::uint16_t> row;
        for (std::uint16_t v : values) {
            row.push_back(v);
            if (c.extra) row.push_back(0x1234);  // would show as alpha 18 if taken for one
        }
        EXPECT_GE(TIFFWriteScanline(tif, row.data(), 0, 0), 0);
        TIFFClose(tif);
        auto decoded = decode_bytes("tif", read_bytes(path));
        unlink(path);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        const auto got = rgba_of(*decoded);
        // Three RGBA pixels. The extra sample must not have added a pixel or a channel.
        ASSERT_EQ(got.size(), 12u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(got[i * 4], c.expected[i]) << "value " << values[i];
            EXPECT_EQ(got[i * 4 + 2], c.expected[i]) << "value " << values[i];
            EXPECT_EQ(got[i * 4 + 3], 255) << "value " << values[i];
        }
    }
}

TEST(TiffDecoder, SequenceVariantsWithTheSameHashAgree) {
    // image-tiff's sequence files: one trailing hash, one set of pixel values.
    std::map<std::string, std::vector<std::pair<std::string, std::vector<std::uint8_t>>>> groups;
    // Captures the eight hexadecimal digits just before the extension; they are the key of the
    // group.
    const std::regex hash(R"(-([0-9a-f]{8})\.tiff$)");
    for (const auto& path : files_under(corpus_path("image-tiff/images/seq"), ".tiff")) {
        std::smatch match;
        // The match holds iterators into this string, so it must be a named object that lives
        // until match[1] is used below.
        const std::string name = path.filename().string();
        if (!std::regex_search(name, match, hash)) continue;
        // The associated-alpha variant stores the same numbers with another
        // meaning, so its straight colours differ by design.
        if (name.find("-rgba-") != std::string::npos && name.find("unassoc") == std::string::npos) continue;
        auto decoded = decode_bytes("tiff", read_bytes(path.string()));
        // A variant that does not decode is left out and is no failure by itself; the count at the
        // end catches too many of them missing.
        if (decoded) groups[match[1]].emplace_back(name, rgba_of(*decoded));
    }
    int compared = 0;
    for (const auto& [key, members] : groups) {
        // Each member is compared with the first, so a group of n files gives n - 1 comparisons
        // and a group of one gives none.
        for (std::size_t i = 1; i < members.size(); ++i) {
            EXPECT_TRUE(members[i].second == members[0].second) << members[i].first << " vs " << members[0].first;
            ++compared;
        }
    }
    // Without this the test would pass with an empty corpus or with nothing decoded.
    EXPECT_GT(compared, 20);
}

TEST(TiffDecoder, PnmTwinsAndFlowerDepthsShowTheSamePicture) {
    for (const char* name : {"minisblack-1c-8b", "rgb-3c-8b", "miniswhite-1c-1b"}) {
        SCOPED_TRACE(name);
        const std::string base = std::string("image-tiff/images/") + name;
        // The twin's extension follows from its samples: ppm for RGB, pbm for one bit, pgm for
        // gray.
        const std::string twin = std::string(name) == "rgb-3c-8b" ? "ppm" : std::string(name) == "miniswhite-1c-1b" ? "pbm" : "pgm";
        auto tiff = decode_bytes("tiff", read_bytes(corpus_path(base + ".tiff")));
        auto pnm = decode_bytes(twin, read_bytes(corpus_path(base + "." + twin)));
        ASSERT_TRUE(tiff.has_value()) << tiff.error().message;
        ASSERT_TRUE(pnm.has_value()) << pnm.error().message;
        EXPECT_TRUE(rgba_of(*tiff) == rgba_of(*pnm));
    }

    // The 8-bit interleaved RGB file is the measure for the other RGB depths. It lies in the
    // folder walked below, so it is also compared with itself.
    auto reference = decode_bytes("tif", read_bytes(corpus_path("libtiff-pics/depth/flower-rgb-contig-08.tif")));
    ASSERT_TRUE(reference.has_value());
    const auto expected = rgba_of(*reference);
    int decoded_count = 0;
    for (const auto& path : files_under(corpus_path("libtiff-pics/depth"), ".tif")) {
        auto decoded = decode_bytes("tif", read_bytes(path.string()));
        if (!decoded) continue;
        // Counted before the filter on the name, so the gray, palette and CMYK files that decode
        // count towards the minimum as well.
        ++decoded_count;
        const std::string name = path.filename().string();
        // Only the RGB files keep the reference's colours; palettes are
        // quantised, gray and CMYK converted.
        if (name.find("rgb") == std::string::npos) continue;
        // Allows for the bits a shallow file lacks: cut to its top two bits, 63 becomes 0, which
        // is within 64; cut to its top four, 15 becomes 0, within 16. Other depths may be one step
        // off through rounding.
        const int tolerance = name.find("-02") != std::string::npos ? 64 : name.find("-04") != std::string::npos ? 16 : 1;
        EXPECT_LE(testing::max_difference(rgba_of(*decoded), expected), tolerance) << name;
    }
    EXPECT_GE(decoded_count, 12);
}

TEST(TiffDecoder, EveryCorpusFileEndsCleanly) {
    // A file that fails to decode is accepted, as the corpus has a folder of bad ones; what counts
    // is that decode_bytes returns for each file, with either a picture or an error.
    int decoded_count = 0, files = 0;
    for (const char* folder : {"libtiff-pics", "image-tiff", "image-rs-image/images/tiff",
                               "image-rs-image/regression/tiff", "image-rs-image/bad/tiff", "pillow"}) {
        for (const char* extension : {".tif", ".tiff"}) {
            for (const auto& path : files_under(corpus_path(folder), extension)) {
                ++files;
                auto decoded = decode_bytes("tiff", read_bytes(path.string()));
                if (decoded) {
                    ++decoded_count;
                    // Whatever layout the file had, the result holds four bytes for every pixel.
                    EXPECT_EQ(decoded->samples.size(), decoded->width * decoded->height * 4) << path;
                }
            }
        }
    }
    // The two minimums keep the test from passing on a missing corpus or on a decoder that refuses
    // nearly everything.
    EXPECT_GT(files, 200);
    EXPECT_GT(decoded_count, files / 2);
}

}  // namespace
}  // namespace trovix
