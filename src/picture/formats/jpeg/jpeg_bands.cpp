// A sequential JPEG with restart intervals in bands of MCU rows, each decoded
// by its own libjpeg decompressor on its own thread. At a restart marker the
// entropy coder starts afresh (no DC prediction, no bits carried over), so a
// band that begins at a marker falling on an MCU row boundary is a JPEG of its
// own: the file's tables written out as a header with the band's height, the
// band's data with its restart markers renumbered from RST0, and an end of
// image. libjpeg decodes each band with the same arithmetic as the whole
// picture, so the rows are the same, except that fancy upsampling of chroma
// sampled at half the height blends each row with the chroma rows above and
// below it: a band then also decodes the MCU rows around it and keeps only its
// own, so that every kept row sees the neighbours it has in the whole picture.
//
// Where a file does not fit this exactly (progressive, arithmetic-coded, a
// scan of only some components, markers missing, misnumbered or too many,
// anything but the end of image after the scan), it is not split and the
// caller decodes it whole, which fails it as it always does.

#include "picture/formats/jpeg/jpeg_decoder.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <numeric>
#include <thread>
#include <vector>

#include <jerror.h>

namespace trovix {

namespace {

// Below a megapixel the whole decode takes a few milliseconds, which starting
// threads and reading the scan twice would eat into.
constexpr std::uint64_t min_pixels = 1 << 20;
constexpr unsigned max_pieces = 8;
// A band keeps at least this many restart steps of rows of its own, so that
// the rows it decodes around them for upsampling stay a small share.
constexpr unsigned min_steps_per_band = 4;
// How much of the file a band reads at a time, and the scan for markers.
constexpr std::size_t chunk = 1 << 20;

// The markers the bands look for.
enum : std::uint8_t { marker_rst0 = 0xD0, marker_rst7 = 0xD7, marker_eoi = 0xD9 };

struct Band {
    unsigned first_row = 0, end_row = 0;       // MCU rows whose pixels this band gives
    unsigned decode_first = 0, decode_end = 0;  // MCU rows it decodes
    std::uint64_t first_interval = 0, last_interval = 0;
    std::uint64_t data_begin = 0, data_end = 0;  // offsets from the start of the scan's data
};

struct Plan {
    unsigned mcus_per_row = 0, mcu_rows = 0, mcu_height = 0;
    std::uint64_t intervals = 0;
    std::vector<Band> bands;
};

// The bands of this picture, or none. A band may begin only at an MCU row
// where a restart interval begins too: every `step`-th row.
std::vector<Band> plan_bands(const jpeg_decompress_struct& info, unsigned pieces, Plan& plan) {
    // libjpeg sets up the scan's own counts only when decoding starts.
    const unsigned mcu_width = static_cast<unsigned>(info.max_h_samp_factor) * DCTSIZE;
    plan.mcu_height = jpeg_mcu_height(info);
    plan.mcus_per_row = (info.image_width + mcu_width - 1) / mcu_width;
    plan.mcu_rows = (info.image_height + plan.mcu_height - 1) / plan.mcu_height;
    const unsigned interval = info.restart_interval;
    const unsigned step = interval / std::gcd(interval, plan.mcus_per_row);
    const std::uint64_t mcus = std::uint64_t{plan.mcus_per_row} * plan.mcu_rows;
    plan.intervals = (mcus + interval - 1) / interval;
    bool context = false;  // fancy upsampling blends chroma rows across MCU rows
    for (int c = 0; c < info.num_components; ++c) {
        context = context || info.comp_info[c].v_samp_factor != info.max_v_samp_factor;
    }
    pieces = std::min(pieces, plan.mcu_rows / (step * min_steps_per_band));
    std::vector<Band> bands;
    if (pieces < 2) return bands;
    std::vector<unsigned> starts = {0};
    for (unsigned k = 1; k < pieces; ++k) {
        const unsigned row = static_cast<unsigned>(std::uint64_t{plan.mcu_rows} * k / pieces / step * step);
        if (row > starts.back()) starts.push_back(row);
    }
    for (std::size_t k = 0; k < starts.size(); ++k) {
        Band band;
        band.first_row = starts[k];
        band.end_row = k + 1 < starts.size() ? starts[k + 1] : plan.mcu_rows;
        band.decode_first = context && band.first_row > 0 ? band.first_row - step : band.first_row;
        band.decode_end = context ? std::min(band.end_row + 1, plan.mcu_rows) : band.end_row;
        band.first_interval = std::uint64_t{band.decode_first} * plan.mcus_per_row / interval;
        band.last_interval = (std::uint64_t{band.decode_end} * plan.mcus_per_row - 1) / interval;
        bands.push_back(band);
    }
    return bands;
}

// Finds where each band's data begins and ends by reading the scan once for
// its markers. False when the markers are not those the header promises:
// exactly one per interval boundary, numbered in turn, then the end of image.
bool locate_bands(Source scan, Plan& plan) {
    std::vector<std::uint8_t> buffer(chunk + 1);
    std::uint64_t at = 0, markers = 0;
    bool after_ff = false;
    for (;;) {
        auto got = scan.read_at(at, std::span(buffer.data(), chunk));
        if (!got || *got == 0) return false;  // cut short: the whole decode says how
        const std::uint8_t* bytes = buffer.data();
        std::size_t i = 0;
        while (i < *got) {
            if (!after_ff) {
                const void* ff = std::memchr(bytes + i, 0xFF, *got - i);
                if (!ff) break;
                i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - bytes) + 1;
                after_ff = true;
                continue;
            }
            const std::uint8_t code = bytes[i];
            const std::uint64_t marker_at = at + i - 1;  // the 0xFF before the code
            ++i;
            if (code == 0xFF) continue;  // fill byte
            after_ff = false;
            if (code == 0x00) continue;  // a stuffed 0xFF of data
            if (code < marker_rst0 || code > marker_rst7) {
                if (code != marker_eoi || markers + 1 != plan.intervals) return false;
                for (Band& band : plan.bands) {
                    if (band.last_interval + 1 == plan.intervals) band.data_end = marker_at;
                }
                return true;
            }
            if (code != marker_rst0 + markers % 8 || markers + 1 >= plan.intervals) return false;
            for (Band& band : plan.bands) {
                if (band.first_interval == markers + 1) band.data_begin = marker_at + 2;
                if (band.last_interval == markers) band.data_end = marker_at;
            }
            ++markers;
        }
        at += *got;
    }
}

// One band's decompressor, fed the band's header, then its data with the
// restart markers renumbered as it passes, then an end of image.
struct BandDecoder : JpegJump {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    jpeg_source_mgr reader{};

    std::span<const std::uint8_t> header;
    Source* data = nullptr;
    std::uint64_t data_size = 0, handed = 0;
    std::uint8_t* buffer = nullptr;
    bool header_given = false, end_given = false;
    bool after_ff = false;
    unsigned restarts = 0;
};

BandDecoder& band_of(j_decompress_ptr info) {
    return static_cast<BandDecoder&>(*static_cast<JpegJump*>(info->client_data));
}

// The band's next bytes, its restart markers numbered from RST0. Holds no
// object with a destructor: libjpeg may long-jump out of it.
std::span<const std::uint8_t> next_band_bytes(BandDecoder& d) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, d.data_size - d.handed));
    auto got = d.data->read_at(d.handed, std::span(d.buffer, want));
    if (!got) {
        d.record_source_failure(got.error());
        return {};
    }
    // The byte after each 0xFF (the chunk before may have ended in one).
    std::uint8_t* const end = d.buffer + *got;
    std::uint8_t* next = d.buffer;
    while (next < end) {
        if (d.after_ff) {
            if (*next >= marker_rst0 && *next <= marker_rst7) {
                *next = static_cast<std::uint8_t>(marker_rst0 + d.restarts++ % 8);
            }
            d.after_ff = *next == 0xFF;
            ++next;
            continue;
        }
        next = static_cast<std::uint8_t*>(std::memchr(next, 0xFF, static_cast<std::size_t>(end - next)));
        if (!next) break;
        d.after_ff = true;
        ++next;
    }
    d.handed += *got;
    return {d.buffer, *got};
}

boolean fill_band(j_decompress_ptr info) {
    BandDecoder& d = band_of(info);
    static const JOCTET end_of_image[2] = {0xFF, marker_eoi};
    std::span<const std::uint8_t> bytes;
    if (!d.header_given) {
        d.header_given = true;
        bytes = d.header;
    } else if (d.handed < d.data_size) {
        bytes = next_band_bytes(d);
        if (d.source_failed) ERREXIT(info, JERR_FILE_READ);
    }
    if (bytes.empty()) {
        // Past the band's data: an end of image once, then as if cut short.
        if (d.end_given) WARNMS(info, JWRN_JPEG_EOF);
        d.end_given = true;
        bytes = std::span(end_of_image, 2);
    }
    info->src->next_input_byte = bytes.data();
    info->src->bytes_in_buffer = bytes.size();
    return TRUE;
}

void skip_band(j_decompress_ptr info, long count) {
    // Only APPn and COM segments are skipped, and a band's header has none.
    while (count > 0) {
        if (info->src->bytes_in_buffer == 0) fill_band(info);
        const auto n = std::min<std::size_t>(info->src->bytes_in_buffer, static_cast<std::size_t>(count));
        info->src->next_input_byte += n;
        info->src->bytes_in_buffer -= n;
        count -= static_cast<long>(n);
    }
}

struct BandJob {
    Band band;
    Source data;
    std::vector<std::uint8_t> header;
    unsigned rows;  // the height its header gives
    JpegPartOutcome outcome;
};

// Behind its own setjmp, holding no object with a destructor.
bool run_band(BandDecoder& d, const jpeg_decompress_struct& model, const Plan& plan, const BandJob& job,
              std::span<std::uint8_t> out, std::span<std::uint8_t> scratch) {
    if (setjmp(d.jump)) return false;
    jpeg_install_errors(d.info, d.errors, d);
    jpeg_create_decompress(&d.info);
    jpeg_install_reader(d.info, d.reader, fill_band, skip_band);
    jpeg_read_header(&d.info, TRUE);
    d.info.jpeg_color_space = model.jpeg_color_space;
    d.info.out_color_space = model.out_color_space;
    jpeg_start_output(d.info, model.image_width, job.rows);
    // Row r of the band's own picture is row r of the whole one moved down
    // by the rows above the band's first decoded one.
    const Band& band = job.band;
    const std::size_t stride = std::size_t{model.image_width} * 4;
    const unsigned skip = (band.first_row - band.decode_first) * plan.mcu_height;
    const unsigned end = std::min(band.end_row * plan.mcu_height, static_cast<unsigned>(model.image_height));
    while (d.info.output_scanline < skip) {
        jpeg_read_rows(d.info, scratch, stride, d.info.output_scanline, d.info.output_scanline + 1);
    }
    const std::size_t decode_first = std::size_t{band.decode_first} * plan.mcu_height;
    if (decode_first * stride > out.size()) jpeg_refuse(d.info, "a band begins below the picture");
    jpeg_read_rows(d.info, out.subspan(decode_first * stride), stride, 0,
                   static_cast<JDIMENSION>(end - decode_first));
    // The last band reads on to the end of image, so that data cut short or
    // damaged after its last rows fails as it does in the whole decode.
    if (band.end_row == plan.mcu_rows) jpeg_finish_decompress(&d.info);
    return true;
}

void decode_band(BandJob& job, const jpeg_decompress_struct& model, const Plan& plan,
                 std::span<std::uint8_t> out) noexcept {
    jpeg_run_part(job.outcome, [&] {
        std::vector<std::uint8_t> scratch(std::size_t{model.image_width} * 4);
        std::vector<std::uint8_t> buffer(chunk);
        auto d = std::make_unique<BandDecoder>();
        d->header = job.header;
        d->data = &job.data;
        d->data_size = job.band.data_end - job.band.data_begin;
        d->buffer = buffer.data();
        job.outcome.ok = run_band(*d, model, plan, job, out, scratch);
        jpeg_destroy_decompress(&d->info);
        if (!job.outcome.ok) job.outcome.failed(*d);
    });
}

bool splittable(const jpeg_decompress_struct& info) {
    if (info.restart_interval == 0 || !jpeg_sequential_splittable(info)) return false;
    // One component: a scan of single blocks, whose rows are the picture's
    // MCU rows only when the component is not sampled as if for chroma.
    if (info.num_components == 1 && (info.max_v_samp_factor != 1 || info.max_h_samp_factor != 1)) return false;
    return info.num_components == 1 || info.num_components == 3 || info.num_components == 4;
}

}  // namespace

unsigned jpeg_default_pieces() { return std::clamp(std::thread::hardware_concurrency(), 1u, max_pieces); }

void JpegJump::record_source_failure(const LoadError& error) {
    source_failed = true;
    source_kind = error.kind;
    source_os_error = error.os_error;
    std::snprintf(source_message, sizeof source_message, "%s", error.message.c_str());
}

void JpegPartOutcome::failed(const JpegJump& jump) {
    if (jump.out_of_memory && !jump.source_failed) {
        as_is = true;
        kind = LoadErrorKind::memory_limit;
        std::snprintf(message, sizeof message, "JPEG: %s", jump.message);
        return;
    }
    as_is = jump.source_failed;
    kind = jump.source_kind;
    os_error = jump.source_os_error;
    std::snprintf(message, sizeof message, "%s", jump.source_failed ? jump.source_message : jump.message);
}

void JpegPartOutcome::failed(LoadErrorKind failure_kind, const char* text) {
    as_is = true;
    kind = failure_kind;
    std::snprintf(message, sizeof message, "%s", text);
}

LoadError JpegPartOutcome::error() const {
    if (as_is) return LoadError{kind, message, os_error};
    return jpeg_format.damaged(message).value();
}

void jpeg_run_parts(std::size_t count, const std::function<void(std::size_t)>& part) {
    // Joined before the parts they write go away, on every way out.
    std::vector<std::thread> threads;
    struct Joiner {
        std::vector<std::thread>& threads;
        ~Joiner() {
            for (std::thread& t : threads) t.join();
        }
    } joiner{threads};
    threads.reserve(count);
    std::size_t inline_from = count;
    for (std::size_t k = 1; k < count; ++k) {
        try {
            threads.emplace_back(part, k);
        } catch (...) {
            inline_from = k;  // no more threads now: the rest on this one
            break;
        }
    }
    part(0);
    for (std::size_t k = inline_from; k < count; ++k) part(k);
}

bool jpeg_sequential_splittable(const jpeg_decompress_struct& info) {
    if (info.progressive_mode || info.arith_code) return false;
    if (info.comps_in_scan != info.num_components || info.data_precision != 8) return false;
    return std::uint64_t{info.image_width} * info.image_height >= min_pixels;
}

BandOutcome decode_in_bands(const jpeg_decompress_struct& header, const Source& source, std::uint64_t data_offset,
                            unsigned pieces, std::span<std::uint8_t> out, LoadError& error, unsigned& bands) {
    if (pieces < 2 || !splittable(header)) return BandOutcome::not_split;
    const auto size = source.known_size();
    if (!size || *size <= data_offset) return BandOutcome::not_split;
    Plan plan;
    plan.bands = plan_bands(header, std::min(pieces, max_pieces), plan);
    if (plan.bands.empty()) return BandOutcome::not_split;
    for (Band& band : plan.bands) band.data_begin = band.data_end = UINT64_MAX;
    for (Band& band : plan.bands) {
        if (band.first_interval == 0) band.data_begin = 0;
    }
    if (!locate_bands(source.part(data_offset, *size - data_offset), plan)) return BandOutcome::not_split;

    bands = static_cast<unsigned>(plan.bands.size());
    std::vector<BandJob> jobs;
    jobs.reserve(plan.bands.size());
    for (const Band& band : plan.bands) {
        if (band.data_begin >= band.data_end) return BandOutcome::not_split;
        const unsigned rows = std::min((band.decode_end - band.decode_first) * plan.mcu_height,
                                       static_cast<unsigned>(header.image_height) - band.decode_first * plan.mcu_height);
        jobs.push_back(BandJob{band, source.part(data_offset + band.data_begin, band.data_end - band.data_begin),
                               jpeg_band_header(header, rows), rows, {}});
    }
    jpeg_run_parts(jobs.size(), [&](std::size_t k) { decode_band(jobs[k], header, plan, out); });
    for (const BandJob& job : jobs) {
        if (!job.outcome.ok) {
            error = job.outcome.error();
            return BandOutcome::failed;
        }
    }
    return BandOutcome::decoded;
}

}  // namespace trovix
