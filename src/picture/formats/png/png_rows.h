#pragma once
// The PNG decoder's pieces shared by its files: the header's facts, how a
// reconstructed row becomes RGBA, and the streaming decode of the image data.

#include <cstddef>
#include <cstdint>
#include <span>

#include "picture/formats/byte_reader.h"
#include "picture/image.h"
#include "picture/source.h"

namespace trovix {

extern const FormatName png_format;

enum PngColourType : std::uint8_t { png_gray = 0, png_rgb = 2, png_indexed = 3, png_gray_alpha = 4, png_rgba = 6 };

// What IHDR, PLTE and tRNS say about the pixels.
struct PngPixels {
    std::uint32_t width = 0, height = 0;
    std::uint8_t depth = 0;
    std::uint8_t colour_type = 0;
    bool interlaced = false;
    bool has_trns = false;
    std::uint16_t trns[3] = {};  // the transparent gray, or red, green and blue
    // Gray up to 8 bits and palette indices: the RGBA colour of each value,
    // gray already scaled to 8 bits and its tRNS applied. A palette index
    // past the palette's entries is opaque black, as libpng and libspng
    // show it; browsers differ, and refusing the file would show nothing.
    std::uint8_t colours[256][4] = {};
    unsigned palette_entries = 0;

    unsigned channels() const;
    // The filters' pixel size: whole bytes, at least one.
    std::size_t pixel_bytes() const { return (channels() * depth + 7) / 8; }
    std::size_t row_bytes(std::uint32_t pixels) const { return (std::size_t{pixels} * channels() * depth + 7) / 8; }
    // Fills `colours` for gray of 8 bits or fewer.
    void make_gray_colours();
};

// Writes `count` pixels of a reconstructed row as straight RGBA to `out`,
// every `step`-th pixel (8 apart in Adam7's first pass, 1 in a plain row).
void png_row_to_rgba(const PngPixels& pixels, const std::uint8_t* row, std::uint32_t count, std::uint8_t* out,
                     std::size_t step);

// Where the image data lies: the first IDAT chunk's header, the IDAT chunks
// following one another up to the first chunk of another type.
struct PngIdatRun {
    std::uint64_t first_chunk = 0;  // offset of the first IDAT chunk's length field
    std::uint64_t data_bytes = 0;   // the sum of their lengths
    std::uint64_t end = 0;          // offset of the chunk after the last one
};

// Decodes the image data of `run` into `rgba` (width × height × 4 bytes)
// through zlib's inflate, a few rows at a time: memory that does not grow
// with the file whatever its stream holds. Any layout, Adam7 included. A
// picture larger than `rgba` is refused before anything is read or written.
Result<void> png_decode_streaming(Source& source, const PngPixels& pixels, const PngIdatRun& run,
                                  std::span<std::uint8_t> rgba);

}  // namespace trovix
