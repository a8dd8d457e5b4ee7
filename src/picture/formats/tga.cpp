// TGA: colour-mapped, true-colour and grey images, uncompressed or RLE.
//
// Alpha follows the descriptor's attribute bits: a 16-bit pixel with one
// attribute bit has a 1-bit alpha, a 32-bit pixel with eight an 8-bit alpha,
// a 16-bit grey pixel with eight a grey-and-alpha pair. Without attribute bits
// the spare bits are ignored and the image is opaque, except in 32-bit
// colours: many tools write game textures with an alpha byte and leave the
// attribute bits at 0 (and Pillow and ImageMagick read the byte as alpha), so
// it is taken as alpha unless it is 0 in every pixel, the mark of a writer
// that left it empty, and such a picture is opaque. When the file has a
// TGA 2.0 extension area its attributes type has the last word: 0, 1 and 2
// say the spare bits hold no alpha, 3 straight alpha, 4 premultiplied alpha
// (undone here, since pictures are handed on with straight alpha).

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "picture/convert.h"
#include "picture/formats/byte_reader.h"
#include "picture/formats/formats.h"
#include "picture/formats/read_window.h"
#include "picture/formats/slack_line.h"

namespace trovix {

// How this decoder's messages begin.
constexpr FormatName tga_format{"TGA"};

namespace {

constexpr std::size_t header_size = 18;

enum class ImageKind { colour_mapped, true_colour, grey };

// How the bytes of one stored value (pixel or colour-map entry) become output.
enum class Encoding {
    grey8,      // 1 byte
    grey_alpha, // 2 bytes: grey, alpha
    bgr555,     // 2 bytes little-endian: alpha bit, then 5 bits each of R, G, B
    bgr888,     // 3 bytes B, G, R
    bgra8888,   // 4 bytes B, G, R, A
};

// Bytes a stored value takes, in the order of Encoding.
std::size_t stored_size(Encoding encoding) {
    constexpr std::size_t sizes[] = {1, 2, 2, 3, 4};
    return sizes[static_cast<std::size_t>(encoding)];
}

std::optional<Encoding> colour_encoding(unsigned depth) {
    switch (depth) {
    case 15:
    case 16: return Encoding::bgr555;
    case 24: return Encoding::bgr888;
    case 32: return Encoding::bgra8888;
    default: return std::nullopt;
    }
}

// 5 bits to 8, rounded.
std::uint8_t widen5(unsigned v) { return static_cast<std::uint8_t>((v * 255 + 15) / 31); }

// One stored value as RGBA: grey to R = G = B, and alpha only where the
// picture has it (`channels` 2 or 4), else 255.
void convert_rgba(Encoding encoding, const std::uint8_t* in, std::uint8_t* out, std::size_t channels) {
    const bool alpha = channels == 2 || channels == 4;
    switch (encoding) {
    case Encoding::grey8:
    case Encoding::grey_alpha:
        out[0] = out[1] = out[2] = in[0];
        out[3] = encoding == Encoding::grey_alpha && alpha ? in[1] : 255;
        return;
    case Encoding::bgr555: {
        unsigned v = le16(in);
        out[0] = widen5((v >> 10) & 31);
        out[1] = widen5((v >> 5) & 31);
        out[2] = widen5(v & 31);
        out[3] = alpha && !(v & 0x8000) ? 0 : 255;
        return;
    }
    case Encoding::bgr888:
    case Encoding::bgra8888:
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = alpha && encoding == Encoding::bgra8888 ? in[3] : 255;
        return;
    }
}

SampleLayout layout_for(std::size_t channels) {
    switch (channels) {
    case 1: return SampleLayout::gray8;
    case 2: return SampleLayout::gray_alpha8;
    case 3: return SampleLayout::rgb8;
    default: return SampleLayout::rgba8;
    }
}

// The extension area's attributes type, when the file ends in a TGA 2.0
// footer. Read where they lie, at the file's end, so that nothing between the
// picture and the footer is read.
Result<std::optional<std::uint8_t>> attributes_type(Source& source) {
    constexpr std::size_t footer_size = 26;
    constexpr std::size_t extension_size = 495;
    static constexpr char signature[] = "TRUEVISION-XFILE.";  // with its NUL: 18 bytes
    const std::uint64_t size = source.known_size().value_or(0);
    if (size < header_size + footer_size) return std::nullopt;
    std::uint8_t footer[footer_size];
    auto got = source.read_at(size - footer_size, footer);
    if (!got) return tl::unexpected(got.error());
    if (*got < footer_size || std::memcmp(footer + 8, signature, sizeof signature) != 0) return std::nullopt;
    ByteReader reader(footer);
    std::uint32_t offset = *reader.u32le();
    if (offset == 0 || offset > size - footer_size || size - footer_size - offset < extension_size) {
        return std::nullopt;
    }
    std::uint8_t type = 0;
    got = source.read_at(offset + extension_size - 1, std::span(&type, 1));
    if (!got) return tl::unexpected(got.error());
    if (*got < 1) return std::nullopt;
    return type;
}

// What the header, and the footer's attributes type, say: read once, and
// the only facts that size or place a write.
struct Header {
    std::uint8_t id_length = 0;
    bool has_map = false;
    std::uint16_t map_first = 0, map_length = 0;
    std::uint8_t map_depth = 0;
    std::size_t width = 0, height = 0;
    bool rle = false, right_to_left = false, top_down = false;
    ImageKind kind = ImageKind::true_colour;
    Encoding pixel_encoding = Encoding::grey8;  // an index of 1 or 2 bytes in a mapped image
    Encoding entry_encoding = Encoding::grey8;  // of the colour map
    std::size_t stored = 1;                     // bytes a stored pixel
    std::size_t channels = 1;                   // of the picture: 1 to 4, as layout_for takes them
    bool alpha = false;
    bool alpha_unless_empty = false;  // a 32-bit colour without attribute bits: alpha unless every byte is 0
    bool premultiplied = false;
};

// What a stored pixel and a colour-map entry are, and whether the attribute
// bits give alpha.
Result<void> read_encodings(Header& header, unsigned depth, unsigned attribute_bits) {
    const unsigned colour_depth = header.kind == ImageKind::colour_mapped ? header.map_depth : depth;
    bool may_have_alpha = false;
    if (header.kind == ImageKind::grey) {
        if (depth != 8 && depth != 16) return tga_format.unsupported("unsupported grey depth " + std::to_string(depth));
        header.pixel_encoding = depth == 8 ? Encoding::grey8 : Encoding::grey_alpha;
        may_have_alpha = depth == 16;
    } else {
        auto encoding = colour_encoding(colour_depth);
        if (!encoding) return tga_format.unsupported("unsupported depth");
        if (header.kind == ImageKind::colour_mapped) {
            if (depth != 8 && depth != 16) return tga_format.unsupported("unsupported colour index depth");
            header.entry_encoding = *encoding;
            header.pixel_encoding = depth == 8 ? Encoding::grey8 : Encoding::grey_alpha;
        } else {
            header.pixel_encoding = *encoding;
        }
        // 15-bit colours have no attribute bit.
        may_have_alpha = colour_depth == 16 || colour_depth == 32;
    }
    header.stored = stored_size(header.pixel_encoding);
    header.alpha = may_have_alpha && attribute_bits > 0;
    header.alpha_unless_empty = attribute_bits == 0 && colour_depth == 32 && header.kind != ImageKind::grey;
    return {};
}

// The footer can only take alpha away, so the layout without alpha is the
// least any reading of this file needs: the budget is tested on it from the
// header alone, then the footer says what alpha there is.
Result<Header> read_alpha(Source& source, Header header, std::uint64_t budget) {
    const std::size_t colour_channels = header.kind == ImageKind::grey ? 1 : 3;
    if (auto within = tga_format.check_budget(header.width, header.height, layout_for(colour_channels), budget);
        !within) {
        return tl::unexpected(within.error());
    }
    auto type = attributes_type(source);
    if (!type) return tl::unexpected(type.error());
    if (*type) {
        if (**type <= 2) header.alpha = false;
        header.premultiplied = header.alpha && **type == 4;
        header.alpha_unless_empty = false;
    }
    if (header.alpha_unless_empty) header.alpha = true;
    header.channels = colour_channels + (header.alpha ? 1 : 0);
    if (auto within = tga_format.check_budget(header.width, header.height, layout_for(header.channels), budget);
        !within) {
        return tl::unexpected(within.error());
    }
    return header;
}

// The header's 18 bytes: the kind of image, its size and what a stored
// pixel and a colour-map entry are. The footer is read after the budget
// holds for the layout without alpha.
Result<Header> read_header(Source& source, std::uint64_t budget) {
    auto bytes = source.prefix(header_size);
    if (!bytes) return tl::unexpected(bytes.error());
    if (bytes->size() < header_size) return tga_format.damaged("header cut short");
    ByteReader reader(*bytes);
    Header header;
    header.id_length = *reader.u8();
    const std::uint8_t map_type = *reader.u8();
    const std::uint8_t image_type = *reader.u8();
    header.map_first = *reader.u16le();
    header.map_length = *reader.u16le();
    header.map_depth = *reader.u8();
    reader.skip(4);  // x and y origin on the screen: of no use to a picture
    header.width = *reader.u16le();
    header.height = *reader.u16le();
    const std::uint8_t depth = *reader.u8();
    const std::uint8_t descriptor = *reader.u8();

    if (image_type == 0) return tga_format.error(LoadErrorKind::no_image, "no image data");
    header.rle = image_type >= 9 && image_type <= 11;
    switch (image_type & 7) {
    case 1: header.kind = ImageKind::colour_mapped; break;
    case 2: header.kind = ImageKind::true_colour; break;
    case 3: header.kind = ImageKind::grey; break;
    default: return tga_format.unsupported("unsupported image type " + std::to_string(image_type));
    }
    if ((image_type & ~8) > 3) return tga_format.unsupported("unsupported image type " + std::to_string(image_type));
    if (map_type > 1) return tga_format.damaged("bad colour map type");
    header.has_map = map_type == 1;
    if (header.kind == ImageKind::colour_mapped && !header.has_map) {
        return tga_format.damaged("colour-mapped image without a colour map");
    }
    header.right_to_left = descriptor & 0x10;
    header.top_down = descriptor & 0x20;
    if (auto read = read_encodings(header, depth, descriptor & 0x0F); !read) return tl::unexpected(read.error());
    return read_alpha(source, header, budget);
}

// The colour map, converted once to RGBA, and where the pixels begin. A map
// that a true-colour or grey image carries anyway is skipped. `known` is the
// file's size when it was opened.
struct ColourMap {
    std::vector<std::uint32_t> entries;
    std::uint64_t pixels_at = 0;
};

Result<ColourMap> read_colour_map(Source& source, const Header& header, std::uint64_t known) {
    const std::uint64_t map_at = header_size + std::uint64_t{header.id_length};
    if (known < map_at) return tga_format.damaged("image ID cut short");
    ColourMap map{{}, map_at};
    if (!header.has_map) return map;
    auto entry_encoding = colour_encoding(header.map_depth);
    if (!entry_encoding && header.kind == ImageKind::colour_mapped) {
        return tga_format.unsupported("unsupported colour map depth");
    }
    const std::size_t entry_stored = entry_encoding ? stored_size(*entry_encoding) : (header.map_depth + 7u) / 8u;
    const std::size_t map_bytes = std::size_t{header.map_length} * entry_stored;
    map.pixels_at += map_bytes;
    if (header.kind != ImageKind::colour_mapped) {
        if (known - map_at < map_bytes) return tga_format.damaged("colour map cut short");
        return map;
    }
    auto bytes = source.range(static_cast<std::size_t>(map_at), map_bytes);
    if (!bytes) return tl::unexpected(bytes.error());
    if (bytes->size() < map_bytes) return tga_format.damaged("colour map cut short");
    map.entries.resize(header.map_length);
    for (std::size_t i = 0; i < header.map_length; ++i) {
        std::uint8_t rgba[4];
        convert_rgba(header.entry_encoding, bytes->data() + i * entry_stored, rgba, header.channels);
        std::memcpy(&map.entries[i], rgba, 4);
    }
    return map;
}

// Turns a row of stored pixels into the picture's RGBA and places it as the
// origin says: bottom-up files fill the picture from its last row up,
// right-to-left ones are turned round in place while the row is still in the
// cache. Notes the alpha the rows hold.
class Rows {
public:
    Rows(const Header& header, const ColourMap& map, std::uint8_t* pixels)
        : header_(header), map_(map), pixels_(pixels),
          map_from_zero_(header.kind == ImageKind::colour_mapped && header.map_first == 0 && header.map_length >= 256) {
        if (map_from_zero_) std::copy_n(map.entries.begin(), 256, first_256_.begin());
    }

    // The row stored `stored_row`-th, from the width stored pixels at `in`;
    // false when an index lies outside the colour map.
    bool put(std::size_t stored_row, const std::uint8_t* in) {
        const std::size_t width = header_.width;
        std::uint8_t* row = pixels_ + (header_.top_down ? stored_row : header_.height - 1 - stored_row) * width * 4;
        if (!convert(in, row)) return false;
        if (header_.premultiplied) unpremultiply<std::uint8_t>(row, width, 4, ZeroAlphaColour::kept);
        if (header_.alpha) {
            for (std::size_t x = 0; x < width; ++x) {
                any_alpha |= row[x * 4 + 3];
                all_alpha &= row[x * 4 + 3];
            }
        }
        if (header_.right_to_left) flip(row, width, 1, 4, false, true);
        return true;
    }

    std::uint8_t any_alpha = 0;
    std::uint8_t all_alpha = 255;

private:
    // A row of stored pixels to RGBA, through the colour map for mapped images.
    bool convert(const std::uint8_t* in, std::uint8_t* out) const {
        const std::size_t count = header_.width;
        const std::size_t channels = header_.channels;
        if (header_.kind == ImageKind::colour_mapped) {
            if (header_.stored == 1 && map_from_zero_) return indices8_to_rgba8(in, first_256_, 256, out, count);
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t index = header_.stored == 1 ? in[k] : le16(in + k * 2);
                if (index < header_.map_first || index - header_.map_first >= header_.map_length) return false;
                std::memcpy(out + k * 4, &map_.entries[index - header_.map_first], 4);
            }
            return true;
        }
        switch (header_.pixel_encoding) {
        case Encoding::bgr888: bgr8_to_rgba8(in, out, count); return true;
        case Encoding::bgra8888:
            channels == 3 ? bgrx8_to_rgba8(in, out, count) : bgra8_to_rgba8(in, out, count);
            return true;
        case Encoding::grey8: gray8_to_rgba8(in, out, count); return true;
        case Encoding::grey_alpha:
            if (channels == 2) {
                gray_alpha8_to_rgba8(in, out, count);
                return true;
            }
            break;
        case Encoding::bgr555: break;
        }
        for (std::size_t k = 0; k < count; ++k) convert_rgba(header_.pixel_encoding, in + k * 2, out + k * 4, channels);
        return true;
    }

    const Header& header_;
    const ColourMap& map_;
    std::uint8_t* pixels_;
    const bool map_from_zero_;
    Palette first_256_{};
};

Result<void> read_raw_rows(Source& source, const Header& header, std::uint64_t pixels_at, Rows& rows) {
    const std::size_t row_bytes = header.width * header.stored;
    for (std::size_t r = 0; r < header.height; ++r) {
        auto in = source.range(static_cast<std::size_t>(pixels_at + r * row_bytes), row_bytes);
        if (!in) return tl::unexpected(in.error());
        if (in->size() < row_bytes) return tga_format.damaged("pixels cut short");
        if (!rows.put(r, in->data())) return tga_format.damaged("colour index outside the map");
    }
    return {};
}

// Packets run on across row ends; one that runs past the last pixel is cut
// there. They are a few pixels each in a photograph, so the stored pixels of
// a row are gathered first, in the file's own layout (a copy or a repeat of a
// few bytes a packet), and the row is then converted whole.
Result<void> read_rle_rows(Source& source, const Header& header, std::uint64_t pixels_at, Rows& rows) {
    const std::size_t width = header.width;
    const std::size_t stored = header.stored;
    ReadWindow window(source, tga_format, "RLE data cut short", static_cast<std::size_t>(pixels_at));
    SlackLine line(width * stored);
    const SlackLine::Writer gather = line.writer();
    std::size_t r = 0, x = 0;
    while (r < header.height) {
        auto bytes = window.look(1 + 128 * stored);
        if (!bytes) return tl::unexpected(bytes.error());
        if (bytes->empty()) return window.cut_short();
        const bool run = (*bytes)[0] & 0x80;
        std::size_t left = ((*bytes)[0] & 0x7Fu) + 1u;
        const std::uint8_t* in = bytes->data() + 1;
        const std::uint8_t* end = bytes->data() + bytes->size();
        // A raw packet cut at the image's end still stores all its pixels.
        const std::size_t packet_bytes = run ? stored : left * stored;
        if (static_cast<std::size_t>(end - in) < packet_bytes) return window.cut_short();
        window.advance(1 + packet_bytes);
        while (left > 0 && r < header.height) {
            const std::size_t count = std::min(left, width - x);
            if (!run) {
                gather.copy(x * stored, in, count * stored, static_cast<std::size_t>(end - in));
                in += count * stored;
            } else if (stored == 1) {
                gather.fill(x, in[0], count);
            } else {
                gather.repeat(x * stored, in, stored, count);
            }
            left -= count;
            x += count;
            if (x == width) {
                if (!rows.put(r, line.data())) return tga_format.damaged("colour index outside the map");
                x = 0;
                ++r;
            }
        }
    }
    return {};
}

}  // namespace

Result<DecodedImage> decode_tga(Source& source, std::uint64_t budget) {
    auto header = read_header(source, budget);
    if (!header) return tl::unexpected(header.error());

    // Nothing past the colour map is read before the picture's memory is
    // taken, and what the file held when opened tells whether it can hold
    // the picture at all.
    const std::uint64_t known = source.known_size().value_or(UINT64_MAX);
    auto map = read_colour_map(source, *header, known);
    if (!map) return tl::unexpected(map.error());
    const std::size_t pixel_count = header->width * header->height;
    const std::size_t stored = header->stored;
    // A packet holds at most 128 pixels: a file too short for the picture its
    // header claims is refused before the picture's memory is taken.
    if (known != UINT64_MAX) {
        const std::uint64_t remaining = known - map->pixels_at;
        if (header->rle && remaining / (1 + stored) < (pixel_count + 127) / 128) {
            return tga_format.damaged("RLE data cut short");
        }
        if (!header->rle && remaining / stored < pixel_count) return tga_format.damaged("pixels cut short");
    }
    auto samples = PixelBuffer::allocate(pixel_count * 4);
    if (!samples) return tl::unexpected(samples.error());
    std::uint8_t* pixels = samples->data();

    Rows rows(*header, *map, pixels);
    // Nothing to read: no loop over rows without pixels.
    if (pixel_count != 0) {
        auto read = header->rle ? read_rle_rows(source, *header, map->pixels_at, rows)
                                : read_raw_rows(source, *header, map->pixels_at, rows);
        if (!read) return tl::unexpected(read.error());
    }
    bool opaque = !header->alpha || rows.all_alpha == 255;
    if (header->alpha_unless_empty && rows.any_alpha == 0) {
        // The byte was left empty: the picture is opaque rather than gone.
        for (std::size_t i = 0; i < pixel_count; ++i) pixels[i * 4 + 3] = 255;
        opaque = true;
    }
    return DecodedImage{header->width, header->height, SampleLayout::rgba8, std::move(*samples), opaque};
}

}  // namespace trovix
