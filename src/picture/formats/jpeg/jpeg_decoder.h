#pragma once
// What the JPEG decoder's files share: libjpeg's errors caught as values,
// parts of a picture run on threads, rows read into the picture, and the
// header of a band. A sequential JPEG is decoded in pieces on worker threads:
// in bands of MCU rows where it has restart intervals (jpeg_bands.cpp, its
// band headers written by jpeg_band_header.cpp), split in two where it has
// none (jpeg.cpp). Internal to the JPEG decoder and its tests.

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <span>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "picture/image.h"
#include "picture/source.h"

namespace trovix {

// How this decoder's messages begin.
inline constexpr FormatName jpeg_format{"JPEG"};

// Where a decompressor's errors go: the client_data of every decompressor
// points to one (or to an object derived from it). libjpeg's errors long-jump
// back to `jump` with their text in `message`; warnings that mean image data
// is missing or damaged are errors too, where libjpeg would fill the gap with
// gray, and warnings about harmless stray bytes are not.
struct JpegJump {
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
    // A failure of the Source, kept as plain data: it is recorded just before
    // libjpeg long-jumps, and a LoadError (with its string) is built from it
    // only once setjmp has returned.
    bool source_failed = false;
    LoadErrorKind source_kind = LoadErrorKind::decoding;
    int source_os_error = 0;
    char source_message[128] = {};
    // libjpeg could not allocate: a memory limit, not damage.
    bool out_of_memory = false;

    void record_source_failure(const LoadError& error);
};

// How the decode of one part of a picture on a worker thread went, as plain
// data: reporting it allocates nothing on a thread that may have run out of
// memory.
struct JpegPartOutcome {
    bool ok = false;
    // The kind and message stand as they are (a failure of the Source, or of
    // the thread itself); otherwise the message is libjpeg's.
    bool as_is = false;
    LoadErrorKind kind = LoadErrorKind::decoding;
    int os_error = 0;
    char message[JMSG_LENGTH_MAX + 128] = {};

    // The failure that stopped the decompressor behind `jump`.
    void failed(const JpegJump& jump);
    void failed(LoadErrorKind failure_kind, const char* text);
    LoadError error() const;
};

// Runs `decode` on this thread, which sets `outcome.ok` or says how it
// failed; an exception becomes a failure of the part.
template <class Decode>
void jpeg_run_part(JpegPartOutcome& outcome, Decode&& decode) noexcept {
    try {
        decode();
    } catch (const std::bad_alloc&) {
        outcome.failed(LoadErrorKind::memory_limit, "JPEG: out of memory in a part of the picture");
    } catch (...) {
        outcome.failed(LoadErrorKind::decoding, "JPEG: a part of the picture failed");
    }
}

// Runs part(0) on the calling thread and part(1) to part(count − 1) each on a
// thread of its own; a part whose thread cannot start runs on the calling
// thread after the others. Every thread has ended when this returns.
void jpeg_run_parts(std::size_t count, const std::function<void(std::size_t)>& part);

// A sequential file worth decoding in pieces: large enough, one scan of all
// its components, Huffman-coded, 8-bit samples.
bool jpeg_sequential_splittable(const jpeg_decompress_struct& info);

// The height of the file's MCU rows in pixels.
inline unsigned jpeg_mcu_height(const jpeg_decompress_struct& info) {
    return static_cast<unsigned>(info.max_v_samp_factor) * DCTSIZE;
}

// Fails the decode behind `info` with `why` as its message (a long jump to
// its JpegJump, as libjpeg's own errors take).
[[noreturn]] void jpeg_refuse(jpeg_decompress_struct& info, const char* why);

// jpeg_start_decompress, then a refusal unless libjpeg will give rows of
// `width` pixels of 4 bytes, `height` of them: the picture buffer was sized
// from those, whatever the decompressor has read since.
void jpeg_start_output(jpeg_decompress_struct& info, JDIMENSION width, JDIMENSION height);

// Reads rows from libjpeg's next one up to `end` into `out`, which holds its
// rows from `first` on, `stride` bytes apart (row r at (r − first) × stride),
// a few a call. Refuses, before a row is written, unless libjpeg's rows are
// `stride` bytes and every row up to `end` lies within `out`.
void jpeg_read_rows(jpeg_decompress_struct& info, std::span<std::uint8_t> out, std::size_t stride, JDIMENSION first,
                    JDIMENSION end);

// Points `info` at `errors` and `jump`; then jpeg_create_decompress.
void jpeg_install_errors(jpeg_decompress_struct& info, jpeg_error_mgr& errors, JpegJump& jump);

// Points `info` at `reader`, whose other callbacks do nothing and whose
// resync is libjpeg's own.
void jpeg_install_reader(jpeg_decompress_struct& info, jpeg_source_mgr& reader, boolean (*fill)(j_decompress_ptr),
                         void (*skip)(j_decompress_ptr, long));

// The tables, frame and scan headers of the sequential file whose header
// libjpeg has read into `info`, written out as a JPEG header whose picture is
// `height` rows high.
std::vector<std::uint8_t> jpeg_band_header(const jpeg_decompress_struct& info, unsigned height);

// The pieces the JPEG decoder splits a file into: one per hardware thread,
// a few at most (beyond that a picture's rows are too few to share out).
unsigned jpeg_default_pieces();

enum class BandOutcome {
    not_split,  // the file cannot be, or is not worth, splitting: nothing was decoded
    decoded,    // every row of `out` is decoded
    failed,     // `error` says why
};

// Decodes the picture whose header libjpeg has read into `header` (its
// out_color_space chosen, 4 bytes per pixel) into `out`, in up to `pieces`
// bands, each on its own thread with its own decompressor, the calling thread
// taking the first. `data_offset` is where the scan's entropy-coded data
// begins in `source`. The pixels are those of a decode in one piece. Every
// thread has ended when this returns. `bands` is set to the number of bands.
// Only the scan's data is read again: each band's header is written from
// `header`, so nothing in the file can change the size of a band's rows.
BandOutcome decode_in_bands(const jpeg_decompress_struct& header, const Source& source, std::uint64_t data_offset,
                            unsigned pieces, std::span<std::uint8_t> out, LoadError& error, unsigned& bands);

}  // namespace trovix
