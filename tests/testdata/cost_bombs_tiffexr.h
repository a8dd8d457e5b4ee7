#pragma once
// Files whose decoding cost (wall time, peak memory) tells whether the TIFF
// and EXR decoders read only what the picture needs, each beside a baseline
// of the same size that decodes normally. make(path) writes the file; the
// padded ones are sparse, so writing them costs next to nothing, while a
// decoder that reads the whole file still pays for every byte of the hole.
// For the cost benchmark and the decoders' tests.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <tiffio.h>

#include "testdata/bombs.h"

namespace trovix::cost_bombs {

// 900 MB behind a header over the budget: a loader that refuses from the
// header reads none of it, one that reads first pays for all of it.
inline constexpr std::uint64_t padded_size = 900'000'000;
// Just past 1 GiB: far beyond any picture within the budget, so that a cap on
// the file's size, or an offset that stops at 30 bits, refuses a good picture.
inline constexpr std::uint64_t past_a_gibibyte = (std::uint64_t{1} << 30) + 4096;

// Writes `bytes` and extends the file with a hole to `size` bytes (when larger).
inline bool write_padded(const std::string& path, const bombs::Bytes& bytes, std::uint64_t size) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) return false;
    }
    if (size <= bytes.size()) return true;
    return ::truncate(path.c_str(), static_cast<off_t>(size)) == 0;
}

// A one-sample TIFF of width × height in one strip, `bits` (1 or 8) to a
// sample, with the given photometric interpretation and compression.
inline bool write_tiff(const std::string& path, std::uint32_t width, std::uint32_t height, std::uint16_t bits,
                       std::uint16_t photometric, std::uint16_t compression) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    const std::size_t row_bytes = (std::size_t{width} * bits + 7) / 8;
    // Every bit of the first eighth of each row's pixels is set, none of the
    // rest; every 1000th row has every bit set.
    std::vector<std::uint8_t> plain(row_bytes, 0), marked(row_bytes, 0xff);
    for (std::size_t x = 0; x < width / 8; ++x) {
        if (bits == 1) plain[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
        else plain[x] = 0xff;
    }
    bool ok = true;
    for (std::uint32_t y = 0; y < height && ok; ++y) {
        ok = TIFFWriteScanline(tif, (y % 1000 == 0 ? marked : plain).data(), y, 0) >= 0;
    }
    TIFFClose(tif);
    return ok;
}

struct CostBomb {
    const char* name;
    const char* extension;
    bool (*make)(const std::string& path);
};

inline std::vector<CostBomb> tiff_exr() {
    return {
        // Refused from the header: 768 MiB of gray claimed, then a hole.
        {"tiff_over_budget_padded_900mb", "tif",
         [](const std::string& path) { return write_padded(path, bombs::tiff(16384, 16384 * 3), padded_size); }},
        // Baseline: the same header claiming 1 × 1, the same size of file.
        {"tiff_modest_padded_900mb", "tif",
         [](const std::string& path) { return write_padded(path, bombs::tiff(1, 1), padded_size); }},
        {"exr_over_budget_padded_900mb", "exr",
         [](const std::string& path) { return write_padded(path, bombs::exr(16384, 16384), padded_size); }},
        {"exr_modest_padded_900mb", "exr",
         [](const std::string& path) { return write_padded(path, bombs::exr(1, 1), padded_size); }},
        // A few kilobytes of CCITT G4 that are 16384 × 9000 bilevel pixels.
        {"tiff_g4_bilevel_16384x9000", "tif",
         [](const std::string& path) {
             return write_tiff(path, 16384, 9000, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4);
         }},
        // Baseline: the same picture as ordinary 8-bit gray, deflated.
        {"tiff_gray8_deflate_16384x9000", "tif",
         [](const std::string& path) {
             return write_tiff(path, 16384, 9000, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE);
         }},
        // A small first page, then a hole past 1 GiB: decodes.
        {"tiff_small_page_then_past_1gib", "tif",
         [](const std::string& path) {
             return write_tiff(path, 64, 48, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE) &&
                    ::truncate(path.c_str(), static_cast<off_t>(past_a_gibibyte)) == 0;
         }},
    };
}

}  // namespace trovix::cost_bombs
