#pragma once
// Reading the text headers of PNM and Radiance HDR (and other short texts):
// blanks from a character set the caller names, trimming, plain decimal
// numbers and lines. Every read is checked against the end of the bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace trovix {

// Whitespace as the C locale's isspace: PNM separates its header's tokens
// with any of it, line ends included.
inline constexpr std::string_view any_whitespace = " \t\n\v\f\r";
// Whitespace within one line, for formats whose lines carry meaning
// (Radiance HDR): the line end '\n' is not among it, a '\r' before it is.
inline constexpr std::string_view line_whitespace = " \t\r\v\f";

constexpr bool is_blank(char c, std::string_view blanks) { return blanks.find(c) != std::string_view::npos; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::string_view trim(std::string_view text, std::string_view blanks) {
    while (!text.empty() && is_blank(text.front(), blanks)) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back(), blanks)) text.remove_suffix(1);
    return text;
}

// A number of decimal digits only, at most `most_digits` of them (so that
// it cannot overflow for most_digits up to 19); nothing for anything else.
constexpr std::optional<std::uint64_t> parse_decimal(std::string_view text, std::size_t most_digits) {
    if (text.empty() || text.size() > most_digits) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// The line that starts at `position`, without its '\n', and `position` moved
// past the '\n'; nothing, and no move, when the bytes end before a '\n'.
inline std::optional<std::string_view> next_line(std::span<const std::uint8_t> bytes, std::size_t& position) {
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(std::min(position, bytes.size()));
    const auto end = std::find(begin, bytes.end(), std::uint8_t{'\n'});
    if (end == bytes.end()) return std::nullopt;
    std::string_view line(reinterpret_cast<const char*>(bytes.data()) + (begin - bytes.begin()),
                          static_cast<std::size_t>(end - begin));
    position += line.size() + 1;
    return line;
}

}  // namespace trovix
