// The bounds of JpegScanCount: what real encoders write, and the work that
// libjpeg does for it.

#include "picture/formats/jpeg/jpeg_scans.h"

namespace trovix {

namespace {

// Progressive files with thousands of scans take minutes to decode;
// libjpeg-turbo's own tools refuse more than this many.
constexpr int max_scans = 500;

// A progressive decode goes through every block of a scan's components once
// per scan, and within a block through the scan's band, so its work is
// counted as block visits × (scan_overhead + coefficients in the band). The
// overhead of visiting a block at all is worth about 16 coefficients: on a
// 16384 × 10922 gray picture, 100 one-coefficient scans cost 2.9 s of CPU
// beyond a baseline decode and 22 full-band refinement scans (704
// coefficients) 1.6 s.
constexpr std::uint64_t scan_overhead = 16;
// The work allowed, per block of the picture. libjpeg's default progressive
// script (jpeg_simple_progression, which cjpeg -progressive and the tools
// built on libjpeg write) costs 6 × 16 + 191 = 287 per luma block in 6 scans
// and 4 × 16 + 128 = 192 per chroma block; encoders that split luma further
// for size write up to about 7 luma scans and 250 coefficients, near 350.
// Twice the default leaves room for those. A file at the bound (37
// one-coefficient scans) costs 1.35 times the default script's file of the
// same picture, which itself costs several times a baseline file: libjpeg
// keeps every coefficient of a progressive image until its last scan.
constexpr std::uint64_t max_work_per_block = 640;

}  // namespace

// A sequential file sends each component's coefficients whole in one scan,
// so each component belongs to exactly one scan and there are at most as
// many scans as components. Encoders write one interleaved scan (libjpeg's
// default, and every camera), or one scan per component (cjpeg -scans, some
// old encoders); libjpeg itself takes a component's scan again and decodes
// the picture again for each one. A scan that names a component sent before
// is refused at its header.
const char* JpegScanCount::sequential(const jpeg_decompress_struct& info) {
    if (info.input_scan_number == counted_scan_) return nullptr;
    counted_scan_ = info.input_scan_number;
    for (int c = 0; c < info.comps_in_scan; ++c) {
        const unsigned bit = 1u << (info.cur_comp_info[c]->component_index & 31);
        if (components_sent_ & bit) return "a sequential scan repeats a component";
        components_sent_ |= bit;
    }
    return nullptr;
}

const char* JpegScanCount::beyond_bound(const jpeg_decompress_struct& info) {
    // Between scans, and before the first one is read, there is nothing to count.
    if (info.comps_in_scan <= 0) return nullptr;
    if (!info.progressive_mode) return sequential(info);
    static_assert(max_scans == 500, "the message below names the limit");
    if (info.input_scan_number > max_scans) return "more than 500 progressive scans";
    if (info.input_scan_number == counted_scan_) return nullptr;
    if (counted_scan_ == 0) {
        for (int c = 0; c < info.num_components; ++c) {
            const jpeg_component_info& component = info.comp_info[c];
            work_limit_ += std::uint64_t{component.width_in_blocks} * component.height_in_blocks * max_work_per_block;
        }
    }
    counted_scan_ = info.input_scan_number;
    // libjpeg checks the band of the first scan only after this count.
    const int band = info.Se >= info.Ss ? info.Se - info.Ss + 1 : 1;
    const std::uint64_t per_block = scan_overhead + static_cast<std::uint64_t>(band);
    for (int c = 0; c < info.comps_in_scan; ++c) {
        const jpeg_component_info& component = *info.cur_comp_info[c];
        work_ += std::uint64_t{component.width_in_blocks} * component.height_in_blocks * per_block;
    }
    if (work_ > work_limit_) return "progressive scans ask for far more work than the picture";
    return nullptr;
}

}  // namespace trovix
