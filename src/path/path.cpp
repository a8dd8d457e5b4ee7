#include "path/path.h"

#include <cstdint>

namespace trovix {

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t pos = 0;
    if (path.starts_with('/')) {
        components.push_back(path.substr(0, 1));
        pos = 1;
    }
    while (pos < path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        bool leading_dot_of_relative = part == "." && pos == 0;
        if (!part.empty() && (part != "." || leading_dot_of_relative)) components.push_back(part);
        pos = end + 1;
    }
    return components;
}

std::optional<std::string_view> final_name(std::string_view path) {
    auto components = path_components(path);
    if (components.empty()) return std::nullopt;
    std::string_view last = components.back();
    if (last == "/" || last == "." || last == "..") return std::nullopt;
    return last;
}

Path join_path(std::string_view folder, std::string_view name) {
    Path joined;
    joined.reserve(folder.size() + 1 + name.size());
    joined.append(folder);
    if (!folder.empty() && !folder.ends_with('/')) joined.push_back('/');
    joined.append(name);
    return joined;
}

bool same_folder(std::string_view a, std::string_view b) {
    return path_components(a) == path_components(b);
}

namespace {

// Length of the well-formed UTF-8 sequence at `pos`, or 0 with `bad` set to the
// length of the maximal ill-formed subpart (the bytes replaced by one U+FFFD).
std::size_t utf8_sequence(std::string_view s, std::size_t pos, std::size_t& bad) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    std::uint8_t lead = byte(pos);
    bad = 1;
    if (lead < 0x80) return 1;
    std::size_t length;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= s.size()) return 0;
        std::uint8_t b = byte(pos + i);
        std::uint8_t lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
        if (b < lo || b > hi) return 0;
        bad = i + 1;
    }
    return length;
}

}  // namespace

std::string display_text(std::string_view path) {
    std::string text;
    text.reserve(path.size());
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t bad = 0;
        std::size_t length = utf8_sequence(path, pos, bad);
        if (length > 0) {
            text.append(path.substr(pos, length));
            pos += length;
        } else {
            text.append("\xEF\xBF\xBD");
            pos += bad;
        }
    }
    return text;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t bad = 0;
        std::size_t length = utf8_sequence(bytes, pos, bad);
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

}  // namespace trovix
