#pragma once
// JPEG files for the decoder's tests and the cost benchmark: sequential files
// whose one scan is repeated, a header claiming a side past the dimension
// limit, and photo-like files with restart intervals (made with libjpeg's
// defaults plus restart_in_rows or restart_interval, as cjpeg -restart
// writes them) for the banded decode and the benchmarks of it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace trovix::cost_bombs {

using JpegBytes = std::vector<std::uint8_t>;

// How a test or benchmark file is encoded.
struct JpegLayout {
    std::uint32_t width = 64, height = 64;
    int components = 3;     // 1 (gray) or 3 (YCbCr)
    int h_luma = 2, v_luma = 2;  // luma sampling factors: 2 × 2 is 4:2:0, 2 × 1 4:2:2, 1 × 1 4:4:4
    int restart_rows = 0;   // restart_in_rows: an interval of this many MCU rows
    int restart_mcus = 0;   // restart_interval in MCUs, when restart_rows is 0
    bool arithmetic = false;
    bool flat = false;      // one gray level everywhere, which arithmetic coding stores in almost nothing
    bool scan_per_component = false;  // sequential, each component in a scan of its own (cjpeg -scans)
    int quality = 85;
};

// A photo-like picture of gradients, edges and noise (or a flat one),
// encoded in memory.
inline JpegBytes encode_jpeg(const JpegLayout& layout) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);  // a failure here exits: only the bench and tests make these
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = layout.width;
    info.image_height = layout.height;
    info.input_components = layout.components;
    info.in_color_space = layout.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, layout.quality, TRUE);
    if (layout.components == 3) {
        info.comp_info[0].h_samp_factor = layout.h_luma;
        info.comp_info[0].v_samp_factor = layout.v_luma;
    }
    info.restart_in_rows = layout.restart_rows;
    if (layout.restart_rows == 0) info.restart_interval = static_cast<unsigned>(layout.restart_mcus);
    info.arith_code = layout.arithmetic ? TRUE : FALSE;
    std::vector<jpeg_scan_info> scans(static_cast<std::size_t>(layout.components));
    if (layout.scan_per_component) {
        for (int c = 0; c < layout.components; ++c) {
            scans[c].comps_in_scan = 1;
            scans[c].component_index[0] = c;
            scans[c].Ss = 0, scans[c].Se = 63, scans[c].Ah = 0, scans[c].Al = 0;
        }
        info.scan_info = scans.data();
        info.num_scans = layout.components;
    }
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(std::size_t{layout.width} * layout.components);
    std::uint32_t noise = 12345;
    auto clamp = [](long v) { return static_cast<JSAMPLE>(v < 0 ? 0 : v > 255 ? 255 : v); };
    while (info.next_scanline < layout.height) {
        const long y = info.next_scanline;
        for (std::uint32_t x = 0; x < layout.width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const long grain = layout.flat ? 0 : static_cast<long>(noise >> 27) - 16;
            const long edge = ((x / 23 + y / 17) % 5) * 40;
            for (int c = 0; c < layout.components; ++c) {
                long v = layout.flat ? 128 : (c == 0 ? long{x} * 255 / layout.width : c == 1 ? y * 255 / layout.height : edge);
                row[std::size_t{x} * layout.components + c] = clamp(v + grain);
            }
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    JpegBytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// Where the first marker `code` starts among the segments of `file`, or 0.
inline std::size_t find_marker(const JpegBytes& file, std::uint8_t code) {
    for (std::size_t i = 2; i + 3 < file.size();) {
        if (file[i] != 0xFF) return 0;
        if (file[i + 1] == code) return i;
        i += 2 + (std::size_t{file[i + 2]} << 8 | file[i + 3]);
    }
    return 0;
}

// The file with its scans (from its first SOS marker to the end of image)
// written `repeats` times: a sequential decoder that took them would decode
// the picture that many times.
inline JpegBytes repeat_scan(const JpegBytes& file, int repeats) {
    const std::size_t sos = find_marker(file, 0xDA);
    JpegBytes out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(sos));
    for (int i = 0; i < repeats; ++i) out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(sos), file.end() - 2);
    out.insert(out.end(), file.end() - 2, file.end());
    return out;
}

// The file's frame header saying `width` × `height` instead: with its small
// scan, a file whose header claims a large picture.
inline JpegBytes claim_size(JpegBytes file, std::uint16_t width, std::uint16_t height) {
    const std::size_t sof = find_marker(file, 0xC0) ? find_marker(file, 0xC0) : find_marker(file, 0xC9);
    file[sof + 5] = static_cast<std::uint8_t>(height >> 8), file[sof + 6] = static_cast<std::uint8_t>(height);
    file[sof + 7] = static_cast<std::uint8_t>(width >> 8), file[sof + 8] = static_cast<std::uint8_t>(width);
    return file;
}

inline bool write_jpeg_file(const std::string& path, const JpegBytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// A 24-megapixel photo as a camera shapes it (6000 × 4000, 4:2:0), with one
// restart interval per MCU row or none: the benchmarks' pair of files.
inline JpegBytes photo_24mp(bool restart_intervals) {
    JpegLayout layout;
    layout.width = 6000, layout.height = 4000, layout.quality = 90;
    layout.restart_rows = restart_intervals ? 1 : 0;
    return encode_jpeg(layout);
}

struct JpegCostBomb {
    const char* name;
    bool (*make)(const std::string& path);
    const char* baseline;  // nullptr for a baseline itself
};

// The benchmark's files: a flat gray 8192² picture in YCbCr 4:4:4, each
// component in a scan of its own, with the three scans repeated (arithmetic
// coding stores the picture in a few hundred bytes, so 1000 repeats take
// 13 KB; Huffman coding 10 repeats in 24 MB), each against the same file
// without repeats, and a 350-byte gray file claiming 65500 × 8192.
inline std::vector<JpegCostBomb> jpeg_bombs() {
    static const auto flat_arith = [] {
        JpegLayout l;
        l.width = l.height = 8192, l.h_luma = l.v_luma = 1, l.arithmetic = true, l.flat = true;
        l.scan_per_component = true;
        return l;
    };
    static const auto flat_huffman = [] {
        JpegLayout l;
        l.width = l.height = 8192, l.h_luma = l.v_luma = 1, l.flat = true, l.scan_per_component = true;
        return l;
    };
    return {
        {"jpeg_arith_ycc_8192", [](const std::string& p) { return write_jpeg_file(p, encode_jpeg(flat_arith())); },
         nullptr},
        {"jpeg_arith_ycc_8192_scan_x100",
         [](const std::string& p) { return write_jpeg_file(p, repeat_scan(encode_jpeg(flat_arith()), 100)); },
         "jpeg_arith_ycc_8192"},
        {"jpeg_arith_ycc_8192_scan_x1000",
         [](const std::string& p) { return write_jpeg_file(p, repeat_scan(encode_jpeg(flat_arith()), 1000)); },
         "jpeg_arith_ycc_8192"},
        {"jpeg_huffman_ycc_8192", [](const std::string& p) { return write_jpeg_file(p, encode_jpeg(flat_huffman())); },
         nullptr},
        {"jpeg_huffman_ycc_8192_scan_x10",
         [](const std::string& p) { return write_jpeg_file(p, repeat_scan(encode_jpeg(flat_huffman()), 10)); },
         "jpeg_huffman_ycc_8192"},
        {"jpeg_gray_8x8", [](const std::string& p) {
             JpegLayout l;
             l.width = l.height = 8, l.components = 1;
             return write_jpeg_file(p, encode_jpeg(l));
         }, nullptr},
        {"jpeg_gray_claims_65500x8192", [](const std::string& p) {
             JpegLayout l;
             l.width = l.height = 8, l.components = 1;
             return write_jpeg_file(p, claim_size(encode_jpeg(l), 65500, 8192));
         }, "jpeg_gray_8x8"},
    };
}

}  // namespace trovix::cost_bombs
