// farbfeld: the magic "farbfeld", width and height as 32-bit big-endian
// integers, then width × height pixels of four 16-bit big-endian samples
// (R, G, B, A, straight alpha), rows from the top.

#include <algorithm>
#include <cstring>
#include <string_view>

#include "picture/convert.h"
#include "picture/formats/byte_reader.h"
#include "picture/formats/formats.h"
#include "picture/formats/read_window.h"

namespace trovix {

// How this decoder's messages begin.
constexpr FormatName farbfeld_format{"farbfeld"};

Result<DecodedImage> decode_farbfeld(Source& source, std::uint64_t budget) {
    constexpr std::size_t header_size = 16;
    auto header = source.prefix(header_size);
    if (!header) return tl::unexpected(header.error());
    ByteReader reader(*header);

    auto magic = reader.bytes(8);
    if (!magic || std::memcmp(magic->data(), "farbfeld", 8) != 0) {
        return farbfeld_format.damaged("bad magic");
    }
    auto width = reader.u32be();
    auto height = reader.u32be();
    if (!width || !height) return farbfeld_format.damaged("header cut short");

    constexpr SampleLayout layout = SampleLayout::rgba16;
    if (auto within = farbfeld_format.check_budget(*width, *height, layout, budget); !within) {
        return tl::unexpected(within.error());
    }
    const std::size_t w = *width, h = *height;
    const std::size_t row_bytes = w * 8;

    // A file too short for its pixels is refused before their memory is
    // taken; one that shrinks later fails where its rows run out.
    const std::uint64_t size = image_bytes(w, h, layout);
    if (source.known_size().value_or(0) - std::min<std::uint64_t>(source.known_size().value_or(0), header_size) <
        size) {
        return farbfeld_format.damaged("pixels cut short");
    }

    // The samples are narrowed as they stream in, so the picture is the only
    // memory of its size; bytes after the last pixel are ignored, as the
    // reference tools do, and never read.
    auto pixels = PixelBuffer::allocate(w * h * 4);
    if (!pixels) return tl::unexpected(pixels.error());
    std::uint8_t* out = pixels->data();
    auto read = stream_rows(source, farbfeld_format, "pixels cut short", header_size, row_bytes, h,
                            [&](const std::uint8_t* band, std::size_t first, std::size_t rows) {
                                be16_to_8(band, out + first * w * 4, rows * w * 4);
                            });
    if (!read) return tl::unexpected(read.error());
    return DecodedImage{w, h, SampleLayout::rgba8, std::move(*pixels)};
}

}  // namespace trovix
