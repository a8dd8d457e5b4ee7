#pragma once
// Cost bombs for PNG and JPEG: small valid files whose decode would cost far
// more than an ordinary file of the same picture size, each named with the
// ordinary file it is to be compared with. Made here, row by row, so that the
// largest of them never needs its picture held whole. Shared by the decoders'
// tests (at small sizes) and the cost benchmark (at the sizes below).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <spng.h>

namespace trovix::cost_bombs {

struct CostBomb {
    const char* name;
    const char* extension;
    bool (*make)(const std::string& path);  // writes the file, false when it cannot
    // The entry whose decode this one is held to; nullptr for a baseline
    // itself. Progressive JPEGs with many scans are held to the default
    // progressive file of the same picture, which is what a reasonable
    // encoder writes; that one is shown against the baseline file.
    const char* baseline;
};

// A picture of squares 64 pixels wide in `levels` gray levels, the same at
// every bit depth once scaled to 8 bits. Returns the sample of (x, y) in
// 0 .. levels - 1.
inline unsigned square_level(std::uint32_t x, std::uint32_t y, unsigned levels) {
    return (x / 64 + y / 64) % levels;
}

// A gray PNG (colour type 0), or an indexed one whose palette holds the same
// grays, of `depth` bits per sample, from square_level; an 8-bit file holds
// the levels of `levels_depth` scaled to 8 bits, so that it shows the same
// picture as the packed file it is compared with.
inline bool write_png(const std::string& path, std::uint32_t width, std::uint32_t height, int depth, bool indexed,
                      int levels_depth, bool interlaced = false) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_png_file(ctx, file);
    spng_ihdr ihdr{width, height, static_cast<std::uint8_t>(depth),
                   static_cast<std::uint8_t>(indexed ? SPNG_COLOR_TYPE_INDEXED : SPNG_COLOR_TYPE_GRAYSCALE), 0, 0,
                   static_cast<std::uint8_t>(interlaced ? 1 : 0)};
    bool ok = spng_set_ihdr(ctx, &ihdr) == 0;
    const unsigned levels = 1u << levels_depth;
    const unsigned scale = 255 / (levels - 1);
    if (indexed) {
        spng_plte plte{};
        plte.n_entries = levels;
        for (unsigned i = 0; i < levels; ++i) {
            auto v = static_cast<std::uint8_t>(i * scale);
            plte.entries[i] = spng_plte_entry{v, v, v, 255};
        }
        ok = ok && spng_set_plte(ctx, &plte) == 0;
    }
    ok = ok && spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) == 0;
    std::vector<std::uint8_t> row((std::size_t{width} * depth + 7) / 8);
    int r = 0;
    for (std::uint32_t y = 0; ok && r == 0; ++y) {
        spng_row_info info{};
        if (spng_get_row_info(ctx, &info) != 0) break;
        std::fill(row.begin(), row.end(), 0);
        for (std::uint32_t x = 0; x < width; ++x) {
            unsigned level = square_level(x, info.row_num, levels);
            unsigned value = (depth == 8 && !indexed) ? level * scale : level;
            std::size_t bit = std::size_t{x} * depth;
            row[bit / 8] |= static_cast<std::uint8_t>(value << (8 - depth - bit % 8));
        }
        r = spng_encode_row(ctx, row.data(), row.size());
    }
    ok = ok && r == SPNG_EOI;
    spng_ctx_free(ctx);
    return std::fclose(file) == 0 && ok;
}

// One scan of a progressive script: components (-1 for all), band, bits.
struct Scan {
    int component;
    int ss, se, ah, al;
};

// A gray or YCbCr JPEG, baseline when `script` is empty and `simple` is
// false, else progressive: libjpeg's default script when `simple`, otherwise
// the given scans. The picture is a smooth diagonal ramp (gray) or a
// photo-like mix of gradients and noise (colour).
inline bool write_jpeg(const std::string& path, std::uint32_t width, std::uint32_t height, bool colour,
                       bool simple, const std::vector<Scan>& script, int quality = 90) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);  // a failure here exits: only the bench and tests make these
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = width;
    info.image_height = height;
    info.input_components = colour ? 3 : 1;
    info.in_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    std::vector<jpeg_scan_info> scans;
    if (simple) {
        jpeg_simple_progression(&info);
    } else if (!script.empty()) {
        for (const Scan& s : script) {
            jpeg_scan_info scan{};
            if (s.component < 0) {
                scan.comps_in_scan = info.num_components;
                for (int c = 0; c < info.num_components; ++c) scan.component_index[c] = c;
            } else {
                scan.comps_in_scan = 1;
                scan.component_index[0] = s.component;
            }
            scan.Ss = s.ss, scan.Se = s.se, scan.Ah = s.ah, scan.Al = s.al;
            scans.push_back(scan);
        }
        info.scan_info = scans.data();
        info.num_scans = static_cast<int>(scans.size());
    }
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(std::size_t{width} * (colour ? 3 : 1));
    std::uint32_t noise = 12345;
    while (info.next_scanline < height) {
        const std::uint32_t y = info.next_scanline;
        for (std::uint32_t x = 0; x < width; ++x) {
            if (!colour) {
                row[x] = static_cast<JSAMPLE>((std::uint64_t{x} + y) * 255 / (std::uint64_t{width} + height));
                continue;
            }
            noise = noise * 1664525u + 1013904223u;
            int grain = static_cast<int>(noise >> 28) - 8;
            auto clamp = [](long v) { return static_cast<JSAMPLE>(v < 0 ? 0 : v > 255 ? 255 : v); };
            row[x * 3] = clamp(long{x} * 255 / width + grain);
            row[x * 3 + 1] = clamp(long{y} * 255 / height + grain);
            row[x * 3 + 2] = clamp(((x / 97 + y / 61) % 7) * 36 + grain);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return std::fclose(file) == 0;
}

// A gray script of exactly `count` scans (at most 127) that libjpeg accepts:
// the DC term at half precision, every AC coefficient in a scan of its own
// at half precision, then single-coefficient refinements and the DC's own,
// so that each scan touches every block for one coefficient.
inline std::vector<Scan> single_coefficient_scans(int count) {
    std::vector<Scan> scans = {{0, 0, 0, 0, 1}};
    for (int k = 1; k <= 63 && int(scans.size()) < count; ++k) scans.push_back({0, k, k, 0, 1});
    if (int(scans.size()) < count) scans.push_back({0, 0, 0, 1, 0});
    for (int k = 1; k <= 63 && int(scans.size()) < count; ++k) scans.push_back({0, k, k, 1, 0});
    return scans;
}

// A gray script that sends every coefficient at its coarsest precision
// libjpeg's encoder takes (2^10) and then refines it one bit per scan: 22
// scans, each refinement visiting all 63 AC coefficients of every block.
inline std::vector<Scan> full_band_refinement_scans() {
    constexpr int coarsest = 10;
    std::vector<Scan> scans = {{0, 0, 0, 0, coarsest}, {0, 1, 63, 0, coarsest}};
    for (int al = coarsest - 1; al >= 0; --al) {
        scans.push_back({0, 0, 0, al + 1, al});
        scans.push_back({0, 1, 63, al + 1, al});
    }
    return scans;
}

// The benchmark's files: 1-bit gray at 16384 × 16384 is under 100 KB of
// PNG, the 100-scan JPEG 1.5 MB. 16384 × 10922 is the largest 3:2 gray
// picture within max_dimension. The 37-scan JPEG is the costliest script
// that the JPEG decoder still takes; the 100-scan and refinement files are
// refused, and measure what a refusal costs.
inline std::vector<CostBomb> all() {
    return {
        {"png_gray8_8192", "png", [](const std::string& p) { return write_png(p, 8192, 8192, 8, false, 1); }, nullptr},
        {"png_gray1_8192", "png", [](const std::string& p) { return write_png(p, 8192, 8192, 1, false, 1); },
         "png_gray8_8192"},
        {"png_gray2_8192", "png", [](const std::string& p) { return write_png(p, 8192, 8192, 2, false, 2); },
         "png_gray8_8192"},
        {"png_gray4_8192", "png", [](const std::string& p) { return write_png(p, 8192, 8192, 4, false, 4); },
         "png_gray8_8192"},
        {"png_gray1_interlaced_8192", "png",
         [](const std::string& p) { return write_png(p, 8192, 8192, 1, false, 1, true); }, "png_gray8_8192"},
        {"png_palette8_8192", "png", [](const std::string& p) { return write_png(p, 8192, 8192, 8, true, 1); },
         nullptr},
        {"png_palette1_8192", "png", [](const std::string& p) { return write_png(p, 8192, 8192, 1, true, 1); },
         "png_palette8_8192"},
        {"png_gray8_16384", "png", [](const std::string& p) { return write_png(p, 16384, 16384, 8, false, 1); },
         nullptr},
        {"png_gray1_16384", "png", [](const std::string& p) { return write_png(p, 16384, 16384, 1, false, 1); },
         "png_gray8_16384"},
        {"jpeg_gray_baseline_16384x10922", "jpg",
         [](const std::string& p) { return write_jpeg(p, 16384, 10922, false, false, {}); }, nullptr},
        {"jpeg_gray_100_scans_16384x10922", "jpg",
         [](const std::string& p) { return write_jpeg(p, 16384, 10922, false, false, single_coefficient_scans(100)); },
         "jpeg_gray_progressive_16384x10922"},
        {"jpeg_gray_37_scans_16384x10922", "jpg",
         [](const std::string& p) { return write_jpeg(p, 16384, 10922, false, false, single_coefficient_scans(37)); },
         "jpeg_gray_progressive_16384x10922"},
        {"jpeg_gray_refinements_16384x10922", "jpg",
         [](const std::string& p) { return write_jpeg(p, 16384, 10922, false, false, full_band_refinement_scans()); },
         "jpeg_gray_progressive_16384x10922"},
        {"jpeg_gray_progressive_16384x10922", "jpg",
         [](const std::string& p) { return write_jpeg(p, 16384, 10922, false, true, {}); },
         "jpeg_gray_baseline_16384x10922"},
        {"jpeg_photo_baseline_24mp", "jpg",
         [](const std::string& p) { return write_jpeg(p, 6000, 4000, true, false, {}, 75); }, nullptr},
        {"jpeg_photo_progressive_24mp", "jpg",
         [](const std::string& p) { return write_jpeg(p, 6000, 4000, true, true, {}, 75); },
         "jpeg_photo_baseline_24mp"},
    };
}

}  // namespace trovix::cost_bombs
