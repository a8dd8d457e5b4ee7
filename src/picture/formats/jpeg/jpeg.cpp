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
#include <memory>
#include <span>
#include <string>

// jpeglib.h needs FILE and size_t declared first, and jerror.h the build's
// configuration that jpeglib.h brings in.
#include <jpeglib.h>
#include <jerror.h>

#include "picture/formats/formats.h"
#include "picture/formats/jpeg/jpeg_decoder.h"
#include "picture/formats/jpeg/jpeg_scans.h"

namespace trovix {

namespace {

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


    JpegScanCount scans;
};

Decoder& decoder_of(j_common_ptr info) { return static_cast<Decoder&>(*static_cast<JpegJump*>(info->client_data)); }

[[noreturn]] void error_exit(j_common_ptr info) {
    auto& jump = *static_cast<JpegJump*>(info->client_data);
    info->err->format_message(info, jump.message);
    jump.out_of_memory = info->err->msg_code == JERR_OUT_OF_MEMORY;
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

void jpeg_refuse(jpeg_decompress_struct& info, const char* why) {
    auto& jump = *static_cast<JpegJump*>(info.client_data);
    std::snprintf(jump.message, JMSG_LENGTH_MAX, "%s", why);
    info.err->msg_code = 0;  // not a libjpeg error, whatever libjpeg said last
    std::longjmp(jump.jump, 1);
}

void jpeg_start_output(jpeg_decompress_struct& info, JDIMENSION width, JDIMENSION height) {
    jpeg_start_decompress(&info);
    if (info.output_width != width || info.output_height != height || info.output_components != 4) {
        jpeg_refuse(info, "the picture to decode is not the one the header gave");
    }
}

void jpeg_read_rows(jpeg_decompress_struct& info, std::span<std::uint8_t> out, std::size_t stride, JDIMENSION first,
                    JDIMENSION end) {
    // Whatever read the header, the rows libjpeg writes must be the buffer's
    // rows: a decompressor that has read another picture stops here, not
    // past the end of the buffer.
    const std::size_t row_bytes = std::size_t{info.output_width} * static_cast<std::size_t>(info.output_components);
    const bool fits = stride != 0 && row_bytes == stride && info.output_scanline >= first &&
                      end <= info.output_height && (end <= first || end - first <= out.size() / stride);
    if (!fits) jpeg_refuse(info, "the decoded rows do not fit the picture");
    while (info.output_scanline < end) {
        JSAMPROW rows[4];
        JDIMENSION batch = 0;
        for (; batch < 4 && info.output_scanline + batch < end; ++batch) {
            rows[batch] = out.data() + std::size_t{info.output_scanline + batch - first} * stride;
        }
        jpeg_read_scanlines(&info, rows, batch);
    }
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
    decoder.record_source_failure(bytes.error());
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

// Called by libjpeg as it reads, and once after the header: refuses a file at
// the header of the scan that takes it past its bound (JpegScanCount), before
// the scan's data is decoded.
void limit_scans(j_common_ptr common) {
    auto* info = reinterpret_cast<j_decompress_ptr>(common);
    if (!info->is_decompressor) return;
    Decoder& decoder = decoder_of(common);
    if (const char* why = decoder.scans.beyond_bound(*info)) jpeg_refuse(*info, why);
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

// Where the scan's entropy-coded data begins, once libjpeg has read the header.
std::uint64_t data_offset(const Decoder& d) { return d.handed - d.info.src->bytes_in_buffer; }

// The picture as its buffer was made: `width` × `height` pixels of 4 bytes.
struct PictureRows {
    std::span<std::uint8_t> bytes;
    JDIMENSION width, height;
    std::size_t stride() const { return std::size_t{width} * 4; }
};

// The rows above `end`; all of them reads on to the end of the image, so a
// file cut short after its last rows fails too.
bool read_pixels(Decoder& d, PictureRows out, JDIMENSION end) {
    if (setjmp(d.jump)) return false;
    jpeg_start_output(d.info, out.width, out.height);
    jpeg_read_rows(d.info, out.bytes, out.stride(), 0, end);
    if (end >= d.info.output_height) jpeg_finish_decompress(&d.info);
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

// A sequential file without restart intervals is one chain of entropy-coded
// data: no row can be decoded before all above it. But passing over rows
// (libjpeg's jpeg_skip_scanlines decodes their coefficients and drops them)
// costs about 0.6 of decoding them (24 MP photos, libjpeg-turbo 2.1), so a
// worker that passes over the top part and decodes the rest finishes with the
// calling thread decoding the top part when that part is about 0.7 of the
// picture: the decode in about 0.72 of its time on two cores. The row where
// the lower part begins, or 0 where the file is not worth splitting.
constexpr unsigned split_upper_share_percent = 70;

unsigned split_row(const jpeg_decompress_struct& info, unsigned pieces) {
    if (pieces < 2 || !jpeg_sequential_splittable(info)) return 0;
    const unsigned mcu_height = jpeg_mcu_height(info);
    const unsigned mcu_rows = (info.image_height + mcu_height - 1) / mcu_height;
    const unsigned upper = mcu_rows * split_upper_share_percent / 100;
    return upper < 2 ? 0 : upper * mcu_height;
}

// What a reading of the header says about the shape of the picture and the
// layout of its rows, and where the scan's data begins. The worker of a split
// reads the header again from the file, which may have been saved over since
// the calling thread read it and sized the picture: it decodes only a file
// whose header says the same.
struct JpegFrame {
    struct Component {
        int id = 0, h = 0, v = 0, quant = 0;
        bool operator==(const Component&) const = default;
    };
    JDIMENSION width = 0, height = 0;
    int components = 0, precision = 0, max_h = 0, max_v = 0;
    J_COLOR_SPACE space = JCS_UNKNOWN;
    bool progressive = false, arithmetic = false, ccir601 = false, adobe = false;
    int adobe_transform = 0;
    unsigned restart_interval = 0;
    Component component[MAX_COMPONENTS] = {};
    int comps_in_scan = 0;
    int scan[MAX_COMPS_IN_SCAN] = {};
    std::uint64_t data_offset = 0;

    bool operator==(const JpegFrame&) const = default;
};

JpegFrame frame_of(const Decoder& d) {
    const jpeg_decompress_struct& info = d.info;
    JpegFrame f;
    f.width = info.image_width, f.height = info.image_height;
    f.components = info.num_components, f.precision = info.data_precision;
    f.max_h = info.max_h_samp_factor, f.max_v = info.max_v_samp_factor;
    f.space = info.jpeg_color_space;
    f.progressive = info.progressive_mode, f.arithmetic = info.arith_code;
    f.ccir601 = info.CCIR601_sampling, f.adobe = info.saw_Adobe_marker;
    f.adobe_transform = info.Adobe_transform;
    f.restart_interval = info.restart_interval;
    for (int c = 0; c < info.num_components && c < MAX_COMPONENTS; ++c) {
        const jpeg_component_info& component = info.comp_info[c];
        f.component[c] = {component.component_id, component.h_samp_factor, component.v_samp_factor,
                          component.quant_tbl_no};
    }
    f.comps_in_scan = info.comps_in_scan;
    for (int c = 0; c < info.comps_in_scan && c < MAX_COMPS_IN_SCAN; ++c) {
        f.scan[c] = info.cur_comp_info[c]->component_index;
    }
    f.data_offset = data_offset(d);
    return f;
}

// The lower part of a split picture.
struct LowerPart {
    Source source;  // the same file, read on its own
    JpegFrame frame;  // the calling thread's reading of the header
    J_COLOR_SPACE out_space;
    unsigned first;  // the first row it gives
    PictureRows out;
    JpegPartOutcome outcome;
};

// Passes over the rows above the part and decodes the rest, on to the end of
// the image. Where fancy upsampling blends chroma across MCU rows, libjpeg
// decodes the MCU row above the first one it gives in full, so the first rows
// are those of the whole decode.
bool read_lower(Decoder& d, LowerPart& part) {
    if (setjmp(d.jump)) return false;
    jpeg_start_output(d.info, part.out.width, part.out.height);
    jpeg_skip_scanlines(&d.info, part.first);
    jpeg_read_rows(d.info, part.out.bytes, part.out.stride(), 0, part.out.height);
    jpeg_finish_decompress(&d.info);
    return true;
}

void decode_lower(LowerPart& part) noexcept {
    jpeg_run_part(part.outcome, [&] {
        auto decoder = std::make_unique<Decoder>();
        Decoder& d = *decoder;
        d.source = &part.source;
        DecoderCleanup cleanup{d};
        if (!start(d)) return part.outcome.failed(d);
        if (!(frame_of(d) == part.frame)) {
            return part.outcome.failed(LoadErrorKind::decoding, "JPEG: the file changed while it was read");
        }
        d.info.out_color_space = part.out_space;
        part.outcome.ok = read_lower(d, part);
        if (!part.outcome.ok) part.outcome.failed(d);
    });
}

}  // namespace

// With the number of pieces chosen by the caller: the tests and benchmarks
// that compare a decode in bands with one in a single piece declare it
// themselves (tests/testdata/jpeg_pieces.h); `bands`, when given, is set to
// the number of bands decoded.
Result<DecodedImage> decode_jpeg_in_pieces(Source& source, std::uint64_t budget, unsigned pieces, unsigned* bands);

Result<DecodedImage> decode_jpeg(Source& source, std::uint64_t budget) {
    return decode_jpeg_in_pieces(source, budget, jpeg_default_pieces(), nullptr);
}

Result<DecodedImage> decode_jpeg_in_pieces(Source& source, std::uint64_t budget, unsigned pieces, unsigned* bands) {
    auto decoder = std::make_unique<Decoder>();
    Decoder& d = *decoder;
    d.source = &source;
    DecoderCleanup cleanup{d};
    auto failure = [&]() -> tl::unexpected<LoadError> {
        if (d.source_failed) return fail(d.source_kind, d.source_message, d.source_os_error);
        if (d.out_of_memory) return jpeg_format.error(LoadErrorKind::memory_limit, d.message);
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
    const PictureRows picture{{pixels->data(), width * height * 4}, d.info.image_width, d.info.image_height};
    LoadError band_error{LoadErrorKind::decoding, {}};
    unsigned band_count = 1;
    const BandOutcome outcome =
        decode_in_bands(d.info, source, data_offset(d), pieces, picture.bytes, band_error, band_count);
    if (bands) *bands = outcome == BandOutcome::not_split ? 1 : band_count;
    switch (outcome) {
    case BandOutcome::failed: return tl::unexpected(std::move(band_error));
    case BandOutcome::decoded: break;
    case BandOutcome::not_split: {
        const unsigned split = split_row(d.info, pieces);
        const auto size = source.known_size();
        if (split == 0 || !size) {
            if (!read_pixels(d, picture, picture.height)) return failure();
            break;
        }
        // The upper part on this thread, the lower one on a worker. The upper
        // part is the start of the whole decode, so its failure is the one
        // the whole decode meets first.
        LowerPart lower{source.part(0, *size), frame_of(d), d.info.out_color_space, split, picture, {}};
        bool upper = false;
        jpeg_run_parts(2, [&](std::size_t k) {
            if (k == 0) {
                upper = read_pixels(d, picture, split);
            } else {
                decode_lower(lower);
            }
        });
        if (!upper) return failure();
        if (!lower.outcome.ok) return tl::unexpected(lower.outcome.error());
        if (bands) *bands = 2;
        break;
    }
    }
    if (cmyk) cmyk_to_rgba(pixels->data(), width * height, d.info.saw_Adobe_marker);
    return DecodedImage{width, height, SampleLayout::rgba8, std::move(*pixels), true};
}

}  // namespace trovix
