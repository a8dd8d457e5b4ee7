#include "picture/formats/dib.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "picture/convert.h"
#include "picture/formats/byte_reader.h"
#include "picture/formats/read_window.h"

namespace trovix {
namespace {

// One bit-field channel, scaled to 8 bits by value × 255 / largest value,
// rounded to nearest, so that a full field gives 255 whatever its width.
struct Channel {
    std::uint32_t mask = 0;
    unsigned shift = 0;
    std::uint64_t largest = 0;

    explicit Channel(std::uint32_t m) : mask(m) {
        if (mask != 0) {
            shift = static_cast<unsigned>(std::countr_zero(mask));
            largest = mask >> shift;
        }
    }

    std::uint8_t operator()(std::uint32_t pixel) const {
        if (largest == 0) return 0;
        std::uint64_t value = (pixel & mask) >> shift;
        if (largest == 255) return static_cast<std::uint8_t>(value);
        return static_cast<std::uint8_t>((value * 255 + largest / 2) / largest);
    }
};

std::uint64_t row_stride(std::uint64_t width, unsigned bits_per_pixel) {
    return (width * bits_per_pixel + 31) / 32 * 4;
}

}  // namespace

Result<DibHeader> read_dib_header(std::span<const std::uint8_t> bytes, DibContainer container,
                                  FormatName format, std::uint64_t budget) {
    DibHeader header;
    header.container = container;
    bool in_file = container == DibContainer::bmp_file;
    std::size_t info_at = in_file ? 14 : 0;
    std::uint64_t pixel_offset = 0;
    if (bytes.size() < info_at + 4) return format.damaged("header cut short");
    if (in_file) {
        if (bytes[0] != 'B' || bytes[1] != 'M') return format.damaged("not a BMP file");
        pixel_offset = le32(bytes, 10);
    }

    std::uint32_t info_size = le32(bytes, info_at);
    // OS/2 1.x (12), OS/2 2.x (16 to 64, usually 16 or 64) and Windows v3 (40),
    // its bit-field extensions (52, 56), v4 (108) and v5 (124).
    bool known_size = info_size == 12 || info_size == 16 || info_size == 40 || info_size == 52 ||
                      info_size == 56 || info_size == 64 || info_size == 108 || info_size == 124;
    if (!known_size) return format.damaged("unknown info header size");
    if (bytes.size() < info_at + info_size) return format.damaged("header cut short");
    bool os2_core = info_size == 12;
    bool os2_v2 = info_size == 16 || info_size == 64;

    std::int64_t width, height;
    unsigned planes;
    std::uint32_t compression = 0, colours_used = 0;
    if (os2_core) {
        width = le16(bytes, info_at + 4);
        height = le16(bytes, info_at + 6);
        planes = le16(bytes, info_at + 8);
        header.bits_per_pixel = le16(bytes, info_at + 10);
    } else {
        width = static_cast<std::int32_t>(le32(bytes, info_at + 4));
        height = static_cast<std::int32_t>(le32(bytes, info_at + 8));
        planes = le16(bytes, info_at + 12);
        header.bits_per_pixel = le16(bytes, info_at + 14);
        if (info_size >= 20) compression = le32(bytes, info_at + 16);
        if (info_size >= 36) colours_used = le32(bytes, info_at + 32);
    }
    if (planes != 1) return format.damaged("plane count is not 1");
    if (width < 0) return format.damaged("negative width");
    header.top_down = height < 0;
    header.width = static_cast<std::uint64_t>(width);
    header.height = static_cast<std::uint64_t>(height < 0 ? -height : height);
    // An icon's bitmap holds the colours and the AND mask one above the other.
    if (!in_file) header.height /= 2;

    switch (compression) {
    case 0: header.compression = DibCompression::none; break;
    case 1: header.compression = DibCompression::rle8; break;
    case 2: header.compression = DibCompression::rle4; break;
    case 3:
        if (os2_v2) return format.unsupported("Huffman compression");
        header.compression = DibCompression::bit_fields;
        break;
    case 4: return format.unsupported(os2_v2 ? "RLE24 compression" : "embedded JPEG");
    case 5: return format.unsupported("embedded PNG");
    case 6: header.compression = DibCompression::bit_fields; break;
    default: return format.unsupported("unknown compression");
    }

    unsigned bits = header.bits_per_pixel;
    switch (header.compression) {
    case DibCompression::none:
        if (bits == 64) return format.unsupported("64 bits per pixel");
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
            return format.damaged("bad bits per pixel");
        }
        break;
    case DibCompression::bit_fields:
        if (bits != 16 && bits != 32) return format.damaged("bit fields need 16 or 32 bits per pixel");
        break;
    case DibCompression::rle8:
    case DibCompression::rle4:
        if (bits != (header.compression == DibCompression::rle8 ? 8u : 4u)) {
            return format.damaged("RLE compression does not match the bits per pixel");
        }
        if (!in_file) return format.unsupported("RLE compression in an icon");
        if (header.top_down) return format.damaged("RLE image stored top-down");
        break;
    }

    // Masks follow a 40-byte header; larger headers hold them.
    std::uint64_t palette_at = info_at + info_size;
    if (header.compression == DibCompression::bit_fields) {
        std::size_t masks_at = info_at + 40;
        unsigned mask_count = info_size >= 56 ? 4 : info_size >= 52 ? 3 : compression == 6 ? 4 : 3;
        if (info_size == 40) palette_at += mask_count * 4;
        if (bytes.size() < masks_at + mask_count * 4) return format.damaged("bit-field masks cut short");
        for (unsigned i = 0; i < mask_count; ++i) header.masks[i] = le32(bytes, masks_at + i * 4);
    } else if (bits == 16) {
        header.masks = {0x7C00, 0x03E0, 0x001F, 0};
    } else if (bits == 32) {
        // Without bit fields the fourth byte is unused, except in an icon,
        // whose 32-bit bitmaps carry alpha there, and where a v4 or v5 header
        // names it alpha.
        bool alpha_named = info_size >= 108 && le32(bytes, info_at + 52) == 0xFF000000;
        header.masks = {0xFF0000, 0xFF00, 0xFF, !in_file || alpha_named ? 0xFF000000u : 0u};
    }

    if (in_file && pixel_offset < palette_at) return format.damaged("pixel data overlaps the header");
    std::uint64_t entry_size = os2_core ? 3 : 4;
    if (bits <= 8) {
        std::uint64_t table = colours_used == 0 || os2_core ? std::uint64_t{1} << bits : colours_used;
        if (in_file) {
            // Some writers store fewer colours than the bit depth implies; the
            // pixel offset tells where the table really ends. A count given
            // in the header must fit.
            std::uint64_t room = (pixel_offset - palette_at) / entry_size;
            if (colours_used != 0 && !os2_core && colours_used > room) {
                return format.damaged("palette overlaps the pixel data");
            }
            table = std::min(table, room);
        } else {
            pixel_offset = palette_at + table * entry_size;
        }
        header.palette_size = static_cast<unsigned>(std::min(table, std::uint64_t{1} << bits));
        if (bytes.size() < palette_at + header.palette_size * entry_size) return format.damaged("palette cut short");
        for (unsigned i = 0; i < header.palette_size; ++i) {
            std::size_t at = palette_at + i * entry_size;
            header.palette[i] = {bytes[at + 2], bytes[at + 1], bytes[at]};
        }
    } else if (!in_file) {
        pixel_offset = palette_at + std::uint64_t{colours_used} * entry_size;
    }
    header.pixel_offset = pixel_offset;

    bool rle = header.compression == DibCompression::rle8 || header.compression == DibCompression::rle4;
    header.layout = rle || !in_file || header.masks[3] != 0 ? SampleLayout::rgba8 : SampleLayout::rgb8;
    if (auto within = format.check_budget(header.width, header.height, header.layout, budget); !within) {
        return tl::unexpected(within.error());
    }
    return header;
}

Result<DecodedImage> decode_dib_rle(Source& source, const DibHeader& header, FormatName format) {
    auto samples = PixelBuffer::allocate_zeroed(header.width * header.height * 4);
    if (!samples) return tl::unexpected(samples.error());
    // No pixels: nothing to read.
    if (header.width == 0 || header.height == 0) {
        return DecodedImage{header.width, header.height, SampleLayout::rgba8, std::move(*samples)};
    }
    // Pixels that no packet writes stay transparent black.
    std::uint8_t* pixels = samples->data();
    bool rle8 = header.compression == DibCompression::rle8;

    // Rows are counted from the bottom, as they are stored.
    std::uint64_t x = 0, y = 0;
    // Runs that overflow the row are clipped, as some widespread encoders
    // write them; pixels above the top row or an index outside the palette
    // are damage.
    auto put = [&](unsigned index) {
        if (index >= header.palette_size || y >= header.height) return false;
        if (x >= header.width) return true;
        std::uint8_t* out = pixels + ((header.height - 1 - y) * header.width + x) * 4;
        const auto& colour = header.palette[index];
        out[0] = colour[0];
        out[1] = colour[1];
        out[2] = colour[2];
        out[3] = 255;
        ++x;
        return true;
    };

    // A real stream writes each pixel once, from packets of at least one
    // pixel, one line end a row and at most one clipped run a row, so its
    // work (packets, and pixels iterated by absolute runs) stays well under
    // this; a stream past it (runs of line ends or deltas that write nothing,
    // absolute runs past the row's end) costs the file's size rather than the
    // picture's and fails.
    const std::uint64_t most_work =
        3 * std::uint64_t{header.width} * header.height + 512 * std::uint64_t{header.height} + 4096;
    std::uint64_t work = 0;

    // Packets stream through the Source: no count of them can be told from
    // the header, since deltas and line ends may write nothing. The longest
    // is an absolute run of 255 pixels, padded: 2 + 256 bytes.
    constexpr std::size_t longest_packet = 2 + 256;
    ReadWindow window(source, format, "RLE data cut short", static_cast<std::size_t>(header.pixel_offset));
    for (;;) {
        auto view = window.look(longest_packet);
        if (!view) return tl::unexpected(view.error());
        std::span<const std::uint8_t> bytes = *view;
        if (bytes.size() < 2) return window.cut_short();
        unsigned count = bytes[0], value = bytes[1];
        if (++work > most_work) return format.damaged("RLE stream far longer than its picture");
        if (count > 0) {
            // Pixels past the row's end are clipped: only the first (and,
            // for RLE4, the second) index is tested for them.
            const std::uint64_t inside = x < header.width ? std::min<std::uint64_t>(count, header.width - x) : 0;
            const unsigned tested = std::max<std::uint64_t>(inside, std::min(count, 2u));
            for (unsigned i = 0; i < tested; ++i) {
                unsigned index = rle8 ? value : (i % 2 == 0 ? value >> 4 : value & 15);
                if (!put(index)) return format.damaged("RLE pixel outside the image or the palette");
            }
            work += inside;
            window.advance(2);
            continue;
        }
        if (value == 0) {  // end of line
            x = 0;
            ++y;
            window.advance(2);
        } else if (value == 1) {  // end of bitmap
            break;
        } else if (value == 2) {  // delta: the skipped pixels stay unwritten
            if (bytes.size() < 4) return window.cut_short();
            x += bytes[2];
            y += bytes[3];
            window.advance(4);
        } else {  // absolute run of `value` pixels, padded to 16 bits
            std::uint64_t length = rle8 ? value : (value + 1) / 2;
            length += length & 1;
            if (bytes.size() < 2 + length) return window.cut_short();
            const std::uint8_t* run = bytes.data() + 2;
            for (unsigned i = 0; i < value; ++i) {
                unsigned index = rle8 ? run[i] : (i % 2 == 0 ? run[i / 2] >> 4 : run[i / 2] & 15);
                if (!put(index)) return format.damaged("RLE pixel outside the image or the palette");
            }
            work += value;
            window.advance(2 + length);
        }
    }
    return DecodedImage{header.width, header.height, SampleLayout::rgba8, std::move(*samples)};
}

std::uint64_t dib_pixel_bytes(const DibHeader& header) {
    std::uint64_t size = row_stride(header.width, header.bits_per_pixel) * header.height;
    if (header.container == DibContainer::icon_entry) size += row_stride(header.width, 1) * header.height;
    return size;
}

Result<DecodedImage> decode_dib(Source& source, const DibHeader& header, FormatName format) {
    // No pixels: nothing to read.
    if (header.width == 0 || header.height == 0) {
        auto empty = PixelBuffer::allocate(0);
        if (!empty) return tl::unexpected(empty.error());
        return DecodedImage{header.width, header.height, SampleLayout::rgba8, std::move(*empty), true};
    }

    const unsigned bits = header.bits_per_pixel;
    const std::uint64_t stride = row_stride(header.width, bits);
    // The budget bounds width × height, so none of this overflows.
    const std::uint64_t pixels_end = header.pixel_offset + stride * header.height;
    const bool in_file = header.container == DibContainer::bmp_file;
    const bool has_alpha = header.masks[3] != 0;
    const std::uint64_t mask_stride = row_stride(header.width, 1);
    const std::uint64_t mask_size = mask_stride * header.height;
    // What the file held when opened says, before the picture's memory is
    // taken, whether its rows (and an icon's mask) are there; a file that
    // shrinks while read is caught row by row below.
    const std::uint64_t known = source.known_size().value_or(UINT64_MAX);
    if (header.pixel_offset > known || pixels_end > known) return format.damaged("pixel data cut short");
    const bool mask_present = !in_file && pixels_end + mask_size <= known;
    // Bitmaps without alpha take their transparency from the AND mask.
    if (!in_file && !has_alpha && !mask_present) return format.damaged("AND mask cut short");

    auto samples = PixelBuffer::allocate(header.width * header.height * 4);
    if (!samples) return tl::unexpected(samples.error());
    std::uint8_t* pixels = samples->data();
    const std::size_t width = static_cast<std::size_t>(header.width);
    const std::size_t out_stride = width * 4;

    // Icons take alpha from the fourth byte unless it is 0 throughout; files
    // only when their masks name it.
    Palette palette{};
    for (unsigned i = 0; i < header.palette_size; ++i) {
        palette[i] = pack(header.palette[i][0], header.palette[i][1], header.palette[i][2], 255);
    }
    const Channel red(header.masks[0]), green(header.masks[1]), blue(header.masks[2]), alpha(header.masks[3]);
    // The masks of nearly every 32-bit file: bytes B, G, R and, maybe, A.
    const bool bgra_bytes = bits == 32 && header.masks[0] == 0xFF0000 && header.masks[1] == 0xFF00 &&
                            header.masks[2] == 0xFF && (header.masks[3] == 0 || header.masks[3] == 0xFF000000u);
    std::uint8_t alpha_or = 0, alpha_and = 255;
    std::vector<std::uint8_t> indices(bits < 8 ? width : 0);

    // Rows in the order stored, each written where it belongs: bottom-up
    // files fill the picture from its last row up.
    for (std::uint64_t stored_row = 0; stored_row < header.height; ++stored_row) {
        auto bytes = source.range(static_cast<std::size_t>(header.pixel_offset + stored_row * stride),
                                  static_cast<std::size_t>(stride));
        if (!bytes) return tl::unexpected(bytes.error());
        if (bytes->size() < stride) return format.damaged("pixel data cut short");
        const std::uint8_t* row = bytes->data();
        const std::uint64_t y = header.top_down ? stored_row : header.height - 1 - stored_row;
        std::uint8_t* out = pixels + y * out_stride;
        if (bits == 8) {
            if (!indices8_to_rgba8(row, palette, header.palette_size, out, width)) {
                return format.damaged("palette index out of range");
            }
        } else if (bits < 8) {
            const unsigned per_byte = 8 / bits;
            for (std::size_t x = 0; x < width; ++x) {
                const unsigned shift = 8 - bits * (1 + static_cast<unsigned>(x % per_byte));
                indices[x] = static_cast<std::uint8_t>((row[x / per_byte] >> shift) & ((1u << bits) - 1));
            }
            if (!indices8_to_rgba8(indices.data(), palette, header.palette_size, out, width)) {
                return format.damaged("palette index out of range");
            }
        } else if (bits == 24) {
            bgr8_to_rgba8(row, out, width);
        } else if (bgra_bytes) {
            has_alpha ? bgra8_to_rgba8(row, out, width) : bgrx8_to_rgba8(row, out, width);
        } else {
            for (std::size_t x = 0; x < width; ++x) {
                const std::uint32_t pixel = bits == 16 ? le16(row + x * 2) : le32(row + x * 4);
                out[x * 4 + 0] = red(pixel);
                out[x * 4 + 1] = green(pixel);
                out[x * 4 + 2] = blue(pixel);
                out[x * 4 + 3] = has_alpha ? alpha(pixel) : 255;
            }
        }
        if (has_alpha) {
            for (std::size_t x = 0; x < width; ++x) {
                alpha_or |= out[x * 4 + 3];
                alpha_and &= out[x * 4 + 3];
            }
        }
    }

    bool opaque = !has_alpha || alpha_and == 255;
    if (!in_file && (!has_alpha || alpha_or == 0)) {
        // Bitmaps without alpha take their transparency from the AND mask; so
        // do 32-bit ones whose alpha is zero throughout, written by tools that
        // left the fourth byte unused. Such a bitmap without its mask is opaque.
        if (mask_present) {
            bool any_transparent = false;
            auto apply = [&](const std::uint8_t* band, std::size_t first, std::size_t rows) {
                for (std::size_t stored_row = first; stored_row < first + rows; ++stored_row) {
                    const std::uint8_t* mask = band + (stored_row - first) * mask_stride;
                    const std::uint64_t y = header.top_down ? stored_row : header.height - 1 - stored_row;
                    std::uint8_t* out = pixels + y * out_stride;
                    for (std::size_t x = 0; x < width; ++x) {
                        const bool transparent = (mask[x / 8] >> (7 - x % 8)) & 1;
                        any_transparent |= transparent;
                        if (transparent) {
                            std::memset(out + x * 4, 0, 4);
                        } else {
                            out[x * 4 + 3] = 255;
                        }
                    }
                }
            };
            auto read = stream_rows(source, format, "AND mask cut short", static_cast<std::size_t>(pixels_end),
                                    static_cast<std::size_t>(mask_stride), static_cast<std::size_t>(header.height),
                                    apply);
            if (!read) return tl::unexpected(read.error());
            opaque = !any_transparent;
        } else {
            for (std::size_t i = 0; i < width * header.height; ++i) pixels[i * 4 + 3] = 255;
            opaque = true;
        }
    }
    return DecodedImage{header.width, header.height, SampleLayout::rgba8, std::move(*samples), opaque};
}

}  // namespace trovix
