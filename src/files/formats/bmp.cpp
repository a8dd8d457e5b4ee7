#include "files/formats/dib.h"
#include "files/formats/formats.h"

namespace trovix {

Result<DecodedImage> decode_bmp(Source& source) {
    // The headers and palette first, so that a refusal costs only them.
    auto head = source.prefix(max_dib_header_bytes);
    if (!head) return tl::unexpected(head.error());
    auto header = read_dib_header(*head, DibContainer::bmp_file, "BMP");
    if (!header) return tl::unexpected(header.error());
    auto bytes = source.all();
    if (!bytes) return tl::unexpected(bytes.error());
    return decode_dib(*bytes, *header, "BMP");
}

}  // namespace trovix
