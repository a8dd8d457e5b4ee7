#pragma once
// A sequential JPEG with restart intervals, decoded in bands of MCU rows on
// worker threads (jpeg_bands.cpp). Internal to the JPEG decoder and its tests.

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "picture/image.h"
#include "picture/source.h"

namespace trovix {

// Where a decompressor's errors go: the client_data of every decompressor
// points to one (or to an object derived from it). libjpeg's errors long-jump
// back to `jump` with their text in `message`; warnings that mean image data
// is missing or damaged are errors too, where libjpeg would fill the gap with
// gray, and warnings about harmless stray bytes are not.
struct JpegJump {
    std::jmp_buf jump{};
    char message[JMSG_LENGTH_MAX] = {};
};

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

// decode_jpeg with the picture split into at most `pieces` bands (1: decoded
// whole on the calling thread), for the tests and benchmarks that compare
// the two; `bands`, when given, is set to the number of bands decoded (1 for
// a file decoded whole).
Result<DecodedImage> decode_jpeg_in_pieces(Source& source, std::uint64_t budget, unsigned pieces,
                                           unsigned* bands = nullptr);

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
BandOutcome decode_in_bands(const jpeg_decompress_struct& header, const Source& source, std::uint64_t data_offset,
                            unsigned pieces, std::uint8_t* out, LoadError& error, unsigned& bands);

}  // namespace trovix
