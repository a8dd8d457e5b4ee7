#pragma once
// TIFF files whose header multiplies the work of a small picture: a tile far
// larger than the picture, tiny tiles, a strip per row, samples the picture
// does not show, claimed strip sizes far beyond what a strip needs, tag data
// the picture does not need. Each comes with a "-baseline" partner, the same
// picture laid out the way ordinary encoders write it, so that a benchmark
// can tell what the layout costs. The pictures are written with libtiff's
// own encoder. For the cost benchmark and the decoder's tests.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <tiffio.h>

namespace trovix::cost_bombs::tiff {

// How one file is laid out.
struct Layout {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint16_t samples = 1;  // per pixel, extra samples included
    std::uint16_t bits = 8;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    std::uint16_t compression = COMPRESSION_ADOBE_DEFLATE;
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    std::uint32_t tile_width = 0;  // 0: strips
    std::uint32_t tile_height = 0;
    std::uint32_t rows_per_strip = 0;  // 0: one strip
    // Bytes written after each strip's or tile's own data, counted in its
    // byte count: a claimed size far beyond what the block needs.
    std::uint32_t trailing = 0;
    std::uint16_t first_extra = EXTRASAMPLE_UNSPECIFIED;  // what the first extra sample is; the rest are unspecified
};

// Sample c of pixel (x, y): squares of 8 × 8 in a ramp, which deflate
// shrinks well while still having work to do; the same for every layout of
// one picture.
inline std::uint8_t pattern(std::uint32_t x, std::uint32_t y, std::uint32_t c) {
    return static_cast<std::uint8_t>((x >> 3) + (y >> 3) * 3 + c * 85);
}

// The raw bytes of rows [y, y + rows) of columns [x, x + columns), `stride`
// pixels apart, in plane `plane` (or all samples, interleaved, when contig).
inline std::vector<std::uint8_t> block_bytes(const Layout& l, std::uint32_t x, std::uint32_t y, std::uint32_t columns,
                                             std::uint32_t rows, std::uint32_t stride, std::uint16_t plane) {
    const std::uint32_t samples = l.planar == PLANARCONFIG_SEPARATE ? 1 : l.samples;
    const std::size_t row_bytes = (std::size_t{stride} * samples * l.bits + 7) / 8;
    std::vector<std::uint8_t> out(row_bytes * rows, 0);
    const std::size_t sample_bytes = l.bits >= 8 ? l.bits / 8u : 0;
    // Associated alpha: colour never exceeds the alpha it is multiplied by.
    const bool associated = l.first_extra == EXTRASAMPLE_ASSOCALPHA && l.samples > 1;
    const std::uint32_t alpha_sample = l.samples - 1u;
    for (std::uint32_t r = 0; r < rows && y + r < l.height; ++r) {
        std::uint8_t* row = out.data() + r * row_bytes;
        for (std::uint32_t i = 0; i < columns && x + i < l.width; ++i) {
            for (std::uint32_t s = 0; s < samples; ++s) {
                const std::uint32_t sample = l.planar == PLANARCONFIG_SEPARATE ? plane : s;
                std::uint8_t v = pattern(x + i, y + r, sample);
                if (associated && sample < alpha_sample) v = std::min(v, pattern(x + i, y + r, alpha_sample));
                const std::size_t index = std::size_t{i} * samples + s;
                if (sample_bytes == 0) {
                    // Packed: the top bits of the pattern, most significant first.
                    const std::size_t bit = index * l.bits;
                    const unsigned value = v >> (8 - l.bits);
                    row[bit / 8] |= static_cast<std::uint8_t>(value << (8 - l.bits - bit % 8));
                } else {
                    for (std::size_t b = 0; b < sample_bytes; ++b) row[index * sample_bytes + b] = v;
                }
            }
        }
    }
    return out;
}

// Writes one block through the codec, then its trailing bytes by hand when
// it has any (libtiff then records the longer byte count).
inline bool write_block(TIFF* tif, const Layout& l, std::uint32_t index, std::vector<std::uint8_t> bytes) {
    const bool tiled = l.tile_width != 0;
    if (l.trailing == 0) {
        const auto size = static_cast<tmsize_t>(bytes.size());
        return (tiled ? TIFFWriteEncodedTile(tif, index, bytes.data(), size)
                      : TIFFWriteEncodedStrip(tif, index, bytes.data(), size)) >= 0;
    }
    // Trailing bytes only with no compression: the block as stored, then zeros.
    bytes.resize(bytes.size() + l.trailing, 0);
    const auto size = static_cast<tmsize_t>(bytes.size());
    return (tiled ? TIFFWriteRawTile(tif, index, bytes.data(), size) : TIFFWriteRawStrip(tif, index, bytes.data(), size)) >=
           0;
}

inline bool write(const std::string& path, const Layout& l) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, l.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, l.planar);
    if (l.compression == COMPRESSION_ADOBE_DEFLATE) TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 1);
    // Lossy WebP does not keep colour within alpha, which associated alpha
    // needs; with alpha it is written losslessly.
    if (l.compression == COMPRESSION_WEBP && l.samples == 4) TIFFSetField(tif, TIFFTAG_WEBP_LOSSLESS, 1);
    // YCbCr is written from RGB by the JPEG codec, subsampled 2 × 2.
    if (l.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    const std::uint16_t colour = l.photometric == PHOTOMETRIC_RGB || l.photometric == PHOTOMETRIC_YCBCR ? 3 : 1;
    if (l.samples > colour) {
        std::vector<std::uint16_t> extra(l.samples - colour, EXTRASAMPLE_UNSPECIFIED);
        extra[0] = l.first_extra;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(extra.size()), extra.data());
    }
    if (l.photometric == PHOTOMETRIC_PALETTE) {
        std::vector<std::uint16_t> map(std::size_t{1} << l.bits);
        for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<std::uint16_t>(i * 65535 / (map.size() - 1));
        TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    }
    const std::uint16_t planes = l.planar == PLANARCONFIG_SEPARATE ? l.samples : 1;
    bool ok = true;
    if (l.tile_width != 0) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, l.tile_width);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, l.tile_height);
        for (std::uint16_t p = 0; p < planes && ok; ++p) {
            for (std::uint32_t y = 0; y < l.height && ok; y += l.tile_height) {
                for (std::uint32_t x = 0; x < l.width && ok; x += l.tile_width) {
                    ok = write_block(tif, l, TIFFComputeTile(tif, x, y, 0, p),
                                     block_bytes(l, x, y, l.tile_width, l.tile_height, l.tile_width, p));
                }
            }
        }
    } else {
        const std::uint32_t rows = l.rows_per_strip == 0 ? l.height : l.rows_per_strip;
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
        for (std::uint16_t p = 0; p < planes && ok; ++p) {
            for (std::uint32_t y = 0; y < l.height && ok; y += rows) {
                ok = write_block(tif, l, TIFFComputeStrip(tif, y, p),
                                 block_bytes(l, 0, y, l.width, std::min(rows, l.height - y), l.width, p));
            }
        }
    }
    TIFFClose(tif);
    return ok;
}

// The directory of a 1 × 1 gray picture (its one pixel 0x80) that holds
// `tags` private tags of `bytes` bytes each, all sharing one block of data at
// offset 4096, which the file must reach.
inline std::vector<std::uint8_t> with_tags(std::uint32_t tags, std::uint32_t bytes) {
    std::vector<std::uint8_t> out = {'I', 'I', 42, 0, 16, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0};
    auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    const std::uint32_t plain[][4] = {{256, 4, 1, 1}, {257, 4, 1, 1}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
                                      {273, 4, 1, 8}, {277, 3, 1, 1}, {278, 4, 1, 1}, {279, 4, 1, 1}};
    put(static_cast<std::uint32_t>(std::size(plain)) + tags, 2);
    for (const auto& e : plain) put(e[0], 2), put(e[1], 2), put(e[2], 4), put(e[3], 4);
    for (std::uint32_t t = 0; t < tags; ++t) put(40000 + t, 2), put(1, 2), put(bytes, 4), put(4096, 4);
    put(0, 4);
    return out;
}

// The same as a file, sparse past its directory.
inline bool write_with_tags(const std::string& path, std::uint32_t tags, std::uint32_t bytes) {
    const auto out = with_tags(tags, bytes);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    ok = std::fclose(f) == 0 && ok;
    return ok && ::truncate(path.c_str(), static_cast<off_t>(4096 + std::uint64_t{bytes})) == 0;
}

struct CostFile {
    std::string name;
    Layout layout;
    // Writes the file instead of `layout` when set.
    bool (*make)(const std::string& path) = nullptr;
};

inline bool write(const std::string& path, const CostFile& file) {
    return file.make != nullptr ? file.make(path) : write(path, file.layout);
}

inline std::vector<CostFile> all() {
    std::vector<CostFile> files;
    auto pair = [&](const std::string& name, const Layout& hostile, const Layout& baseline) {
        files.push_back({name, hostile});
        files.push_back({name + "-baseline", baseline});
    };
    // A side over 16384 whose gray fits the budget: refused from the header.
    pair("tiff-64x8388416-gray", {.width = 64, .height = 8388416, .rows_per_strip = 16},
         {.width = 64, .height = 16384});
    // One deflated 13008² tile, 169 MB of samples, for one pixel.
    pair("tiff-1x1-in-one-13008-tile", {.tile_width = 13008, .tile_height = 13008},
         {.tile_width = 16, .tile_height = 16});
    // 16 × 16 tiles: 700,000 of them, against the same picture in 256².
    pair("tiff-rgb-16384x10900-in-16-tiles",
         {.width = 16384, .height = 10900, .samples = 3, .photometric = PHOTOMETRIC_RGB, .tile_width = 16,
          .tile_height = 16},
         {.width = 16384, .height = 10900, .samples = 3, .photometric = PHOTOMETRIC_RGB, .tile_width = 256,
          .tile_height = 256});
    // A strip per row of a tall picture, against strips of 64 rows.
    pair("tiff-gray-16384x16384-a-strip-a-row", {.width = 16384, .height = 16384, .rows_per_strip = 1},
         {.width = 16384, .height = 16384, .rows_per_strip = 64});
    // Tiles 16384 wide and 16 high over a picture 16 wide: the tiles cover
    // 1024 times the picture.
    pair("tiff-16x16384-in-16384x16-tiles", {.width = 16, .height = 16384, .tile_width = 16384, .tile_height = 16},
         {.width = 16, .height = 16384, .tile_width = 16, .tile_height = 16});
    // 60 unspecified 8-bit samples beside the gray one, interleaved: the
    // picture is gray, its strips 61 times as large.
    pair("tiff-gray-2048x2048-with-60-extra-samples", {.width = 2048, .height = 2048, .samples = 61, .rows_per_strip = 16},
         {.width = 2048, .height = 2048, .rows_per_strip = 16});
    // The same extra samples in planes of their own, which are never read.
    pair("tiff-gray-2048x2048-with-60-extra-planes",
         {.width = 2048, .height = 2048, .samples = 61, .planar = PLANARCONFIG_SEPARATE, .rows_per_strip = 16},
         {.width = 2048, .height = 2048, .rows_per_strip = 16});
    // Uncompressed 1 × 1 whose strip claims 100 MB more than its one byte.
    pair("tiff-1x1-strip-claiming-100mb",
         {.compression = COMPRESSION_NONE, .trailing = 100'000'000}, {.compression = COMPRESSION_NONE});
    // Tag data the picture does not need: one private tag of 500 MB (a hole)
    // and 4000 private tags sharing 100 KB (a 150 KB file), against the same
    // picture with no private tag.
    files.push_back({"tiff-1x1-with-a-500mb-tag", {}, [](const std::string& path) {
                         return write_with_tags(path, 1, 500'000'000);
                     }});
    files.push_back({"tiff-1x1-with-a-500mb-tag-baseline", {}, [](const std::string& path) {
                         return write_with_tags(path, 0, 0);
                     }});
    files.push_back({"tiff-1x1-with-4000-tags-of-100kb", {}, [](const std::string& path) {
                         return write_with_tags(path, 4000, 100'000);
                     }});
    files.push_back({"tiff-1x1-with-4000-tags-of-100kb-baseline", {}, [](const std::string& path) {
                         return write_with_tags(path, 0, 0);
                     }});
    return files;
}

}  // namespace trovix::cost_bombs::tiff
