#include "picture/formats/png/png_chunks.h"

#include <libdeflate.h>

namespace trovix {

Result<PngChunk> parse_png_chunk(std::uint64_t offset, const std::uint8_t* header) {
    PngChunk chunk{offset, be32(header), {}};
    std::memcpy(chunk.type.data(), header + 4, 4);
    if (chunk.length > png_longest_chunk) return png_format.damaged("chunk too long");
    for (char c : chunk.type) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return png_format.damaged("bad chunk type");
    }
    return chunk;
}

Result<PngChunk> read_png_chunk(Source& source, std::uint64_t offset) {
    std::uint8_t header[8];
    auto read = source.read_at(offset, header);
    if (!read) return tl::unexpected(read.error());
    if (*read < sizeof header) return png_format.damaged("file cut short");
    return parse_png_chunk(offset, header);
}

std::uint32_t png_chunk_crc(const char* type, const std::uint8_t* data, std::size_t length) {
    return libdeflate_crc32(libdeflate_crc32(0, type, 4), data, length);
}

Result<PngSmallChunk> read_small_png_chunk(Source& source, const PngChunk& chunk) {
    PngSmallChunk small{};
    if (chunk.length > small.bytes.size() - 4) return png_format.damaged("bad chunk length");
    small.length = chunk.length;
    auto read = source.read_at(chunk.offset + 8, std::span(small.bytes.data(), chunk.length + 4));
    if (!read) return tl::unexpected(read.error());
    if (*read < chunk.length + 4) return png_format.damaged("file cut short");
    if (png_chunk_crc(chunk.type.data(), small.bytes.data(), chunk.length) != be32(small.bytes.data() + chunk.length)) {
        return png_format.damaged("CRC mismatch");
    }
    return small;
}

}  // namespace trovix
