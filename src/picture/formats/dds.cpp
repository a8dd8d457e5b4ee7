// DDS: only the block-compressed surfaces BC1, BC2 and BC3 (DXT1, DXT3,
// DXT5), named by the four-character code or by the DX10 header's DXGI format.
// The first surface of the top mip level comes first in the data, whether the
// file holds mip levels, cube faces, volume slices or an array.

#include <algorithm>
#include <array>
#include <cstring>

#include "picture/convert.h"
#include "picture/formats/byte_reader.h"
#include "picture/formats/formats.h"
#include "picture/formats/read_window.h"

namespace trovix {

// How this decoder's messages begin.
constexpr FormatName dds_format{"DDS"};

namespace {

constexpr std::uint32_t four_cc(const char (&code)[5]) {
    return static_cast<std::uint32_t>(code[0]) | static_cast<std::uint32_t>(code[1]) << 8 |
           static_cast<std::uint32_t>(code[2]) << 16 | static_cast<std::uint32_t>(code[3]) << 24;
}

enum class BlockFormat { bc1, bc2, bc3 };

constexpr std::size_t header_size = 4 + 124;  // magic and DDS_HEADER
constexpr std::size_t dx10_header_size = 20;

using Rgba = std::array<std::uint8_t, 4>;
// A block's texels are copied out a row of four at a time.
static_assert(sizeof(std::array<Rgba, 16>) == 64);

// 5 and 6-bit fields widened by repeating their top bits, so 0 and the
// largest value map to 0 and 255.
Rgba expand_565(std::uint16_t c) {
    unsigned r = c >> 11, g = (c >> 5) & 63, b = c & 31;
    return {static_cast<std::uint8_t>(r << 3 | r >> 2), static_cast<std::uint8_t>(g << 2 | g >> 4),
            static_cast<std::uint8_t>(b << 3 | b >> 2), 255};
}

// The four colours of a colour block. BC1 alone has a three-colour mode,
// chosen by c0 <= c1, whose fourth entry is transparent black. Interpolation
// truncates, as the common decoders whose output users compare with do.
std::array<Rgba, 4> colour_palette(const std::uint8_t* block, bool three_colour_allowed) {
    std::uint16_t c0 = le16(block);
    std::uint16_t c1 = le16(block + 2);
    std::array<Rgba, 4> palette{expand_565(c0), expand_565(c1), Rgba{}, Rgba{}};
    const Rgba& a = palette[0];
    const Rgba& b = palette[1];
    if (c0 > c1 || !three_colour_allowed) {
        for (int i = 0; i < 3; ++i) {
            palette[2][i] = static_cast<std::uint8_t>((2 * a[i] + b[i]) / 3);
            palette[3][i] = static_cast<std::uint8_t>((a[i] + 2 * b[i]) / 3);
        }
        palette[2][3] = palette[3][3] = 255;
    } else {
        for (int i = 0; i < 3; ++i) palette[2][i] = static_cast<std::uint8_t>((a[i] + b[i]) / 2);
        palette[2][3] = 255;
        palette[3] = {0, 0, 0, 0};
    }
    return palette;
}

// Sixteen alpha values of a BC3 alpha block: two end points and 3-bit indices.
std::array<std::uint8_t, 16> interpolated_alpha(const std::uint8_t* block) {
    unsigned a0 = block[0], a1 = block[1];
    std::array<std::uint8_t, 8> values{static_cast<std::uint8_t>(a0), static_cast<std::uint8_t>(a1)};
    if (a0 > a1) {
        for (unsigned i = 1; i < 7; ++i) values[i + 1] = static_cast<std::uint8_t>(((7 - i) * a0 + i * a1) / 7);
    } else {
        for (unsigned i = 1; i < 5; ++i) values[i + 1] = static_cast<std::uint8_t>(((5 - i) * a0 + i * a1) / 5);
        values[6] = 0;
        values[7] = 255;
    }
    std::uint64_t indices = 0;
    for (int i = 0; i < 6; ++i) indices |= std::uint64_t{block[2 + i]} << (8 * i);
    std::array<std::uint8_t, 16> alpha{};
    for (int i = 0; i < 16; ++i) alpha[i] = values[(indices >> (3 * i)) & 7];
    return alpha;
}

void decode_block(const std::uint8_t* block, BlockFormat format, std::array<Rgba, 16>& texels) {
    const std::uint8_t* colour = format == BlockFormat::bc1 ? block : block + 8;
    auto palette = colour_palette(colour, format == BlockFormat::bc1);
    std::uint32_t indices = le32(colour + 4);
    for (int i = 0; i < 16; ++i) texels[i] = palette[(indices >> (2 * i)) & 3];
    if (format == BlockFormat::bc2) {
        // Explicit 4-bit alpha, widened by repetition (× 17).
        for (int i = 0; i < 16; ++i) {
            unsigned nibble = (block[i / 2] >> (4 * (i % 2))) & 15;
            texels[i][3] = static_cast<std::uint8_t>(nibble * 17);
        }
    } else if (format == BlockFormat::bc3) {
        auto alpha = interpolated_alpha(block);
        for (int i = 0; i < 16; ++i) texels[i][3] = alpha[i];
    }
}

}  // namespace

Result<DecodedImage> decode_dds(Source& source, std::uint64_t budget) {
    auto head = source.prefix(header_size + dx10_header_size);
    if (!head) return tl::unexpected(head.error());
    std::span<const std::uint8_t> bytes = *head;
    if (bytes.size() < 4 || std::memcmp(bytes.data(), "DDS ", 4) != 0) return dds_format.damaged("not a DDS file");
    if (bytes.size() < header_size) return dds_format.damaged("header cut short");
    if (le32(bytes, 4) != 124) return dds_format.damaged("bad header size");
    std::uint32_t height = le32(bytes, 12);
    std::uint32_t width = le32(bytes, 16);
    std::uint32_t code = le32(bytes, 84);  // pixel format's four-character code

    BlockFormat format;
    std::size_t data_at = header_size;
    if (code == four_cc("DXT1")) {
        format = BlockFormat::bc1;
    } else if (code == four_cc("DXT3")) {
        format = BlockFormat::bc2;
    } else if (code == four_cc("DXT5")) {
        format = BlockFormat::bc3;
    } else if (code == four_cc("DX10")) {
        if (bytes.size() < header_size + dx10_header_size) return dds_format.damaged("extended header cut short");
        std::uint32_t dxgi = le32(bytes, header_size);
        // 70-72 BC1, 73-75 BC2, 76-78 BC3: typeless, UNORM and UNORM_SRGB.
        // The sRGB variants hold sRGB values already, as the picture does.
        if (dxgi < 70 || dxgi > 78) return dds_format.unsupported("unsupported DXGI format");
        format = dxgi <= 72 ? BlockFormat::bc1 : dxgi <= 75 ? BlockFormat::bc2 : BlockFormat::bc3;
        data_at += dx10_header_size;
    } else {
        return dds_format.unsupported("unsupported pixel format");
    }

    if (auto within = dds_format.check_budget(width, height, SampleLayout::rgba8, budget); !within) {
        return tl::unexpected(within.error());
    }
    std::uint64_t blocks_wide = (std::uint64_t{width} + 3) / 4;
    std::uint64_t blocks_high = (std::uint64_t{height} + 3) / 4;
    std::uint64_t block_size = format == BlockFormat::bc1 ? 8 : 16;
    // The budget bounds the block count, so this does not overflow. Mip
    // levels, faces and slices after the first surface are never read.
    const std::uint64_t surface_size = blocks_wide * blocks_high * block_size;
    // A file too short for its surface is refused before the picture's memory
    // is taken; one that shrinks later fails where its blocks run out.
    const std::uint64_t size = source.known_size().value_or(0);
    if (size < data_at || size - data_at < surface_size) return dds_format.damaged("surface cut short");

    auto samples = PixelBuffer::allocate(std::size_t{width} * height * 4);
    if (!samples) return tl::unexpected(samples.error());
    DecodedImage image{width, height, SampleLayout::rgba8, std::move(*samples)};
    // No pixels: no block to read.
    if (width == 0 || height == 0) return image;
    // A row of blocks at a time, each block's four rows of texels copied
    // straight into the picture's rows; edge blocks of a size that is not a
    // multiple of 4 are cropped.
    std::uint8_t* out = image.samples.data();
    const std::size_t row_bytes = std::size_t{width} * 4;
    const std::size_t block_row_bytes = static_cast<std::size_t>(blocks_wide * block_size);
    auto read = stream_rows(
        source, dds_format, "surface cut short", data_at, block_row_bytes, static_cast<std::size_t>(blocks_high),
        [&](const std::uint8_t* band, std::size_t first, std::size_t rows) {
            std::array<Rgba, 16> texels;
            for (std::size_t r = 0; r < rows; ++r) {
                const std::size_t by = first + r;
                const std::size_t texel_rows = std::min<std::size_t>(4, height - by * 4);
                const std::uint8_t* block = band + r * block_row_bytes;
                for (std::size_t bx = 0; bx < blocks_wide; ++bx, block += block_size) {
                    decode_block(block, format, texels);
                    const std::size_t texel_bytes = std::min<std::size_t>(4, width - bx * 4) * 4;
                    for (std::size_t ty = 0; ty < texel_rows; ++ty) {
                        std::memcpy(out + (by * 4 + ty) * row_bytes + bx * 16,
                                    reinterpret_cast<const std::uint8_t*>(texels.data()) + ty * 16, texel_bytes);
                    }
                }
            }
        });
    if (!read) return tl::unexpected(read.error());
    return image;
}

}  // namespace trovix
