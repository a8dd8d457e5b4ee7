#pragma once
// The device-independent bitmap: the pixel store of BMP files and of the
// bitmap entries of icons. Decoding is split in two so that a BMP file is
// refused on the budget after reading only its headers.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "picture/image.h"
#include "picture/source.h"

namespace trovix {

// A BMP file's DIB follows a 14-byte file header that gives the pixel offset;
// an icon's DIB stands alone, stores twice its height and is followed by a
// 1-bit AND mask.
enum class DibContainer { bmp_file, icon_entry };

enum class DibCompression { none, bit_fields, rle8, rle4 };

struct DibHeader {
    DibContainer container = DibContainer::bmp_file;
    std::uint64_t width = 0;
    std::uint64_t height = 0;  // of the picture: half the stored height in an icon
    bool top_down = false;
    unsigned bits_per_pixel = 0;
    DibCompression compression = DibCompression::none;
    std::array<std::uint32_t, 4> masks{};  // red, green, blue, alpha; for 16 and 32 bits
    std::array<std::array<std::uint8_t, 3>, 256> palette{};  // R, G, B
    unsigned palette_size = 0;
    std::uint64_t pixel_offset = 0;  // from the start of the bytes given to read_dib_header
    SampleLayout layout = SampleLayout::rgb8;
};

// Reads the headers, the bit-field masks and the palette, and tests the
// allocation budget. `bytes` starts at the BMP file header or at the icon
// entry; for a BMP file it may be a prefix of the file that holds at least
// max_dib_header_bytes (or the whole file when that is shorter).
// `format` names the format in error messages; `budget` is the decoder's.
Result<DibHeader> read_dib_header(std::span<const std::uint8_t> bytes, DibContainer container,
                                  FormatName format, std::uint64_t budget);

// Decodes the uncompressed or bit-field pixels that `header` describes,
// streamed row by row from header.pixel_offset of `source` (which counts from
// the start of the BMP file or of the icon entry) straight into 8-bit RGBA.
// An icon entry's rows are followed by its AND mask, which may be missing.
Result<DecodedImage> decode_dib(Source& source, const DibHeader& header, FormatName format);

// Decodes RLE8 or RLE4 pixels, streamed from the file from header.pixel_offset
// on, since a stream's length cannot be told from the header.
Result<DecodedImage> decode_dib_rle(Source& source, const DibHeader& header, FormatName format);

// The most bytes of an uncompressed or bit-field DIB from its pixel_offset on:
// its rows, and an icon's AND mask after them.
std::uint64_t dib_pixel_bytes(const DibHeader& header);

// File header, the largest info header, four masks and a palette of 256
// four-byte entries.
inline constexpr std::size_t max_dib_header_bytes = 14 + 124 + 16 + 256 * 4;

}  // namespace trovix
