// The header of a band of a sequential JPEG: the tables, frame and scan
// headers that libjpeg has read into a decompressor, written out again with
// the picture `height` rows high (jpeg_bands.cpp).

#include <algorithm>
#include <cstdint>
#include <vector>

#include "picture/formats/jpeg/jpeg_decoder.h"

namespace trovix {

namespace {

enum : std::uint8_t {
    marker_sof1 = 0xC1,
    marker_dht = 0xC4,
    marker_soi = 0xD8,
    marker_sos = 0xDA,
    marker_dqt = 0xDB,
    marker_dri = 0xDD,
};

// Four quantisation tables of 16-bit values, eight Huffman tables of 16 +
// 256 bytes, the frame and the scan, with room.
constexpr std::size_t max_header = 4 * 133 + 8 * 277 + 64 + 64;

void put16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put_marker(std::vector<std::uint8_t>& out, int code, std::size_t length) {
    out.push_back(0xFF);
    out.push_back(static_cast<std::uint8_t>(code));
    put16(out, static_cast<unsigned>(length));
}

// libjpeg keeps quantisation tables in natural order; a file stores them in
// zigzag order.
constexpr std::uint8_t zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                     12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                     35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                     58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

void put_huffman(std::vector<std::uint8_t>& out, const JHUFF_TBL* table, int id) {
    if (!table) return;  // libjpeg fills a slot the file leaves empty with the standard table, in each band alike
    std::size_t count = 0;
    for (int i = 1; i <= 16; ++i) count += table->bits[i];
    count = std::min<std::size_t>(count, 256);
    put_marker(out, marker_dht, 2 + 1 + 16 + count);
    out.push_back(static_cast<std::uint8_t>(id));
    out.insert(out.end(), table->bits + 1, table->bits + 17);
    out.insert(out.end(), table->huffval, table->huffval + count);
}

// The tables, frame and scan headers of `info` as a JPEG header whose picture
// is `height` rows high.
}  // namespace

std::vector<std::uint8_t> jpeg_band_header(const jpeg_decompress_struct& info, unsigned height) {
    std::vector<std::uint8_t> out = {0xFF, marker_soi};
    out.reserve(max_header);
    for (int t = 0; t < NUM_QUANT_TBLS; ++t) {
        const JQUANT_TBL* table = info.quant_tbl_ptrs[t];
        if (!table) continue;
        const bool wide = std::any_of(table->quantval, table->quantval + 64, [](UINT16 q) { return q > 255; });
        put_marker(out, marker_dqt, 2 + 1 + 64 * (wide ? 2 : 1));
        out.push_back(static_cast<std::uint8_t>((wide ? 0x10 : 0) | t));
        for (std::uint8_t k : zigzag) {
            if (wide) out.push_back(static_cast<std::uint8_t>(table->quantval[k] >> 8));
            out.push_back(static_cast<std::uint8_t>(table->quantval[k]));
        }
    }
    for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
        put_huffman(out, info.dc_huff_tbl_ptrs[t], t);
        put_huffman(out, info.ac_huff_tbl_ptrs[t], 0x10 | t);
    }
    put_marker(out, marker_dri, 4);
    put16(out, info.restart_interval);
    // SOF1 (extended sequential, Huffman) takes every table layout that SOF0 does.
    put_marker(out, marker_sof1, 8 + 3 * static_cast<std::size_t>(info.num_components));
    out.push_back(8);
    put16(out, height);
    put16(out, info.image_width);
    out.push_back(static_cast<std::uint8_t>(info.num_components));
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& component = info.comp_info[c];
        out.push_back(static_cast<std::uint8_t>(component.component_id));
        out.push_back(static_cast<std::uint8_t>(component.h_samp_factor << 4 | component.v_samp_factor));
        out.push_back(static_cast<std::uint8_t>(component.quant_tbl_no));
    }
    put_marker(out, marker_sos, 6 + 2 * static_cast<std::size_t>(info.comps_in_scan));
    out.push_back(static_cast<std::uint8_t>(info.comps_in_scan));
    for (int c = 0; c < info.comps_in_scan; ++c) {
        const jpeg_component_info& component = *info.cur_comp_info[c];
        out.push_back(static_cast<std::uint8_t>(component.component_id));
        out.push_back(static_cast<std::uint8_t>(component.dc_tbl_no << 4 | component.ac_tbl_no));
    }
    out.insert(out.end(), {0, 63, 0});
    return out;
}

}  // namespace trovix
