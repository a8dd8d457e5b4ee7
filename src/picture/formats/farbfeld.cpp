// farbfeld: the magic "farbfeld", width and height as 32-bit big-endian
// integers, then width × height pixels of four 16-bit big-endian samples
// (R, G, B, A, straight alpha), rows from the top.

#include <cstring>
#include <string_view>

#include "picture/formats/byte_reader.h"
#include "picture/formats/formats.h"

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
    // Within the budget the product fits comfortably in size_t.
    const std::size_t size = static_cast<std::size_t>(image_bytes(*width, *height, layout));

    // Bytes after the last pixel are ignored, as the reference tools do, and
    // never read.
    auto file = source.prefix(header_size + size);
    if (!file) return tl::unexpected(file.error());
    if (file->size() - header_size < size) return farbfeld_format.damaged("pixels cut short");

    auto samples = PixelBuffer::allocate(size);
    if (!samples) return tl::unexpected(samples.error());
    const std::uint8_t* in = file->data() + header_size;
    std::uint8_t* out = samples->data();
    for (std::size_t i = 0; i < size; i += 2) {
        std::uint16_t v = be16(in + i);
        std::memcpy(out + i, &v, 2);
    }
    return DecodedImage{*width, *height, layout, std::move(*samples)};
}

}  // namespace trovix
