#pragma once
// What the OpenEXR decoder's files share: the facts of the first part's
// header, the C library's reading context over a Source, and the two readers
// that exr.cpp hands a file to. exr_core.cpp reads blocks with the C library
// (OpenEXRCore); exr_cpp.cpp reads with the C++ library the files the C
// library cannot read right, after exr_walk.cpp has walked the header as that
// reader walks it.

#include <array>
#include <cstdint>
#include <optional>

#include <OpenEXR/openexr.h>

#include "picture/formats/formats.h"

namespace trovix {

// How this decoder's messages begin.
inline constexpr FormatName exr_format{"EXR"};

namespace exr {

// What the first part's header says, read with the C library, which parses
// headers alone and reads no block before the bounds are tested.
struct HeaderFacts {
    std::int64_t min_x = 0, min_y = 0;
    std::uint64_t width = 0, height = 0;
    bool has_rgb = false;   // any of R, G, B at full resolution
    bool has_alpha = false;
    bool has_luminance = false;  // Y (with or without chroma)
    bool has_32bit = false;      // any FLOAT or UINT channel
    bool subsampled_rgb = false;
    bool subsampled_alpha = false;
    // The uncompressed size of one block (a group of scan lines or a tile) in
    // all the file's channels: the library sizes its working buffers from it.
    std::uint64_t block_bytes = 0;
    // Stored bytes of one pixel in all channels, as if none were subsampled.
    std::uint64_t pixel_bytes = 0;
    int compression = 0;
    std::uint32_t tile_width = 0, tile_height = 0;  // 0 for scan lines
    std::int32_t lines_per_block = 0;  // for scan lines
    std::uint64_t chunks = 0;  // blocks of the first part, every level of a tiled one
};

// How the C++ reader sees the first header's essentials, and how many parts
// the file has.
struct ReaderView {
    std::optional<std::array<std::int32_t, 4>> data_window;  // min x, min y, max x, max y
    std::optional<int> compression;
    std::uint64_t pixel_bytes = 0;
    std::uint32_t tile_width = 0, tile_height = 0;
    int parts = 1;
};

// Walks every header of the file as the C++ reader reads it, within the
// bounds on parts, attributes and values that real files keep to; a decoding
// failure for a file that reader would read out of step.
Result<ReaderView> walk_headers(Source& source, std::uint64_t size);

// Both libraries must read the same picture from the header: the checks are
// made on what the C library read, the pixels may come from the C++ one.
bool views_agree(const ReaderView& view, const HeaderFacts& facts);

struct SizedSource {
    Source& source;
    std::uint64_t size;
    std::uint64_t decode;  // this decode's number, never 0
};

// The C library's reading context over the file, closed when it goes.
class Context {
public:
    explicit Context(SizedSource& file);
    ~Context() { exr_finish(&context_); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    bool opened() const { return opened_; }
    exr_const_context_t get() const { return context_; }

private:
    exr_context_t context_ = nullptr;
    bool opened_ = false;
};

// Where the decoded picture goes: R, G, B (and A) as float, whatever type the
// file stores them in; channels the file lacks stay 0.
struct Output {
    std::uint8_t* samples;
    std::size_t pixel_bytes;  // 12 or 16
    std::size_t size;         // of the whole buffer, which nothing writes past
};

// The threads that decode one file: the C++ library's process-wide pool,
// which both readers size themselves by; 0 when no thread could be started,
// the work then left to the calling thread.
int library_pool_threads() noexcept;

// Every block of the first part through the C library, on `threads` threads.
// EXR_ERR_OUT_OF_MEMORY when memory ran out on any of them.
exr_result_t decode_with_core(exr_const_context_t context, const HeaderFacts& facts, const Output& out, int threads);

enum class CppReader {
    rgba,      // luminance and chroma, turned into RGB by the RGBA reader
    channels,  // R, G, B, A read as float
};

// The first part through the C++ library, reading the file again by itself.
// Throws std::bad_alloc when memory runs out, on whichever thread, anything
// else for a damaged file.
void decode_with_cpp(Source& source, std::uint64_t size, CppReader reader, const HeaderFacts& facts,
                     const Output& out, int threads);

}  // namespace exr
}  // namespace trovix
