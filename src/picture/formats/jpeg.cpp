// JPEG through libjpeg-turbo's libjpeg API. The file is fed to libjpeg from
// the Source as it asks, so an image too large for the budget costs only its
// header. Errors come back through longjmp, never exit(). Warnings that mean
// image data is missing or damaged fail the load, where libjpeg would fill the
// gap with gray; warnings about harmless stray bytes do not. A large file
// with restart intervals is decoded in bands on worker threads
// (jpeg_bands.cpp).

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

// jpeglib.h needs FILE and size_t declared first, and jerror.h the build's
// configuration that jpeglib.h brings in.
#include <jpeglib.h>
#include <jerror.h>

#include "picture/formats/formats.h"
#include "picture/formats/jpeg_bands.h"

namespace trovix {

// How this decoder's messages begin.
constexpr FormatName jpeg_format{"JPEG"};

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

// The first request reads a header's worth; libjpeg asks again only for the
// pixel data, which then streams in blocks, so that nothing after the
// picture (appended data, a second image) is read or held.
constexpr std::size_t header_request = 64 * 1024;
constexpr std::size_t data_request = 1024 * 1024;

struct Decoder : JpegJump {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    jpeg_source_mgr reader{};
    jpeg_progress_mgr progress{};

    Source* source = nullptr;
    std::size_t handed = 0;  // bytes of the file given to libjpeg so far
    bool asked_before = false;

    // A failure of the Source itself, reported as it is. Kept as plain data:
    // it is recorded just before libjpeg long-jumps, and a LoadError (with
    // its string) is built from it only once setjmp has returned.
    bool source_failed = false;
    LoadErrorKind source_kind = LoadErrorKind::decoding;
    int source_os_error = 0;
    char source_message[128] = {};

    int counted_scan = 0;       // the last scan whose work is in `work`
    std::uint64_t work = 0;     // see scan_overhead
    std::uint64_t work_limit = 0;
    unsigned components_sent = 0;  // of a sequential file, one bit per component index
};

Decoder& decoder_of(j_common_ptr info) { return static_cast<Decoder&>(*static_cast<JpegJump*>(info->client_data)); }

[[noreturn]] void error_exit(j_common_ptr info) {
    auto& jump = *static_cast<JpegJump*>(info->client_data);
    info->err->format_message(info, jump.message);
    std::longjmp(jump.jump, 1);
}

void emit_message(j_common_ptr info, int level) {
    if (level != -1) return;  // trace messages
    switch (info->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_NOT_SEQUENTIAL: error_exit(info);
    default: break;  // extraneous bytes, unknown JFIF version, bad ICC or Adobe segment
    }
}

void output_message(j_common_ptr) {}

void no_op(j_decompress_ptr) {}

}  // namespace

void jpeg_install_errors(jpeg_decompress_struct& info, jpeg_error_mgr& errors, JpegJump& jump) {
    info.err = jpeg_std_error(&errors);
    errors.error_exit = error_exit;
    errors.emit_message = emit_message;
    errors.output_message = output_message;
    info.client_data = static_cast<JpegJump*>(&jump);
}

void jpeg_install_reader(jpeg_decompress_struct& info, jpeg_source_mgr& reader, boolean (*fill)(j_decompress_ptr),
                         void (*skip)(j_decompress_ptr, long)) {
    reader.init_source = no_op;
    reader.fill_input_buffer = fill;
    reader.skip_input_data = skip;
    reader.resync_to_restart = jpeg_resync_to_restart;
    reader.term_source = no_op;
    info.src = &reader;
}

namespace {


// The next bytes of the file, or nothing with the failure recorded
// in the Decoder. The Source's Result dies here, before fill_input_buffer
// can long-jump: a jump must not skip a destructor.
std::span<const std::uint8_t> fetch(Decoder& decoder, bool& failed) {
    auto bytes = decoder.source->range(decoder.handed, decoder.asked_before ? data_request : header_request);
    decoder.asked_before = true;
    failed = !bytes;
    if (bytes) return *bytes;
    decoder.source_failed = true;
    decoder.source_kind = bytes.error().kind;
    decoder.source_os_error = bytes.error().os_error;
    std::snprintf(decoder.source_message, sizeof decoder.source_message, "%s", bytes.error().message.c_str());
    return {};
}

boolean fill_input_buffer(j_decompress_ptr info) {
    Decoder& decoder = decoder_of(reinterpret_cast<j_common_ptr>(info));
    bool failed = false;
    const std::span<const std::uint8_t> bytes = fetch(decoder, failed);
    if (failed) ERREXIT(info, JERR_FILE_READ);
    if (!bytes.empty()) {
        info->src->next_input_byte = bytes.data();
        info->src->bytes_in_buffer = bytes.size();
        decoder.handed += bytes.size();
        return TRUE;
    }
    // The file ends early: libjpeg's own answer is a fake end-of-image marker
    // and a warning, which emit_message turns into a failure.
    static const JOCTET end_of_image[2] = {0xFF, JPEG_EOI};
    WARNMS(info, JWRN_JPEG_EOF);
    info->src->next_input_byte = end_of_image;
    info->src->bytes_in_buffer = 2;
    return TRUE;
}

void skip_input_data(j_decompress_ptr info, long count) {
    if (count <= 0) return;
    auto skip = static_cast<std::size_t>(count);
    jpeg_source_mgr* src = info->src;
    if (skip <= src->bytes_in_buffer) {
        src->next_input_byte += skip;
        src->bytes_in_buffer -= skip;
        return;
    }
    Decoder& decoder = decoder_of(reinterpret_cast<j_common_ptr>(info));
    decoder.handed += skip - src->bytes_in_buffer;
    src->bytes_in_buffer = 0;
    // A skip past the end is found by the next fill.
    decoder.asked_before = true;
}

// Fails the file with the message already in decoder.message.
[[noreturn]] void refuse(Decoder& decoder) {
    decoder.errors.msg_code = 0;  // not a libjpeg error, whatever libjpeg said last
    std::longjmp(decoder.jump, 1);
}

// A sequential file sends each component's coefficients whole in one scan,
// so each component belongs to exactly one scan and there are at most as
// many scans as components. Encoders write one interleaved scan (libjpeg's
// default, and every camera), or one scan per component (cjpeg -scans, some
// old encoders); libjpeg itself takes a component's scan again and decodes
// the picture again for each one. A scan that names a component sent before
// is refused at its header.
void limit_sequential_scans(Decoder& decoder, const jpeg_decompress_struct& info) {
    if (info.input_scan_number == decoder.counted_scan) return;
    decoder.counted_scan = info.input_scan_number;
    for (int c = 0; c < info.comps_in_scan; ++c) {
        const unsigned bit = 1u << (info.cur_comp_info[c]->component_index & 31);
        if (decoder.components_sent & bit) {
            std::snprintf(decoder.message, JMSG_LENGTH_MAX, "a sequential scan repeats a component");
            refuse(decoder);
        }
        decoder.components_sent |= bit;
    }
}

// Called by libjpeg as it reads, and once after the header: refuses a file at
// the header of the scan that takes it past its bound (see
// limit_sequential_scans; for a progressive file, max_scans or its work
// limit), before the scan's data is decoded.
void limit_scans(j_common_ptr common) {
    auto* info = reinterpret_cast<j_decompress_ptr>(common);
    if (!info->is_decompressor) return;
    Decoder& decoder = decoder_of(common);
    // Between scans, and before the first one is read, there is nothing to count.
    if (info->comps_in_scan <= 0) return;
    if (!info->progressive_mode) return limit_sequential_scans(decoder, *info);
    if (info->input_scan_number > max_scans) {
        std::snprintf(decoder.message, JMSG_LENGTH_MAX, "more than %d progressive scans", max_scans);
        refuse(decoder);
    }
    if (info->input_scan_number == decoder.counted_scan) return;
    if (decoder.counted_scan == 0) {
        for (int c = 0; c < info->num_components; ++c) {
            const jpeg_component_info& component = info->comp_info[c];
            decoder.work_limit +=
                std::uint64_t{component.width_in_blocks} * component.height_in_blocks * max_work_per_block;
        }
    }
    decoder.counted_scan = info->input_scan_number;
    // libjpeg checks the band of the first scan only after this count.
    const int band = info->Se >= info->Ss ? info->Se - info->Ss + 1 : 1;
    const std::uint64_t per_block = scan_overhead + static_cast<std::uint64_t>(band);
    for (int c = 0; c < info->comps_in_scan; ++c) {
        const jpeg_component_info& component = *info->cur_comp_info[c];
        decoder.work += std::uint64_t{component.width_in_blocks} * component.height_in_blocks * per_block;
    }
    if (decoder.work > decoder.work_limit) {
        std::snprintf(decoder.message, JMSG_LENGTH_MAX, "progressive scans ask for far more work than the picture");
        refuse(decoder);
    }
}

// The two steps that call into libjpeg, each behind its own setjmp. They,
// and every callback libjpeg may jump out of, hold no object with a
// destructor, so the jump skips nothing.
bool start(Decoder& d) {
    if (setjmp(d.jump)) return false;
    jpeg_install_errors(d.info, d.errors, d);
    jpeg_create_decompress(&d.info);
    jpeg_install_reader(d.info, d.reader, fill_input_buffer, skip_input_data);
    d.progress.progress_monitor = limit_scans;
    d.info.progress = &d.progress;
    jpeg_read_header(&d.info, TRUE);
    // libjpeg reports scans from the second on; the first is read with the header.
    limit_scans(reinterpret_cast<j_common_ptr>(&d.info));
    return true;
}

bool read_pixels(Decoder& d, std::uint8_t* out) {
    if (setjmp(d.jump)) return false;
    jpeg_start_decompress(&d.info);
    std::size_t stride = std::size_t{d.info.output_width} * 4;
    while (d.info.output_scanline < d.info.output_height) {
        JSAMPROW rows[4];
        JDIMENSION batch = 0;
        for (; batch < 4 && d.info.output_scanline + batch < d.info.output_height; ++batch) {
            rows[batch] = out + (std::size_t{d.info.output_scanline} + batch) * stride;
        }
        jpeg_read_scanlines(&d.info, rows, batch);
    }
    // Reads on to the end of the image, so a file cut short after its last
    // rows fails too.
    jpeg_finish_decompress(&d.info);
    return true;
}

// CMYK as libjpeg gives it, in place to RGBA. Adobe's files store the inks
// inverted (255 = no ink), so that R = C × K / 255; other files store them
// plainly, so that R = (255 − C) × (255 − K) / 255.
void cmyk_to_rgba(std::uint8_t* pixels, std::size_t count, bool inverted) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* p = pixels + i * 4;
        unsigned c = p[0], m = p[1], y = p[2], k = p[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        p[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
        p[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
        p[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
        p[3] = 255;
    }
}

struct DecoderCleanup {
    Decoder& decoder;
    ~DecoderCleanup() { jpeg_destroy_decompress(&decoder.info); }
};

}  // namespace

Result<DecodedImage> decode_jpeg(Source& source, std::uint64_t budget) {
    return decode_jpeg_in_pieces(source, budget, jpeg_default_pieces());
}

Result<DecodedImage> decode_jpeg_in_pieces(Source& source, std::uint64_t budget, unsigned pieces, unsigned* bands) {
    auto decoder = std::make_unique<Decoder>();
    Decoder& d = *decoder;
    d.source = &source;
    DecoderCleanup cleanup{d};
    auto failure = [&]() -> tl::unexpected<LoadError> {
        if (d.source_failed) return fail(d.source_kind, d.source_message, d.source_os_error);
        // 12-bit samples need a build of libjpeg-turbo that Debian does not ship.
        if (d.errors.msg_code == JERR_BAD_PRECISION) {
            return jpeg_format.unsupported(d.message);
        }
        return jpeg_format.damaged(d.message);
    };
    if (!start(d)) return failure();

    // Gray stays one byte per pixel for the budget; every other image becomes RGB.
    SampleLayout own = d.info.num_components == 1 ? SampleLayout::gray8 : SampleLayout::rgb8;
    if (auto within = jpeg_format.check_budget(d.info.image_width, d.info.image_height, own, budget); !within) {
        return tl::unexpected(within.error());
    }
    // Decoded straight to RGBA (libjpeg-turbo sets alpha to 255), or to CMYK
    // at the same size and converted in place.
    bool cmyk = d.info.jpeg_color_space == JCS_CMYK || d.info.jpeg_color_space == JCS_YCCK;
    d.info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    std::size_t width = d.info.image_width, height = d.info.image_height;
    auto pixels = PixelBuffer::allocate(width * height * 4);
    if (!pixels) return tl::unexpected(pixels.error());
    // A file with restart intervals may be decoded in bands on worker
    // threads; libjpeg has read the header up to the scan's data.
    const std::uint64_t data_offset = d.handed - d.info.src->bytes_in_buffer;
    LoadError band_error{LoadErrorKind::decoding, {}};
    unsigned band_count = 1;
    const BandOutcome outcome = decode_in_bands(d.info, source, data_offset, pieces, pixels->data(), band_error, band_count);
    if (bands) *bands = outcome == BandOutcome::not_split ? 1 : band_count;
    switch (outcome) {
    case BandOutcome::failed: return tl::unexpected(std::move(band_error));
    case BandOutcome::decoded: break;
    case BandOutcome::not_split:
        if (!read_pixels(d, pixels->data())) return failure();
        break;
    }
    if (cmyk) cmyk_to_rgba(pixels->data(), width * height, d.info.saw_Adobe_marker);
    return DecodedImage{width, height, SampleLayout::rgba8, std::move(*pixels), true};
}

}  // namespace trovix
