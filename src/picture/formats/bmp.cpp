#include "picture/formats/dib.h"
#include "picture/formats/formats.h"

namespace trovix {

// How this decoder's messages begin.
constexpr FormatName bmp_format{"BMP"};

Result<DecodedImage> decode_bmp(Source& source, std::uint64_t budget) {
    // The headers and palette first, so that a refusal costs only them.
    auto head = source.prefix(max_dib_header_bytes);
    if (!head) return tl::unexpected(head.error());
    auto header = read_dib_header(*head, DibContainer::bmp_file, bmp_format, budget);
    if (!header) return tl::unexpected(header.error());
    if (header->compression == DibCompression::rle8 || header->compression == DibCompression::rle4) {
        return decode_dib_rle(source, *header, bmp_format);
    }
    // Only the rows are read, wherever the pixel offset puts them: the gap
    // before them and anything after them are not the picture's.
    return decode_dib(source, *header, bmp_format);
}

}  // namespace trovix
