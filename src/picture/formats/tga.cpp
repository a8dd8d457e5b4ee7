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
#include "picture/formats/bgr_rows.h"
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

// One value as RGBA, as convert() writes it in `channels` and a conversion to
// RGBA would widen it: grey to R = G = B, a missing alpha 255.
void convert_rgba(Encoding encoding, const std::uint8_t* in, std::uint8_t* out, std::size_t channels) {
    std::uint8_t own[4] = {};
    convert(encoding, in, own, channels);
    if (channels <= 2) {
        out[0] = out[1] = out[2] = own[0];
        out[3] = channels == 2 ? own[1] : 255;
    } else {
        out[0] = own[0];
        out[1] = own[1];
        out[2] = own[2];
        out[3] = channels == 4 ? own[3] : 255;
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

// A raw packet in a photograph holds a few pixels. A copy of its own length
// the compiler makes a string instruction or a call, whose start costs more
// than the copy, and a choice between lengths is a branch the processor
// mispredicts; so a packet is copied as a fixed 128 bytes where the bytes it
// reads (`readable` of them) allow, past its end into the rest of the line or
// the line's slack, which later packets overwrite.
constexpr std::size_t fixed_copy = 128;
inline void copy_packet(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes, std::size_t readable) {
    if (bytes <= fixed_copy && readable >= fixed_copy) {
        std::memcpy(to, from, fixed_copy);
    } else {
        std::memcpy(to, from, bytes);
    }
}

// The first `count` (2 to 4) bytes at `in` as the first bytes of a word in
// memory order, the rest 0; read a byte at a time, since fewer than four may
// be left.
inline std::uint32_t first_bytes(const std::uint8_t* in, std::size_t count) {
    std::uint8_t bytes[4] = {in[0], in[1], count > 2 ? in[2] : std::uint8_t{0}, count > 3 ? in[3] : std::uint8_t{0}};
    std::uint32_t word;
    std::memcpy(&word, bytes, 4);
    return word;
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

    // Where the parts lie; nothing past the colour map is read before the
    // picture's memory is taken, and what the file held when opened tells
    // whether it can hold the picture at all.
    const std::size_t pixel_count = width * height;
    const std::size_t stored = stored_size(pixel_encoding);
    const std::uint64_t known = source.known_size().value_or(UINT64_MAX);
    const std::uint64_t map_at = header_size + std::uint64_t{id_length};
    if (known < map_at) return tga_format.damaged("image ID cut short");

    // The colour map, converted once to RGBA. A map that a true-colour or
    // grey image carries anyway is skipped.
    std::uint64_t pixels_at = map_at;
    std::vector<std::uint32_t> palette;
    if (map_type == 1) {
        auto entry_size = colour_encoding(map_depth);
        if (!entry_size && kind == ImageKind::colour_mapped) {
            return tga_format.unsupported("unsupported colour map depth");
        }
        std::size_t entry_stored = entry_size ? stored_size(*entry_size) : (map_depth + 7u) / 8u;
        const std::size_t map_bytes = std::size_t{map_length} * entry_stored;
        if (kind == ImageKind::colour_mapped) {
            auto map = source.range(static_cast<std::size_t>(map_at), map_bytes);
            if (!map) return tl::unexpected(map.error());
            if (map->size() < map_bytes) return tga_format.damaged("colour map cut short");
            palette.resize(map_length);
            for (std::size_t i = 0; i < map_length; ++i) {
                std::uint8_t rgba[4];
                convert_rgba(entry_encoding, map->data() + i * entry_stored, rgba, channels);
                std::memcpy(&palette[i], rgba, 4);
            }
        } else if (known - map_at < map_bytes) {
            return tga_format.damaged("colour map cut short");
        }
        pixels_at += map_bytes;
    }

    // A packet holds at most 128 pixels: a file too short for the picture its
    // header claims is refused before the picture's memory is taken.
    if (known != UINT64_MAX) {
        const std::uint64_t remaining = known - pixels_at;
        if (rle && remaining / (1 + stored) < (pixel_count + 127) / 128) return tga_format.damaged("RLE data cut short");
        if (!rle && remaining / stored < pixel_count) return tga_format.damaged("pixels cut short");
    }
    auto samples = PixelBuffer::allocate(pixel_count * 4);
    if (!samples) return tl::unexpected(samples.error());
    std::uint8_t* pixels = samples->data();

    // A run of stored pixels to RGBA, through the colour map for mapped
    // images; false when an index lies outside the map.
    const bool map_from_zero = map_first == 0 && map_length >= 256;
    bgr_rows::Palette first_256{};
    if (kind == ImageKind::colour_mapped && map_from_zero) std::copy_n(palette.begin(), 256, first_256.begin());
    auto convert_run = [&](const std::uint8_t* in, std::uint8_t* out, std::size_t count) -> bool {
        if (kind == ImageKind::colour_mapped) {
            if (stored == 1 && map_from_zero) return bgr_rows::from_indices(in, first_256, 256, out, count);
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t index = stored == 1 ? in[k] : le16(in + k * 2);
                if (index < map_first || index - map_first >= map_length) return false;
                std::memcpy(out + k * 4, &palette[index - map_first], 4);
            }
            return true;
        }
        switch (pixel_encoding) {
        case Encoding::bgr888: bgr8_to_rgba8(in, out, count); return true;
        case Encoding::bgra8888: bgr_rows::from_bgra(in, out, count, channels == 3); return true;
        case Encoding::grey8: gray8_to_rgba8(in, out, count); return true;
        case Encoding::grey_alpha:
            if (channels == 2) {
                gray_alpha8_to_rgba8(in, out, count);
            } else {
                for (std::size_t k = 0; k < count; ++k) convert_rgba(pixel_encoding, in + k * 2, out + k * 4, channels);
            }
            return true;
        case Encoding::bgr555:
            for (std::size_t k = 0; k < count; ++k) convert_rgba(pixel_encoding, in + k * 2, out + k * 4, channels);
            return true;
        }
        return true;
    };

    // Rows are placed by the origin as they are finished: bottom-up files
    // fill the picture from its last row up, right-to-left ones are turned
    // round in place while the row is still in the cache.
    const std::size_t out_stride = width * 4;
    std::uint8_t any_alpha = 0, all_alpha = 255;
    auto row_at = [&](std::size_t stored_row) {
        return pixels + (top_down ? stored_row : height - 1 - stored_row) * out_stride;
    };
    auto finish_row = [&](std::uint8_t* row) {
        if (premultiplied) unpremultiply<std::uint8_t>(row, width, 4, ZeroAlphaColour::kept);
        if (alpha) {
            for (std::size_t x = 0; x < width; ++x) {
                any_alpha |= row[x * 4 + 3];
                all_alpha &= row[x * 4 + 3];
            }
        }
        if (right_to_left) {
            for (std::size_t l = 0, r = width - 1; l < r; ++l, --r) {
                std::uint8_t t[4];
                std::memcpy(t, row + l * 4, 4);
                std::memcpy(row + l * 4, row + r * 4, 4);
                std::memcpy(row + r * 4, t, 4);
            }
        }
    };

    if (pixel_count == 0) {
        // Nothing to read: no loop over rows without pixels.
    } else if (!rle) {
        const std::size_t row_bytes = width * stored;
        for (std::size_t r = 0; r < height; ++r) {
            auto in = source.range(static_cast<std::size_t>(pixels_at + r * row_bytes), row_bytes);
            if (!in) return tl::unexpected(in.error());
            if (in->size() < row_bytes) return tga_format.damaged("pixels cut short");
            std::uint8_t* row = row_at(r);
            if (!convert_run(in->data(), row, width)) return tga_format.damaged("colour index outside the map");
            finish_row(row);
        }
    } else {
        // Packets run on across row ends; one that runs past the last pixel
        // is cut there. They are a few pixels each in a photograph, so the
        // stored pixels of a row are gathered first, in the file's own layout
        // (a copy or a repeat of a few bytes a packet), and the row is then
        // converted whole; the packets are walked inside a read window that
        // is renewed only when it may no longer hold a whole packet.
        const std::size_t longest_packet = 1 + 128 * stored;
        constexpr std::size_t window_bytes = 64 * 1024;
        std::vector<std::uint8_t> line(width * stored + fixed_copy);
        std::span<const std::uint8_t> window;
        std::size_t used = 0;        // bytes of the window walked
        bool window_is_all = false;  // the window reaches the file's end
        std::uint64_t at = pixels_at;
        std::size_t r = 0, x = 0;
        // Takes `count` stored pixels at x, converting and placing the row
        // once it is full.
        auto gathered = [&](std::size_t count) -> bool {
            x += count;
            if (x < width) return true;
            std::uint8_t* row = row_at(r);
            if (!convert_run(line.data(), row, width)) return false;
            finish_row(row);
            x = 0;
            ++r;
            return true;
        };
        while (r < height) {
            if (window.size() - used < longest_packet && !window_is_all) {
                at += used;
                auto got = source.range(static_cast<std::size_t>(at), window_bytes);
                if (!got) return tl::unexpected(got.error());
                window = *got;
                used = 0;
                window_is_all = window.size() < window_bytes;
            }
            if (used == window.size()) return tga_format.damaged("RLE data cut short");
            const std::uint8_t head = window[used];
            const std::uint8_t* in = window.data() + used + 1;
            const std::size_t left_in_window = window.size() - used - 1;
            std::size_t left = (head & 0x7Fu) + 1u;
            if (head & 0x80) {
                if (left_in_window < stored) return tga_format.damaged("RLE data cut short");
                while (left > 0 && r < height) {
                    const std::size_t count = std::min(left, width - x);
                    std::uint8_t* to = line.data() + x * stored;
                    if (stored == 1) {
                        std::memset(to, in[0], count);
                    } else {
                        // Four bytes at a time, the byte past a pixel written
                        // over by the next or landing in the slack.
                        const std::uint32_t value = first_bytes(in, stored);
                        for (std::size_t k = 0; k < count; ++k) std::memcpy(to + k * stored, &value, 4);
                    }
                    left -= count;
                    if (!gathered(count)) return tga_format.damaged("colour index outside the map");
                }
                used += 1 + stored;
            } else {
                // A raw packet cut at the image's end still stores all its pixels.
                const std::size_t packet_bytes = left * stored;
                if (left_in_window < packet_bytes) return tga_format.damaged("RLE data cut short");
                while (left > 0 && r < height) {
                    const std::size_t count = std::min(left, width - x);
                    const std::size_t bytes = count * stored;
                    copy_packet(line.data() + x * stored, in, bytes,
                                static_cast<std::size_t>(window.data() + window.size() - in));
                    in += bytes;
                    left -= count;
                    if (!gathered(count)) return tga_format.damaged("colour index outside the map");
                }
                used += 1 + packet_bytes;
            }
        }
    }

    bool opaque = !alpha || all_alpha == 255;
    if (alpha_unless_empty && any_alpha == 0) {
        // The byte was left empty: the picture is opaque rather than gone.
        for (std::size_t i = 0; i < pixel_count; ++i) pixels[i * 4 + 3] = 255;
        opaque = true;
    }
    return DecodedImage{width, height, SampleLayout::rgba8, std::move(*samples), opaque};
}

}  // namespace trovix
