#include "picture/formats/webp/vp8l_groups.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace trovix {
namespace {

class Vp8lHeader {
public:
    explicit Vp8lHeader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // True when the groups are more than the entropy image has pixels;
    // false when they are not, or when the header cannot be read this far
    // (cut short by the window, or damaged: libwebp then judges it).
    bool too_many_groups() {
        if (bytes_.empty() || bytes_[0] != 0x2f) return false;
        pos_ = 8;
        std::uint32_t xsize = bits(14) + 1;
        const std::uint32_t ysize = bits(14) + 1;
        bits(1);
        if (bits(3) != 0) return false;
        unsigned seen = 0;
        while (ok() && bits(1)) {
            const unsigned type = bits(2);
            if (seen & (1u << type)) return false;
            seen |= 1u << type;
            if (type == 0 || type == 1) {
                const unsigned block = bits(3) + 2;
                if (!skip_image(blocks(xsize, block), blocks(ysize, block))) return false;
            } else if (type == 3) {
                const std::uint32_t colours = bits(8) + 1;
                if (!skip_image(colours, 1)) return false;
                xsize = blocks(xsize, colours > 16 ? 0 : colours > 4 ? 1 : colours > 2 ? 2 : 3);
            }
        }
        if (!ok() || !colour_cache() || !bits(1)) return false;
        const unsigned block = bits(3) + 2;
        const std::uint64_t pixels = std::uint64_t{blocks(xsize, block)} * blocks(ysize, block);
        std::uint32_t greatest = 0;
        if (!read_image(blocks(xsize, block), blocks(ysize, block), &greatest)) return false;
        return std::uint64_t{greatest} + 1 > pixels;
    }

private:
    static std::uint32_t blocks(std::uint32_t size, unsigned bits) { return (size + (1u << bits) - 1) >> bits; }
    bool ok() const { return pos_ <= bytes_.size() * 8; }
    std::uint32_t bits(unsigned count) {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < count; ++i, ++pos_) {
            if (pos_ >= bytes_.size() * 8) {
                pos_ = bytes_.size() * 8 + 1;  // past the end: stays so
                return 0;
            }
            value |= std::uint32_t{(bytes_[pos_ >> 3] >> (pos_ & 7)) & 1u} << i;
        }
        return value;
    }

    // A canonical Huffman code, decoded a bit at a time: the entropy image is
    // a few thousand pixels at most for the pictures real encoders write.
    struct Code {
        std::array<std::uint16_t, 16> count{};
        std::vector<std::uint16_t> symbols;
        bool one_symbol = false;
    };
    // Counts and symbols from lengths, false unless the code is complete
    // (or of one symbol), as libwebp requires.
    static bool build(const std::vector<std::uint8_t>& lengths, Code& code) {
        code.count.fill(0);
        code.symbols.clear();
        for (std::uint8_t length : lengths) ++code.count[length];
        const std::size_t used = lengths.size() - code.count[0];
        if (used == 0) return false;
        for (std::size_t length = 1; length < 16; ++length) {
            for (std::size_t s = 0; s < lengths.size(); ++s) {
                if (lengths[s] == length) code.symbols.push_back(static_cast<std::uint16_t>(s));
            }
        }
        code.one_symbol = used == 1;
        if (code.one_symbol) return true;
        std::int64_t left = 1;
        for (std::size_t length = 1; length < 16; ++length) {
            left = 2 * left - code.count[length];
            if (left < 0) return false;
        }
        return left == 0;
    }
    std::uint32_t symbol(const Code& code) {
        if (code.one_symbol) return code.symbols[0];
        std::int32_t first = 0, index = 0, value = 0;
        for (std::size_t length = 1; length < 16; ++length) {
            value |= static_cast<std::int32_t>(bits(1));
            const std::int32_t count = code.count[length];
            if (value - first < count) return code.symbols[static_cast<std::size_t>(index + value - first)];
            index += count;
            first = (first + count) << 1;
            value <<= 1;
        }
        pos_ = bytes_.size() * 8 + 1;
        return 0;
    }
    bool read_code(std::size_t alphabet, Code& code) {
        std::vector<std::uint8_t> lengths(alphabet, 0);
        if (bits(1)) {
            const unsigned count = bits(1) + 1;
            const std::uint32_t first = bits(bits(1) ? 8 : 1);
            if (first >= alphabet) return false;
            lengths[first] = 1;
            if (count == 2) {
                const std::uint32_t second = bits(8);
                if (second >= alphabet) return false;
                lengths[second] = 1;
            }
            return ok() && build(lengths, code);
        }
        static constexpr std::uint8_t order[19] = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        std::vector<std::uint8_t> length_lengths(19, 0);
        const unsigned given = bits(4) + 4;
        for (unsigned i = 0; i < given; ++i) length_lengths[order[i]] = static_cast<std::uint8_t>(bits(3));
        Code lengths_code;
        if (!ok() || !build(length_lengths, lengths_code)) return false;
        std::size_t most = alphabet;
        if (bits(1)) {
            most = 2 + bits(2 + 2 * bits(3));
            if (most > alphabet) return false;
        }
        std::uint8_t previous = 8;
        for (std::size_t s = 0; s < alphabet && most-- > 0 && ok();) {
            const std::uint32_t length = symbol(lengths_code);
            if (length < 16) {
                lengths[s++] = static_cast<std::uint8_t>(length);
                if (length != 0) previous = static_cast<std::uint8_t>(length);
                continue;
            }
            static constexpr unsigned extra[3] = {2, 3, 7}, offset[3] = {3, 3, 11};
            const std::size_t repeat = bits(extra[length - 16]) + offset[length - 16];
            if (s + repeat > alphabet) return false;
            std::fill_n(lengths.begin() + static_cast<std::ptrdiff_t>(s), repeat, length == 16 ? previous : 0);
            s += repeat;
        }
        return ok() && build(lengths, code);
    }
    bool colour_cache() {
        cache_bits_ = 0;
        if (bits(1)) {
            cache_bits_ = bits(4);
            if (cache_bits_ < 1 || cache_bits_ > 11) return false;
        }
        return ok();
    }
    std::uint32_t length_or_distance(std::uint32_t code) {
        if (code < 4) return code + 1;
        const unsigned extra = (code - 2) >> 1;
        return ((2 + (code & 1)) << extra) + bits(extra) + 1;
    }
    // An entropy-coded image without transforms or groups of its own; the
    // greatest group (its pixels' red and green) among its literals, if asked.
    bool read_image(std::uint32_t width, std::uint32_t height, std::uint32_t* greatest) {
        if (!colour_cache()) return false;
        const std::size_t cache = cache_bits_ ? std::size_t{1} << cache_bits_ : 0;
        Code green, red, blue, alpha, distance;
        if (!read_code(256 + 24 + cache, green) || !read_code(256, red) || !read_code(256, blue) ||
            !read_code(256, alpha) || !read_code(40, distance)) {
            return false;
        }
        const std::uint64_t total = std::uint64_t{width} * height;
        for (std::uint64_t at = 0; at < total;) {
            if (!ok()) return false;
            const std::uint32_t g = symbol(green);
            if (g < 256) {
                const std::uint32_t r = symbol(red);
                symbol(blue), symbol(alpha);
                if (greatest) *greatest = std::max(*greatest, r << 8 | g);
                ++at;
            } else if (g < 256 + 24) {
                const std::uint32_t length = length_or_distance(g - 256);
                length_or_distance(symbol(distance));
                if (length > total - at) return false;
                at += length;
            } else {
                ++at;  // from the colour cache: a pixel already counted
            }
        }
        return ok();
    }
    bool skip_image(std::uint32_t width, std::uint32_t height) { return read_image(width, height, nullptr); }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    unsigned cache_bits_ = 0;
};

}  // namespace

bool vp8l_too_many_groups(std::span<const std::uint8_t> bitstream) { return Vp8lHeader(bitstream).too_many_groups(); }

}  // namespace trovix
