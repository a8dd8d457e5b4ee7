// Radiance HDR (RGBE): a text header, a resolution line, then scanlines that
// are flat, old-style run-length or new-style (per-channel) run-length
// encoded. Pixels become 8-bit RGBA here, alpha 255: the linear value is
// mantissa × 2^(exponent − 136), 0 for exponent 0, then x^(1/2.2) × 255 + 0.5
// with the fraction cut off, limited to 0..255. The file holds linear light
// and the screen expects it encoded for a display gamma of 2.2, so the
// exponent is 1/2.2: raising to 2.2 instead would darken it, a mid-grey of
// 0.18 to 6 of 255 instead of 117.
//
// The resolution line may flip either axis ("+Y" rows from the bottom, "-X"
// columns from the right); transposed images (X before Y) are refused as
// unsupported, as are colour formats other than RGBE.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "picture/convert.h"
#include "picture/formats/byte_reader.h"
#include "picture/formats/formats.h"
#include "picture/formats/growing_header.h"
#include "picture/formats/header_text.h"
#include "picture/formats/read_window.h"
#include "picture/formats/slack_line.h"

namespace trovix {

// How this decoder's messages begin.
constexpr FormatName hdr_format{"HDR"};

namespace {

struct Header {
    std::size_t width = 0;
    std::size_t height = 0;
    bool bottom_up = false;
    bool right_to_left = false;
    std::size_t pixels = 0;  // offset of the first scanline
};

// Header lines carry meaning, so blanks within them exclude the line end.
std::string_view trim(std::string_view text) { return trovix::trim(text, line_whitespace); }
bool is_space(char c) { return is_blank(c, line_whitespace); }

// The header from the bytes read so far; `ran_out` when it may go on past them.
Result<Header> parse_header(std::span<const std::uint8_t> bytes, bool& ran_out) {
    std::size_t position = 0;
    auto line = [&]() {
        auto text = next_line(bytes, position);
        if (!text) ran_out = true;
        return text;
    };

    auto magic = line();
    if (!magic) {
        // Too little to hold the magic line: judged by what there is.
        std::string_view start(reinterpret_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), 2));
        if (start != std::string_view("#?").substr(0, start.size())) ran_out = false;
        return hdr_format.damaged("bad magic");
    }
    std::string_view signature = trim(*magic);
    if (signature != "#?RADIANCE" && signature != "#?RGBE") return hdr_format.damaged("bad magic");

    for (;;) {
        auto header_line = line();
        if (!header_line) return hdr_format.damaged("header cut short");
        std::string_view text = trim(*header_line);
        if (text.empty()) break;
        if (text.starts_with("FORMAT=") && text != "FORMAT=32-bit_rle_rgbe") {
            return hdr_format.unsupported("unsupported " + std::string(text));
        }
    }

    auto resolution = line();
    if (!resolution) return hdr_format.damaged("resolution line cut short");
    std::string_view fields[4];
    std::string_view rest = *resolution;
    for (auto& field : fields) {
        rest = trim(rest);
        std::size_t end = 0;
        while (end < rest.size() && !is_space(rest[end])) ++end;
        field = rest.substr(0, end);
        rest = rest.substr(end);
    }
    if (!trim(rest).empty()) return hdr_format.damaged("bad resolution line");
    auto axis_sign = [](std::string_view field, char axis) -> std::optional<char> {
        if (field.size() != 2 || field[1] != axis || (field[0] != '+' && field[0] != '-')) return std::nullopt;
        return field[0];
    };
    if (axis_sign(fields[0], 'X') && axis_sign(fields[2], 'Y')) return hdr_format.unsupported("transposed image");
    auto y_sign = axis_sign(fields[0], 'Y');
    auto x_sign = axis_sign(fields[2], 'X');
    // Nine digits at most: larger sides are over the budget anyway.
    auto height = parse_decimal(fields[1], 9);
    auto width = parse_decimal(fields[3], 9);
    if (!y_sign || !x_sign || !height || !width) return hdr_format.damaged("bad resolution line");

    Header header;
    header.width = *width;
    header.height = *height;
    header.bottom_up = *y_sign == '+';
    header.right_to_left = *x_sign == '-';
    header.pixels = position;
    return header;
}

// The 8-bit value of one channel: mantissa × 2^(exponent − 136), 0 for
// exponent 0, raised to 1/2.2, × 255 + 0.5, the fraction cut off, limited to 0..255.
std::uint8_t rgbe_to_8(std::uint8_t mantissa, std::uint8_t exponent) {
    if (exponent == 0) return 0;
    double x = std::ldexp(static_cast<double>(mantissa), exponent - 136);
    double v = std::pow(x, 1.0 / 2.2) * 255.0 + 0.5;
    return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
}

// Every mantissa under every exponent, indexed exponent × 256 + mantissa,
// made once: a power per sample would cost more than the rest of the decode.
const std::array<std::uint8_t, 256 * 256>& rgbe_table() {
    static const auto table = [] {
        std::array<std::uint8_t, 256 * 256> values{};
        for (unsigned exponent = 0; exponent < 256; ++exponent) {
            for (unsigned mantissa = 0; mantissa < 256; ++mantissa) {
                values[exponent * 256 + mantissa] =
                    rgbe_to_8(static_cast<std::uint8_t>(mantissa), static_cast<std::uint8_t>(exponent));
            }
        }
        return values;
    }();
    return table;
}

// Turns RGBE pixels into one row of the picture's RGBA, in the row's own order.
struct RowWriter {
    std::uint8_t* out;
    std::size_t width;
    bool right_to_left;
    const std::uint8_t* table;

    // R, G, B and 255 as one word in memory order, stored whole: a quarter
    // of the stores of writing the bytes one by one.
    std::uint32_t word(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t exponent) const {
        const std::uint8_t* t = table + std::size_t{exponent} * 256;
        return pack(t[r], t[g], t[b], 255);
    }
    void put(std::size_t i, const std::uint8_t* rgbe) const {
        const std::size_t x = right_to_left ? width - 1 - i : i;
        const std::uint32_t packed = word(rgbe[0], rgbe[1], rgbe[2], rgbe[3]);
        std::memcpy(out + x * 4, &packed, 4);
    }
    // The whole row from `line`, which holds its R, G, B and exponent
    // samples as four planes of `width` bytes, in the file's order.
    void put_planes(const std::uint8_t* line) const {
        const std::uint8_t* r = line;
        const std::uint8_t* g = line + width;
        const std::uint8_t* b = line + 2 * width;
        const std::uint8_t* e = line + 3 * width;
        // The direction is the row's, not the pixel's: one loop each.
        if (right_to_left) {
            for (std::size_t i = 0; i < width; ++i) {
                const std::uint32_t packed = word(r[i], g[i], b[i], e[i]);
                std::memcpy(out + (width - 1 - i) * 4, &packed, 4);
            }
        } else {
            for (std::size_t i = 0; i < width; ++i) {
                const std::uint32_t packed = word(r[i], g[i], b[i], e[i]);
                std::memcpy(out + i * 4, &packed, 4);
            }
        }
    }
};

// New-style scanlines store each channel's run-length stream in turn, so they
// go through `line` (four planes of width bytes); only widths 8..32767 can be stored so.
constexpr bool may_be_run_length_coded(std::size_t width) { return width >= 8 && width <= 0x7FFF; }

// Runs in a row count in units of 256^k for the k-th in turn. Four make a
// count of 32 bits, beyond any row a header can give, so a fifth is no run:
// that also keeps a scanline within 20 bytes a pixel, a pixel and four runs.
constexpr unsigned last_run_shift = 24;

// Reads one scanline from `bytes` into `row`; `used` is how many bytes it took.
Result<void> read_scanline(std::span<const std::uint8_t> bytes, std::size_t& used, SlackLine& line,
                           const RowWriter& row) {
    const std::uint8_t* in = bytes.data();
    const std::size_t size = bytes.size();
    const std::size_t width = row.width;
    std::size_t p = 0;
    // New-style: 2, 2, then the width in 15 bits, then each channel's run-length
    // stream in turn.
    if (may_be_run_length_coded(width) && size >= 4 && in[0] == 2 && in[1] == 2 && !(in[2] & 0x80)) {
        if (be16(in + 2) != width) return hdr_format.damaged("scanline width mismatch");
        p = 4;
        const SlackLine::Writer planes = line.writer();
        for (std::size_t channel = 0; channel < 4; ++channel) {
            // Each channel's samples in a plane of their own: runs and
            // literals become fills and copies.
            const std::size_t plane = channel * width;
            std::size_t x = 0;
            while (x < width) {
                if (p >= size) return hdr_format.damaged("scanline cut short");
                const std::size_t code = in[p++];
                if (code > 128) {
                    const std::size_t count = code - 128;
                    if (p >= size) return hdr_format.damaged("scanline cut short");
                    const std::uint8_t value = in[p++];
                    if (count > width - x) return hdr_format.damaged("run past the scanline's end");
                    planes.fill(plane + x, value, count);
                    x += count;
                } else {
                    const std::size_t count = code;
                    if (count == 0 || count > width - x) return hdr_format.damaged("bad scanline run");
                    if (size - p < count) return hdr_format.damaged("scanline cut short");
                    planes.copy(plane + x, in + p, count, size - p);
                    p += count;
                    x += count;
                }
            }
        }
        row.put_planes(line.data());
        used = p;
        return {};
    }

    // Flat pixels, where (1, 1, 1, n) repeats the previous pixel n times, with
    // n shifted left by 8 more bits for each such pixel in a row. A few bytes
    // can stand for a row of a hundred million pixels, so these go straight
    // into the picture rather than through a line buffer of that size.
    // Writers that never code runs store (1, 1, 1, n) as a colour like any
    // other, 2^(n − 136) in each channel; where it cannot be a run (no pixel
    // before it in the row, a fifth run in turn, or a count past the row's
    // end) it is read as that colour, as other readers show it.
    std::size_t x = 0;
    unsigned shift = 0;
    std::uint8_t previous[4] = {};
    while (x < width) {
        if (size - p < 4) return hdr_format.damaged("scanline cut short");
        const std::uint8_t* pixel = in + p;
        p += 4;
        if (pixel[0] == 1 && pixel[1] == 1 && pixel[2] == 1 && x > 0 && shift <= last_run_shift) {
            const std::size_t count = std::size_t{pixel[3]} << shift;
            if (count <= width - x) {
                for (std::size_t k = 0; k < count; ++k) row.put(x + k, previous);
                x += count;
                shift += 8;
                continue;
            }
        }
        std::memcpy(previous, pixel, 4);
        row.put(x, previous);
        ++x;
        shift = 0;
    }
    used = p;
    return {};
}

}  // namespace

Result<DecodedImage> decode_hdr(Source& source, std::uint64_t budget) {
    // Headers carry command lines of any length.
    auto header = read_growing_header(source, hdr_format, [](std::span<const std::uint8_t> bytes, bool, bool& ran_out) {
        return parse_header(bytes, ran_out);
    });
    if (!header) return tl::unexpected(header.error());

    // The budget is tested on RGB, the layout the file's pixels come to;
    // the picture takes them as RGBA straight away.
    constexpr SampleLayout layout = SampleLayout::rgb8;
    const std::size_t width = header->width;
    const std::size_t height = header->height;
    if (auto within = hdr_format.check_budget(width, height, layout, budget); !within) {
        return tl::unexpected(within.error());
    }

    auto pixels = PixelBuffer::allocate(width * height * 4);
    if (!pixels) return tl::unexpected(pixels.error());
    DecodedImage image{width, height, SampleLayout::rgba8, std::move(*pixels), true};
    // No pixels: no scanline to read.
    if (width == 0 || height == 0) return image;
    SlackLine line(may_be_run_length_coded(width) ? width * 4 : 0);
    const std::uint8_t* table = rgbe_table().data();
    // Scanlines are read through a window that holds at least the longest,
    // which is flat, where a pixel may be followed by four runs that repeat
    // it no time (20 bytes a pixel); a run-length scanline takes at most 2
    // bytes per sample and its 4-byte start.
    const std::size_t longest_scanline = 20 * width + 4;
    ReadWindow window(source, hdr_format, "scanline cut short", header->pixels);
    for (std::size_t row = 0; row < height; ++row) {
        auto bytes = window.look(longest_scanline);
        if (!bytes) return tl::unexpected(bytes.error());
        const std::size_t y = header->bottom_up ? height - 1 - row : row;
        const RowWriter writer{image.samples.data() + y * width * 4, width, header->right_to_left, table};
        std::size_t used = 0;
        if (auto read = read_scanline(*bytes, used, line, writer); !read) return tl::unexpected(read.error());
        window.advance(used);
    }
    return image;
}

}  // namespace trovix
