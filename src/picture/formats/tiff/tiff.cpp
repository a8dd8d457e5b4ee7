#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <tiffio.h>

#include "picture/convert.h"
#include "picture/formats/formats.h"
#include "picture/formats/tiff/tiff_source.h"

namespace trovix {

// How this decoder's messages begin.
constexpr FormatName tiff_format{"TIFF"};

namespace {

using tiff_reading::open_source;
using tiff_reading::SourceFile;
using tiff_reading::TiffHandle;

struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t samples_per_pixel = 1;
    std::uint16_t bits_per_sample = 1;
    std::uint16_t sample_format = SAMPLEFORMAT_UINT;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint16_t orientation = ORIENTATION_TOPLEFT;
    std::uint16_t extra_count = 0;
    std::uint16_t* extra_types = nullptr;
    // How the samples are cut into blocks: tiles, or strips of rows.
    bool tiled = false;
    std::uint32_t tile_width = 0, tile_height = 0;
    std::uint32_t rows_per_strip = 0;  // at least 1 and at most the height, once the height is known
};

// The directory's facts, taken once: the budget, the tests of the blocks'
// work and the reading of the blocks all go by this one copy.
Header read_header(TIFF* tif) {
    Header h;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &h.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &h.samples_per_pixel);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &h.bits_per_sample);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &h.sample_format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &h.planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &h.orientation);
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &h.extra_count, &h.extra_types);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &h.photometric)) h.photometric = 0xffff;
    h.tiled = TIFFIsTiled(tif) != 0;
    if (h.tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &h.tile_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &h.tile_height);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &h.rows_per_strip);
        if (h.rows_per_strip == 0 || h.rows_per_strip > h.height) h.rows_per_strip = h.height;
    }
    return h;
}

// Every strip or tile is unpacked whole, so the work of a decode is the
// bytes of all the blocks of the planes read (and one block is the largest
// buffer it needs). Real encoders fit their blocks to the picture: strips of
// whole rows, tiles of 16 to 1024 pixels a side (mostly 256 or 512) or one
// tile over the picture rounded up to 16, which cover at most about four
// times a small picture's area; samples beside the shown ones (extra
// samples that are not alpha) are a few at most. Beyond four times the
// picture's own layout, plus a constant that lets a tiny picture sit in an
// ordinary tile, a file is refused as damaged: a tile thousands of pixels a
// side around a one-pixel picture, tiles far wider than a narrow picture,
// dozens of interleaved samples that are never shown.
constexpr std::uint64_t block_allowance = std::uint64_t{32} << 20;

Result<void> check_work(TIFF* tif, const Header& h, SampleLayout layout, std::uint64_t planes) {
    std::uint64_t block_bytes = 0, blocks = 0;
    if (h.tiled) {
        if (h.tile_width == 0 || h.tile_height == 0) return tiff_format.damaged("bad tile size");
        block_bytes = TIFFTileSize64(tif);
        blocks = ((std::uint64_t{h.width} + h.tile_width - 1) / h.tile_width) *
                 ((std::uint64_t{h.height} + h.tile_height - 1) / h.tile_height);
    } else {
        block_bytes = TIFFStripSize64(tif);
        blocks = (std::uint64_t{h.height} + h.rows_per_strip - 1) / h.rows_per_strip;
    }
    // The sides are at most 16384 and a block's bytes fit 64 bits, but their
    // product need not: it stops at the largest value.
    std::uint64_t work = 0;
    if (__builtin_mul_overflow(block_bytes, blocks, &work) || __builtin_mul_overflow(work, planes, &work)) {
        work = UINT64_MAX;
    }
    if (block_bytes == 0 || work > 4 * image_bytes(h.width, h.height, layout) + block_allowance) {
        return tiff_format.damaged("strips or tiles far larger than the picture");
    }
    return {};
}

enum class Alpha { none, straight, premultiplied };

// The layouts read sample by sample as the file stores them; everything else
// goes through libtiff's RGBA reader. Extra samples other than a first one
// that is alpha are left out, as the RGBA reader leaves them out.
struct Native {
    SampleLayout layout;
    Alpha alpha;
    std::size_t kept_samples;  // colour, then alpha when there is one
    bool invert;               // min-is-white gray
};

std::optional<Native> native_layout(const Header& h) {
    if (h.planar != PLANARCONFIG_CONTIG && h.planar != PLANARCONFIG_SEPARATE) return std::nullopt;
    int colour_channels = 0;
    if (h.photometric == PHOTOMETRIC_MINISBLACK || h.photometric == PHOTOMETRIC_MINISWHITE) colour_channels = 1;
    else if (h.photometric == PHOTOMETRIC_RGB) colour_channels = 3;
    else return std::nullopt;
    if (h.samples_per_pixel < colour_channels) return std::nullopt;

    // The RGBA reader looks only at the first extra sample for alpha.
    Alpha alpha = Alpha::none;
    if (h.samples_per_pixel > colour_channels && h.extra_count >= 1 && h.extra_types != nullptr) {
        if (h.extra_types[0] == EXTRASAMPLE_UNASSALPHA) alpha = Alpha::straight;
        else if (h.extra_types[0] == EXTRASAMPLE_ASSOCALPHA) alpha = Alpha::premultiplied;
    }
    const bool gray = colour_channels == 1;
    const bool has_alpha = alpha != Alpha::none;
    const std::size_t kept = static_cast<std::size_t>(colour_channels) + (has_alpha ? 1 : 0);
    const bool invert = h.photometric == PHOTOMETRIC_MINISWHITE;
    if (h.sample_format == SAMPLEFORMAT_UINT && h.bits_per_sample == 8) {
        return Native{gray ? (has_alpha ? SampleLayout::gray_alpha8 : SampleLayout::gray8)
                           : (has_alpha ? SampleLayout::rgba8 : SampleLayout::rgb8),
                      alpha, kept, invert};
    }
    if (h.sample_format == SAMPLEFORMAT_UINT && h.bits_per_sample == 16) {
        return Native{gray ? (has_alpha ? SampleLayout::gray_alpha16 : SampleLayout::gray16)
                           : (has_alpha ? SampleLayout::rgba16 : SampleLayout::rgb16),
                      alpha, kept, invert};
    }
    if (h.sample_format == SAMPLEFORMAT_IEEEFP && h.bits_per_sample == 32 && !gray) {
        return Native{has_alpha ? SampleLayout::rgba32f : SampleLayout::rgb32f, alpha, kept, false};
    }
    return std::nullopt;
}

// How decoded blocks (strips or tiles) are laid into the image. With separate
// planes a block holds one sample per pixel, which goes to sample `plane` of
// each pixel. Contiguous 8-bit RGB is widened to RGBA on the way, while the
// block is still in cache, so that the picture needs no second buffer and no
// second pass.
struct Placement {
    std::uint8_t* image;
    std::size_t image_bytes;
    std::size_t image_width;
    std::size_t pixel_bytes;        // in the image
    std::size_t block_pixel_bytes;  // in a decoded block
    std::size_t kept_bytes;         // of each block pixel, the rest being extra samples left out
    std::size_t sample_bytes;
    bool separate;
    bool widen_rgb;
};

// Copies `rows` rows of `columns` pixels from a decoded block `block_width`
// pixels wide into the image at (x, y).
void place_block(const Placement& p, const std::uint8_t* block, std::size_t block_width, std::size_t columns,
                 std::size_t rows, std::size_t x, std::size_t y, std::size_t plane) {
    for (std::size_t r = 0; r < rows; ++r) {
        std::uint8_t* out = p.image + ((y + r) * p.image_width + x) * p.pixel_bytes;
        const std::uint8_t* in = block + r * block_width * p.block_pixel_bytes;
        if (p.separate) {
            for (std::size_t c = 0; c < columns; ++c) {
                std::memcpy(out + c * p.pixel_bytes + plane * p.sample_bytes, in + c * p.sample_bytes, p.sample_bytes);
            }
        } else if (p.widen_rgb && p.block_pixel_bytes == 3) {
            rgb8_to_rgba8(in, out, columns);
        } else if (p.widen_rgb) {
            for (std::size_t c = 0; c < columns; ++c) {
                std::memcpy(out + c * 4, in + c * p.block_pixel_bytes, 3);
                out[c * 4 + 3] = 255;
            }
        } else if (p.block_pixel_bytes == p.pixel_bytes) {
            std::memcpy(out, in, columns * p.pixel_bytes);
        } else {
            for (std::size_t c = 0; c < columns; ++c) {
                std::memcpy(out + c * p.pixel_bytes, in + c * p.block_pixel_bytes, p.kept_bytes);
            }
        }
    }
}

// Damaged data, in libtiff's words when it gave any.
tl::unexpected<LoadError> damaged_data(const SourceFile& file, std::string what = "damaged image data") {
    if (file.first_error[0] == '\0') return tiff_format.damaged(what);
    return tiff_format.damaged(what + ": " + file.first_error);
}

// A variant libtiff's reader says it has no way to read, in its words.
tl::unexpected<LoadError> unsupported_variant(const char* message) {
    return tiff_format.unsupported(std::string("unsupported variant: ") + message);
}

// Reads the first `planes` planes (all of a contiguous image).
Result<void> read_native(TIFF* tif, const SourceFile& file, const Header& h, const Placement& placement,
                         std::size_t planes) {
    const std::size_t block_pixel_bytes = placement.block_pixel_bytes;
    const std::size_t width = h.width;
    const std::size_t height = h.height;
    auto damaged = [&] { return damaged_data(file); };
    // Every block is placed by the header's size, into the image's buffer:
    // the two must agree, whoever made the buffer, and a plane must lie
    // within a pixel.
    if (width != placement.image_width || std::uint64_t{width} * height * placement.pixel_bytes > placement.image_bytes ||
        (placement.separate && planes * placement.sample_bytes > placement.pixel_bytes) ||
        placement.kept_bytes > placement.pixel_bytes) {
        return tiff_format.damaged("picture larger than its buffer");
    }

    if (h.tiled) {
        const std::uint32_t tile_width = h.tile_width, tile_height = h.tile_height;
        if (tile_width == 0 || tile_height == 0) return damaged();
        const tmsize_t tile_size = TIFFTileSize(tif);
        const std::uint64_t expected = std::uint64_t{tile_width} * tile_height * block_pixel_bytes;
        if (tile_size <= 0 || static_cast<std::uint64_t>(tile_size) < expected) return damaged();
        std::vector<std::uint8_t> tile(static_cast<std::size_t>(tile_size));
        for (std::size_t plane = 0; plane < planes; ++plane) {
            for (std::size_t y = 0; y < height; y += tile_height) {
                for (std::size_t x = 0; x < width; x += tile_width) {
                    ttile_t index = TIFFComputeTile(tif, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 0,
                                                    static_cast<std::uint16_t>(plane));
                    if (TIFFReadEncodedTile(tif, index, tile.data(), tile_size) < 0 || file.damaged_data) {
                        return damaged();
                    }
                    place_block(placement, tile.data(), tile_width, std::min<std::size_t>(tile_width, width - x),
                                std::min<std::size_t>(tile_height, height - y), x, y, plane);
                }
            }
        }
        return {};
    }

    const std::uint32_t rows_per_strip = h.rows_per_strip;
    if (rows_per_strip == 0) return damaged();
    // Strips stored as the image wants them decode straight into it; the
    // others go through one strip at a time.
    const bool direct = !placement.separate && !placement.widen_rgb && block_pixel_bytes == placement.pixel_bytes;
    PixelBuffer strip;
    if (!direct) {
        auto allocated = PixelBuffer::allocate(width * rows_per_strip * block_pixel_bytes);
        if (!allocated) return tl::unexpected(allocated.error());
        strip = std::move(*allocated);
    }
    for (std::size_t plane = 0; plane < planes; ++plane) {
        for (std::size_t y = 0; y < height; y += rows_per_strip) {
            const std::size_t rows = std::min<std::size_t>(rows_per_strip, height - y);
            tstrip_t index = TIFFComputeStrip(tif, static_cast<std::uint32_t>(y), static_cast<std::uint16_t>(plane));
            const auto wanted = static_cast<tmsize_t>(width * rows * block_pixel_bytes);
            std::uint8_t* target = direct ? placement.image + y * width * placement.pixel_bytes : strip.data();
            if (TIFFReadEncodedStrip(tif, index, target, wanted) != wanted || file.damaged_data) return damaged();
            if (!direct) place_block(placement, target, width, width, rows, 0, y, plane);
        }
    }
    return {};
}

// Min-is-white gray stores 0 for white: the gray sample becomes max - v,
// alpha stays as stored.
template <class Sample>
void invert_gray(std::uint8_t* image, std::size_t pixels, std::size_t channels) {
    constexpr Sample max = static_cast<Sample>(~Sample{0});
    for (std::size_t i = 0; i < pixels; ++i) {
        Sample v;
        std::memcpy(&v, image + i * channels * sizeof(Sample), sizeof(Sample));
        v = static_cast<Sample>(max - v);
        std::memcpy(image + i * channels * sizeof(Sample), &v, sizeof(Sample));
    }
}

// Turns the stored rows to top-left order the way libtiff's RGBA reader does,
// so that both paths agree: mirrored orientations are flipped, and the
// transposed ones (5 to 8) are treated as their untransposed counterparts.
void orient(std::uint8_t* image, std::size_t width, std::size_t height, std::size_t pixel_bytes,
            std::uint16_t orientation) {
    const bool flip_horizontally = orientation == ORIENTATION_TOPRIGHT || orientation == ORIENTATION_RIGHTTOP ||
                                   orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_RIGHTBOT;
    const bool flip_vertically = orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_RIGHTBOT ||
                                 orientation == ORIENTATION_BOTLEFT || orientation == ORIENTATION_LEFTBOT;
    flip(image, width, height, pixel_bytes, flip_vertically, flip_horizontally);
}

// The layout of the samples the RGBA reader works from: gray or colour, with
// alpha when the reader found it, 16-bit when the file's samples are. Bilevel,
// 2- and 4-bit gray are gray8, palettes their colours (rgb8), YCbCr and CMYK
// rgb8. The picture is written as rgba8 straight away, the layout the
// conversion would give; the budget is tested on this one.
SampleLayout rgba_reader_layout(const TIFFRGBAImage& reader) {
    const bool gray = reader.photometric == PHOTOMETRIC_MINISBLACK || reader.photometric == PHOTOMETRIC_MINISWHITE;
    const bool wide = reader.bitspersample == 16;
    const bool alpha = reader.alpha != 0;
    if (gray) return alpha ? (wide ? SampleLayout::gray_alpha16 : SampleLayout::gray_alpha8)
                           : (wide ? SampleLayout::gray16 : SampleLayout::gray8);
    return alpha ? (wide ? SampleLayout::rgba16 : SampleLayout::rgba8) : (wide ? SampleLayout::rgb16 : SampleLayout::rgb8);
}

Result<DecodedImage> read_through_rgba(TIFF* tif, SourceFile& file, const Header& h, std::uint64_t budget) {
    char message[1024] = {};
    if (!TIFFRGBAImageOK(tif, message)) return unsupported_variant(message);
    // Begin reads no strip: it sets up the colour tables the reader needs,
    // and only then finds out whether it has a way to unpack the samples
    // (it has none for a palette of 16-bit indices, 2-bit RGB or 16-bit
    // CMYK). It fails for want of memory; for values in the directory it
    // reports as errors (YCbCr coefficients of 0) or a palette without its
    // colours, which are damage; or, saying so only in its message, for a
    // variant it cannot read.
    TIFFRGBAImage reader;
    if (!TIFFRGBAImageBegin(&reader, tif, 1, message)) {
        if (errno == ENOMEM) file.out_of_memory = true;
        if (file.damaged_data) return damaged_data(file, "bad header");
        std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (h.photometric == PHOTOMETRIC_PALETTE && !TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) {
            return tiff_format.damaged("palette without its colours");
        }
        return unsupported_variant(message);
    }
    struct End {
        TIFFRGBAImage* reader;
        ~End() { TIFFRGBAImageEnd(reader); }
    } end{&reader};
    if (auto within = tiff_format.check_budget(h.width, h.height, rgba_reader_layout(reader), budget); !within) {
        return tl::unexpected(within.error());
    }
    // With separate planes the reader reads the colour planes and alpha.
    const std::uint64_t planes = h.planar == PLANARCONFIG_SEPARATE ? std::min<std::uint16_t>(h.samples_per_pixel, 4) : 1;
    if (auto work = check_work(tif, h, rgba_reader_layout(reader), planes); !work) return tl::unexpected(work.error());
    // libtiff's reader gets its first tile through a call that, for tiles
    // stored uncompressed and read without a memory map, wants the read
    // buffer to be exactly one tile: its own buffer is rounded up to 1 KiB,
    // which a small tile (16 × 16 bilevel is 32 bytes) is not. A buffer of
    // exactly one tile, lent for the decode, suits it; every tile of such a
    // file is that size.
    std::vector<std::uint8_t> tile_buffer;
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (h.tiled && compression == COMPRESSION_NONE) {
        tile_buffer.resize(static_cast<std::size_t>(TIFFTileSize(tif)));
        TIFFReadBufferSetup(tif, tile_buffer.data(), static_cast<tmsize_t>(tile_buffer.size()));
    }
    // The reader took the picture's size from the same directory; the raster
    // it fills is sized by the header's.
    if (reader.width != h.width || reader.height != h.height) return tiff_format.damaged("bad header");
    reader.req_orientation = ORIENTATION_TOPLEFT;
    const std::size_t pixels = std::size_t{h.width} * h.height;
    auto samples = PixelBuffer::allocate(pixels * 4);
    if (!samples) return tl::unexpected(samples.error());
    // malloc's alignment suits the 32-bit words libtiff writes.
    auto* raster = reinterpret_cast<std::uint32_t*>(samples->data());
    if (TIFFRGBAImageGet(&reader, raster, h.width, h.height) == 0 || file.damaged_data) return damaged_data(file);
    // The reader packs associated alpha as stored and premultiplies
    // unassociated alpha itself, but only for RGB: gray with alpha keeps its
    // stored values.
    const bool premultiplied = reader.alpha == EXTRASAMPLE_ASSOCALPHA ||
                               (reader.alpha == EXTRASAMPLE_UNASSALPHA && reader.photometric == PHOTOMETRIC_RGB);

    // Each word is A << 24 | B << 16 | G << 8 | R: bytes R, G, B, A only on a
    // little-endian machine.
    if constexpr (std::endian::native == std::endian::big) {
        for (std::size_t i = 0; i < pixels; ++i) raster[i] = __builtin_bswap32(raster[i]);
    }
    if (premultiplied) unpremultiply<std::uint8_t>(samples->data(), pixels, 4, ZeroAlphaColour::cleared);
    // Without alpha the reader packs every pixel with alpha 255.
    return DecodedImage{h.width, h.height, SampleLayout::rgba8, std::move(*samples), reader.alpha == 0};
}


Result<DecodedImage> decode_opened(SourceFile& file, std::uint64_t budget) {
    TiffHandle tif = open_source(file);
    if (!tif) return tiff_format.damaged("bad header");
    // libtiff passes over a tag whose data lies past the end of the file,
    // with only a warning: a palette image cut before its colour map would
    // come out as gray. Reading the directory never asks for bytes the file
    // lacks unless it is cut short.
    if (file.came_up_short) return tiff_format.damaged("file cut short");
    Header h = read_header(tif.get());
    if (h.width == 0 || h.height == 0) return tiff_format.damaged("empty image");

    auto native = native_layout(h);
    if (!native) return read_through_rgba(tif.get(), file, h, budget);

    if (auto within = tiff_format.check_budget(h.width, h.height, native->layout, budget); !within) {
        return tl::unexpected(within.error());
    }
    const bool separate = h.planar == PLANARCONFIG_SEPARATE && h.samples_per_pixel > 1;
    // Planes past the kept samples are never read.
    const std::size_t planes = separate ? native->kept_samples : 1;
    if (auto work = check_work(tif.get(), h, native->layout, planes); !work) return tl::unexpected(work.error());
    // The common photograph, interleaved 8-bit RGB, is decoded straight into
    // the RGBA it would be converted to anyway.
    const bool widen_rgb = native->layout == SampleLayout::rgb8 && !separate;
    const SampleLayout output = widen_rgb ? SampleLayout::rgba8 : native->layout;
    const std::size_t pixel_bytes = bytes_per_pixel(output);
    const std::size_t pixels = std::size_t{h.width} * h.height;
    const std::size_t sample_bytes = h.bits_per_sample / 8u;
    const std::size_t channels = native->kept_samples;
    auto samples = PixelBuffer::allocate(pixels * pixel_bytes);
    if (!samples) return tl::unexpected(samples.error());
    const Placement placement{samples->data(),
                              samples->size(),
                              h.width,
                              pixel_bytes,
                              separate ? sample_bytes : sample_bytes * h.samples_per_pixel,
                              sample_bytes * channels,
                              sample_bytes,
                              separate,
                              widen_rgb};
    if (auto read = read_native(tif.get(), file, h, placement, planes); !read) return tl::unexpected(read.error());
    orient(samples->data(), h.width, h.height, pixel_bytes, h.orientation);

    if (native->invert) {
        if (sample_bytes == 1) invert_gray<std::uint8_t>(samples->data(), pixels, channels);
        else invert_gray<std::uint16_t>(samples->data(), pixels, channels);
    }
    if (native->alpha == Alpha::premultiplied) {
        if (h.bits_per_sample == 8) unpremultiply<std::uint8_t>(samples->data(), pixels, channels, ZeroAlphaColour::cleared);
        else if (h.bits_per_sample == 16) unpremultiply<std::uint16_t>(samples->data(), pixels, channels, ZeroAlphaColour::cleared);
        else unpremultiply<float>(samples->data(), pixels, channels, ZeroAlphaColour::cleared);
    }
    return DecodedImage{h.width, h.height, output, std::move(*samples), native->alpha == Alpha::none};
}

}  // namespace

Result<DecodedImage> decode_tiff(Source& source, std::uint64_t budget) {
    // A file of unknown size (not a regular one) is taken as endless; its
    // reads end it.
    SourceFile file{source, source.known_size().value_or(UINT64_MAX)};
    // libtiff fails a read or the opening alike whether the file is damaged
    // or its buffer could not be had; errno at its report tells which.
    errno = 0;
    auto decoded = decode_opened(file, budget);
    if (!decoded && file.out_of_memory) return tiff_format.error(LoadErrorKind::memory_limit, "out of memory");
    return decoded;
}

}  // namespace trovix
