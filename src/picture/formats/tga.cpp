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

std::size_t stored_size(Encoding encoding) {
    switch (encoding) {
    case Encoding::grey8: return 1;
    case Encoding::grey_alpha: return 2;
    case Encoding::bgr555: return 2;
    case Encoding::bgr888: return 3;
    case Encoding::bgra8888: return 4;
    }
    return 0;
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

// Writes one value as `channels` output bytes (1: grey, 2: grey and alpha,
// 3: RGB, 4: RGBA).
void convert(Encoding encoding, const std::uint8_t* in, std::uint8_t* out, std::size_t channels) {
    switch (encoding) {
    case Encoding::grey8:
        out[0] = in[0];
        return;
    case Encoding::grey_alpha:
        out[0] = in[0];
        if (channels == 2) out[1] = in[1];
        return;
    case Encoding::bgr555: {
        unsigned v = le16(in);
        out[0] = widen5((v >> 10) & 31);
        out[1] = widen5((v >> 5) & 31);
        out[2] = widen5(v & 31);
        if (channels == 4) out[3] = (v & 0x8000) ? 255 : 0;
        return;
    }
    case Encoding::bgr888:
    case Encoding::bgra8888:
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        if (channels == 4) out[3] = encoding == Encoding::bgra8888 ? in[3] : 255;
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

}  // namespace

Result<DecodedImage> decode_tga(Source& source, std::uint64_t budget) {
    auto header = source.prefix(header_size);
    if (!header) return tl::unexpected(header.error());
    if (header->size() < header_size) return tga_format.damaged("header cut short");
    ByteReader reader(*header);
    const std::uint8_t id_length = *reader.u8();
    const std::uint8_t map_type = *reader.u8();
    const std::uint8_t image_type = *reader.u8();
    const std::uint16_t map_first = *reader.u16le();
    const std::uint16_t map_length = *reader.u16le();
    const std::uint8_t map_depth = *reader.u8();
    reader.skip(4);  // x and y origin on the screen: of no use to a picture
    const std::size_t width = *reader.u16le();
    const std::size_t height = *reader.u16le();
    const std::uint8_t depth = *reader.u8();
    const std::uint8_t descriptor = *reader.u8();

    if (image_type == 0) return tga_format.error(LoadErrorKind::no_image, "no image data");
    const bool rle = image_type >= 9 && image_type <= 11;
    ImageKind kind;
    switch (image_type & 7) {
    case 1: kind = ImageKind::colour_mapped; break;
    case 2: kind = ImageKind::true_colour; break;
    case 3: kind = ImageKind::grey; break;
    default: return tga_format.unsupported("unsupported image type " + std::to_string(image_type));
    }
    if ((image_type & ~8) > 3) return tga_format.unsupported("unsupported image type " + std::to_string(image_type));
    if (map_type > 1) return tga_format.damaged("bad colour map type");
    if (kind == ImageKind::colour_mapped && map_type != 1) {
        return tga_format.damaged("colour-mapped image without a colour map");
    }

    const unsigned attribute_bits = descriptor & 0x0F;
    const bool right_to_left = descriptor & 0x10;
    const bool top_down = descriptor & 0x20;

    // What a stored pixel is, and what a colour-map entry is.
    Encoding pixel_encoding = Encoding::grey8;
    Encoding entry_encoding = Encoding::grey8;
    bool may_have_alpha = false;
    if (kind == ImageKind::grey) {
        if (depth != 8 && depth != 16) return tga_format.unsupported("unsupported grey depth " + std::to_string(depth));
        pixel_encoding = depth == 8 ? Encoding::grey8 : Encoding::grey_alpha;
        may_have_alpha = depth == 16;
    } else {
        auto encoding = colour_encoding(kind == ImageKind::colour_mapped ? map_depth : depth);
        if (!encoding) return tga_format.unsupported("unsupported depth");
        if (kind == ImageKind::colour_mapped) {
            if (depth != 8 && depth != 16) return tga_format.unsupported("unsupported colour index depth");
            entry_encoding = *encoding;
            pixel_encoding = depth == 8 ? Encoding::grey8 : Encoding::grey_alpha;  // an index of 1 or 2 bytes
        } else {
            pixel_encoding = *encoding;
        }
        // 15-bit colours have no attribute bit.
        unsigned colour_depth = kind == ImageKind::colour_mapped ? map_depth : depth;
        may_have_alpha = colour_depth == 16 || colour_depth == 32;
    }
    bool alpha = may_have_alpha && attribute_bits > 0;
    // A 32-bit colour without attribute bits: alpha unless every byte is 0.
    bool alpha_unless_empty =
        attribute_bits == 0 && (kind == ImageKind::colour_mapped ? map_depth : depth) == 32 && kind != ImageKind::grey;
    const std::size_t colour_channels = kind == ImageKind::grey ? 1 : 3;

    // The footer can only take alpha away, so the layout without alpha is the
    // least any reading of this file needs: refuse from the header alone.
    if (auto within = tga_format.check_budget(width, height, layout_for(colour_channels), budget); !within) {
        return tl::unexpected(within.error());
    }

    bool premultiplied = false;
    auto type = attributes_type(source);
    if (!type) return tl::unexpected(type.error());
    if (*type) {
        if (**type <= 2) alpha = false;
        premultiplied = alpha && **type == 4;
        alpha_unless_empty = false;
    }
    if (alpha_unless_empty) alpha = true;
    const std::size_t channels = colour_channels + (alpha ? 1 : 0);
    const SampleLayout layout = layout_for(channels);
    if (auto within = tga_format.check_budget(width, height, layout, budget); !within) {
        return tl::unexpected(within.error());
    }

    // No more of the file can be the picture's than the header, the ID, the
    // colour map and the pixels at their longest: uncompressed, or RLE with a
    // packet for every pixel, the last a raw packet of 128 cut at the end.
    const std::size_t pixel_count = width * height;
    const std::size_t stored = stored_size(pixel_encoding);
    const std::size_t map_bytes = map_type == 1 ? std::size_t{map_length} * ((map_depth + 7u) / 8u) : 0;
    const std::size_t pixel_bytes = rle ? pixel_count * (1 + stored) + 127 * stored : pixel_count * stored;
    auto file = source.prefix(header_size + id_length + map_bytes + pixel_bytes);
    if (!file) return tl::unexpected(file.error());
    ByteReader data(*file);
    data.skip(header_size);
    if (!data.skip(id_length)) return tga_format.damaged("image ID cut short");

    // The colour map, converted once to output pixels. A map that a
    // true-colour or grey image carries anyway is skipped.
    std::vector<std::uint8_t> palette;
    if (map_type == 1) {
        auto entry_size = colour_encoding(map_depth);
        if (!entry_size && kind == ImageKind::colour_mapped) {
            return tga_format.unsupported("unsupported colour map depth");
        }
        std::size_t stored = entry_size ? stored_size(*entry_size) : (map_depth + 7u) / 8u;
        auto map = data.bytes(std::size_t{map_length} * stored);
        if (!map) return tga_format.damaged("colour map cut short");
        if (kind == ImageKind::colour_mapped) {
            palette.resize(std::size_t{map_length} * channels);
            for (std::size_t i = 0; i < map_length; ++i) {
                convert(entry_encoding, map->data() + i * stored, palette.data() + i * channels, channels);
            }
        }
    }

    // A packet holds at most 128 pixels: a file too short for the picture its
    // header claims is refused before the picture's memory is taken.
    if (rle && data.remaining() / (1 + stored) < (pixel_count + 127) / 128) {
        return tga_format.damaged("RLE data cut short");
    }
    auto samples = PixelBuffer::allocate(pixel_count * channels);
    if (!samples) return tl::unexpected(samples.error());
    std::uint8_t* out = samples->data();

    // One stored pixel to output, through the colour map for mapped images.
    // Gathers whether any alpha is other than 0 on the way, so that a picture
    // whose alpha may be an empty byte needs no pass of its own to find out.
    std::uint8_t any_alpha = 0;
    auto put = [&](const std::uint8_t* in, std::uint8_t* to) -> bool {
        if (kind != ImageKind::colour_mapped) {
            convert(pixel_encoding, in, to, channels);
        } else {
            std::size_t index = stored == 1 ? in[0] : le16(in);
            if (index < map_first || index - map_first >= map_length) return false;
            std::memcpy(to, palette.data() + (index - map_first) * channels, channels);
        }
        if (channels == 4) any_alpha |= to[3];
        return true;
    };

    // Pixels in the order stored; placed by the origin afterwards.
    if (!rle) {
        if (data.remaining() / stored < pixel_count) return tga_format.damaged("pixels cut short");
        auto in = *data.bytes(pixel_count * stored);
        for (std::size_t i = 0; i < pixel_count; ++i) {
            if (!put(in.data() + i * stored, out + i * channels)) {
                return tga_format.damaged("colour index outside the map");
            }
        }
    } else {
        // Packets run on across row ends; one that runs past the last pixel
        // is cut there.
        std::size_t i = 0;
        while (i < pixel_count) {
            auto packet = data.u8();
            if (!packet) return tga_format.damaged("RLE data cut short");
            std::size_t count = std::min<std::size_t>((*packet & 0x7F) + 1u, pixel_count - i);
            if (*packet & 0x80) {
                auto in = data.bytes(stored);
                if (!in) return tga_format.damaged("RLE data cut short");
                if (!put(in->data(), out + i * channels)) return tga_format.damaged("colour index outside the map");
                for (std::size_t k = 1; k < count; ++k) {
                    std::memcpy(out + (i + k) * channels, out + i * channels, channels);
                }
            } else {
                // A raw packet cut at the image's end still stores all its pixels.
                std::size_t stored_count = (*packet & 0x7F) + 1u;
                auto in = data.bytes(stored_count * stored);
                if (!in) return tga_format.damaged("RLE data cut short");
                for (std::size_t k = 0; k < count; ++k) {
                    if (!put(in->data() + k * stored, out + (i + k) * channels)) {
                        return tga_format.damaged("colour index outside the map");
                    }
                }
            }
            i += count;
        }
    }

    if (premultiplied) unpremultiply<std::uint8_t>(out, pixel_count, channels, ZeroAlphaColour::kept);
    if (alpha_unless_empty && any_alpha == 0) {
        // The byte was left empty: drop it in place, so that the picture
        // is opaque rather than gone.
        for (std::size_t i = 0; i < pixel_count; ++i) std::memmove(out + i * 3, out + i * 4, 3);
        samples->shorten(pixel_count * 3);
        flip(out, width, height, 3, !top_down, right_to_left);
        return DecodedImage{width, height, SampleLayout::rgb8, std::move(*samples)};
    }
    flip(out, width, height, channels, !top_down, right_to_left);
    return DecodedImage{width, height, layout, std::move(*samples)};
}

}  // namespace trovix
