#pragma once
// PNG's chunks as the decoder walks them: a chunk's header parsed and
// checked, small critical chunks read whole with their CRC checked, and a
// read window for walks over many chunks.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "picture/formats/byte_reader.h"
#include "picture/formats/png/png_rows.h"
#include "picture/image.h"
#include "picture/source.h"

namespace trovix {

// PNG allows chunks of up to 2^31 − 1 bytes.
inline constexpr std::uint32_t png_longest_chunk = 0x7fffffff;

struct PngChunk {
    std::uint64_t offset;  // of its length field
    std::uint32_t length;
    std::array<char, 4> type;

    bool is(const char* name) const { return std::memcmp(type.data(), name, 4) == 0; }
    // Ancillary chunks have a lower-case first letter.
    bool critical() const { return (type[0] & 0x20) == 0; }
    std::uint64_t next() const { return offset + 12 + length; }
};

// The chunk whose 8-byte header (length and type) stands at `offset`.
Result<PngChunk> parse_png_chunk(std::uint64_t offset, const std::uint8_t* header);
Result<PngChunk> read_png_chunk(Source& source, std::uint64_t offset);

// Chunks read through a window of the file, so that a walk over chunks by the
// thousand (empty text chunks, image data cut into 8 KiB from libpng, one a
// row from streaming writers, a byte each from the odd encoder) costs a read
// per window, not one per chunk. Where the caller reads the bytes anyway a
// missing chunk brings a whole window with it; where it skips them, 4 KiB:
// a few hundred small chunks a read, while a walk over large ancillary
// chunks, a read each whatever the window, copies little beside each header.
class PngChunkWalker {
public:
    static constexpr std::size_t window_bytes = 64 * 1024;
    static constexpr std::size_t skip_bytes = 4 * 1024;

    static Result<PngChunkWalker> make(Source& source) {
        auto window = PixelBuffer::allocate(window_bytes);
        if (!window) return tl::unexpected(window.error());
        return PngChunkWalker(source, std::move(*window));
    }

    Result<PngChunk> at(std::uint64_t offset, bool read_ahead) {
        auto header = bytes(offset, 8, read_ahead);
        if (!header) return tl::unexpected(header.error());
        return parse_png_chunk(offset, *header);
    }

    // Bytes [offset, offset + count) of the file, count at most a window.
    Result<const std::uint8_t*> bytes(std::uint64_t offset, std::size_t count, bool read_ahead) {
        if (offset < start_ || offset - start_ + count > held_) {
            const std::size_t wanted = std::max(count, read_ahead ? window_bytes : skip_bytes);
            auto read = source_.read_at(offset, std::span(window_.data(), wanted));
            if (!read) return tl::unexpected(read.error());
            start_ = offset;
            held_ = *read;
            if (held_ < count) return png_format.damaged("file cut short");
        }
        return window_.data() + (offset - start_);
    }

    // Drops what the window holds, so that a second pass reads the file again.
    void forget() { held_ = 0; }

private:
    PngChunkWalker(Source& source, PixelBuffer window) : source_(source), window_(std::move(window)) {}
    Source& source_;
    PixelBuffer window_;
    std::uint64_t start_ = 0;
    std::size_t held_ = 0;
};

// The CRC of a chunk's type and data.
std::uint32_t png_chunk_crc(const char* type, const std::uint8_t* data, std::size_t length);

// The data of a small critical chunk (IHDR, PLTE, tRNS, IEND), its CRC checked.
struct PngSmallChunk {
    std::array<std::uint8_t, 768 + 4> bytes;
    std::uint32_t length;
};

Result<PngSmallChunk> read_small_png_chunk(Source& source, const PngChunk& chunk);

}  // namespace trovix
