// The OpenEXR header walked as the C++ reader walks it, before either library
// reads it: every value lies within the file and is read exactly as far as
// its size says, and the parts, attributes and values stay within what real
// files hold. The C library parses every header of the file when it opens it
// and the C++ one holds every value, so these bounds come first.

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "picture/formats/byte_reader.h"
#include "picture/formats/exr/exr_reading.h"

namespace trovix::exr {
namespace {

// Real multi-part files hold a handful of parts (stereo views, render layers
// written as parts: a few dozen at most); parsing them costs the C library
// time that grows with the square of their number.
constexpr int max_parts = 256;
// Real headers hold a dozen or two attributes per part, a few hundred where
// a renderer writes its settings as metadata.
constexpr std::uint64_t max_attributes = 16384;
// Every value of every header, held by the libraries while the file is read:
// real headers hold a few kilobytes, a preview image or colour profile a few
// megabytes.
constexpr std::uint64_t max_header_values = 16 << 20;

// The size of each value the C++ reader reads at a fixed length, whatever
// the size the file gives.
std::optional<std::uint32_t> fixed_value_size(std::string_view type) {
    static constexpr std::pair<std::string_view, std::uint32_t> sizes[] = {
        {"box2i", 16},     {"box2f", 16}, {"chromaticities", 32}, {"compression", 1}, {"double", 8},
        {"envmap", 1},     {"float", 4},  {"int", 4},             {"keycode", 28},    {"lineOrder", 1},
        {"m33f", 36},      {"m33d", 72},  {"m44f", 64},           {"m44d", 128},      {"rational", 8},
        {"tiledesc", 9},   {"timecode", 8}, {"v2i", 8},           {"v2f", 8},         {"v2d", 16},
        {"v3i", 12},       {"v3f", 12},   {"v3d", 24},            {"deepImageState", 1},
    };
    for (const auto& [name, size] : sizes) {
        if (name == type) return size;
    }
    return std::nullopt;
}

// The C++ reader reads a NUL-terminated name of up to 255 characters.
std::optional<std::size_t> name_end(std::span<const std::uint8_t> bytes, std::size_t position) {
    const std::size_t end = position + std::min<std::size_t>(bytes.size() - position, 256);
    for (std::size_t i = position; i < end; ++i) {
        if (bytes[i] == 0) return i + 1;
    }
    return std::nullopt;
}

// Whether the C++ reader, reading a value of `type` from `value` on, stops
// exactly where the size given in the file says the value ends. Some of its
// readers go by the value's own contents instead of the size (channel lists
// run to an empty name, previews and string vectors carry their own lengths),
// so a lying size would make it read the rest of the header out of step, and
// then allocate whatever a misread size claims.
bool value_as_sized(std::string_view type, std::span<const std::uint8_t> value) {
    if (auto fixed = fixed_value_size(type)) return value.size() == *fixed;
    if (type == "chlist") {
        std::size_t position = 0;
        for (;;) {
            auto end = name_end(value, position);
            if (!end) return false;
            if (*end == position + 1) return *end == value.size();  // the empty name ends the list
            if (value.size() - *end < 16) return false;  // type, linearity, padding, two samplings
            if (le32(value.data() + *end) > 2) return false;  // not UINT, HALF or FLOAT
            position = *end + 16;
        }
    }
    if (type == "preview") {
        if (value.size() < 8) return false;
        const std::uint64_t pixels = std::uint64_t{le32(value.data())} * le32(value.data() + 4);
        return pixels <= (value.size() - 8) / 4 && 8 + pixels * 4 == value.size();
    }
    if (type == "stringvector") {
        std::size_t position = 0;
        while (position < value.size()) {
            if (value.size() - position < 4) return false;
            const std::uint32_t length = le32(value.data() + position);
            position += 4;
            if (length > value.size() - position) return false;  // also a negative length
            position += length;
        }
        return true;
    }
    return true;  // read by the size given: strings, float vectors, unknown types
}

void note_attribute(ReaderView& view, std::string_view name, std::string_view type, std::span<const std::uint8_t> value) {
    if (name == "dataWindow" && type == "box2i") {
        std::array<std::int32_t, 4> box;
        for (std::size_t i = 0; i < 4; ++i) box[i] = static_cast<std::int32_t>(le32(value.data() + 4 * i));
        view.data_window = box;
    } else if (name == "compression" && type == "compression") {
        view.compression = value[0];
    } else if (name == "tiles" && type == "tiledesc") {
        view.tile_width = le32(value.data());
        view.tile_height = le32(value.data() + 4);
    } else if (name == "channels" && type == "chlist") {
        view.pixel_bytes = 0;
        for (std::size_t position = 0; value[position] != 0;) {
            const std::size_t end = *name_end(value, position);  // checked by value_as_sized
            view.pixel_bytes += le32(value.data() + end) == 1 ? 2 : 4;
            position = end + 16;
        }
    }
}

// The header's bytes, read from the file a window at a time as the walk
// below asks for them: a header needs one read, and a value the walk need
// not look into is never read at all.
class HeaderBytes {
public:
    HeaderBytes(Source& source, std::uint64_t size) : source_(source), size_(size) {}
    std::uint64_t size() const { return size_; }
    // Bytes [position, position + count), fewer where the file ends.
    Result<std::span<const std::uint8_t>> at(std::uint64_t position, std::size_t count) {
        if (position < start_ || position + count > start_ + window_.size()) {
            window_.resize(std::max<std::size_t>(count, 64 * 1024));
            auto got = source_.read_at(position, window_);
            if (!got) return tl::unexpected(got.error());
            window_.resize(*got);
            start_ = position;
        }
        const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(position - start_, window_.size()));
        return std::span<const std::uint8_t>(window_).subspan(first, std::min(count, window_.size() - first));
    }

private:
    Source& source_;
    std::uint64_t size_;
    std::vector<std::uint8_t> window_;
    std::uint64_t start_ = 0;
};

// Whether the walk must read a value of `type` to check it or to note it.
bool read_by_contents(std::string_view type) {
    return fixed_value_size(type) || type == "chlist" || type == "preview" || type == "stringvector";
}

}  // namespace

Result<ReaderView> walk_headers(Source& source, std::uint64_t size) {
    HeaderBytes bytes(source, size);
    auto out_of_step = [] { return exr_format.damaged("attribute runs past the end of the file"); };
    auto start = bytes.at(0, 8);
    if (!start) return tl::unexpected(start.error());
    if (start->size() < 8) return out_of_step();
    const bool multipart = ((*start)[5] & 0x10) != 0;  // bit 12 of the version field
    std::uint64_t position = 8;
    ReaderView view;
    bool first_header = true;
    std::uint64_t values = 0, attributes = 0;
    // A name or type string, NUL-terminated; empty at the end of a header.
    std::string name_text, type_text;
    auto text = [&](std::string& out) -> Result<bool> {
        auto near = bytes.at(position, 256);
        if (!near) return tl::unexpected(near.error());
        auto end = name_end(*near, 0);
        if (!end) return false;
        out.assign(reinterpret_cast<const char*>(near->data()), *end - 1);
        position += *end;
        return true;
    };
    for (;;) {
        auto named = text(name_text);
        if (!named) return tl::unexpected(named.error());
        if (!*named) return out_of_step();
        if (name_text.empty()) {
            // The end of one header; a multi-part file ends its list of
            // headers with an empty one.
            if (!multipart) return view;
            auto next = bytes.at(position, 1);
            if (!next) return tl::unexpected(next.error());
            if (next->empty()) return out_of_step();
            if ((*next)[0] == 0) return view;
            if (++view.parts > max_parts) return exr_format.damaged("more parts than real files hold");
            first_header = false;
            continue;
        }
        if (++attributes > max_attributes) return exr_format.damaged("more attributes than real files hold");
        auto typed = text(type_text);
        if (!typed) return tl::unexpected(typed.error());
        if (!*typed || type_text.empty()) return out_of_step();
        auto size_bytes = bytes.at(position, 4);
        if (!size_bytes) return tl::unexpected(size_bytes.error());
        if (size_bytes->size() < 4) return out_of_step();
        const std::uint32_t value_size = le32(size_bytes->data());
        position += 4;
        if (position > bytes.size() || value_size > bytes.size() - position) return out_of_step();
        values += value_size;
        if (values > max_header_values) {
            return exr_format.error(LoadErrorKind::memory_limit, "header beyond what real files hold");
        }
        if (read_by_contents(type_text)) {
            auto value = bytes.at(position, value_size);
            if (!value) return tl::unexpected(value.error());
            if (value->size() != value_size || !value_as_sized(type_text, *value)) return out_of_step();
            if (first_header) note_attribute(view, name_text, type_text, *value);
        }
        position += value_size;
    }
}

// Both libraries must read the same picture from the header: the checks
// above are made on what the C library read, the pixels come from the C++ one.
bool views_agree(const ReaderView& view, const HeaderFacts& facts) {
    if (!view.data_window || !view.compression) return false;
    const auto& box = *view.data_window;
    return box[0] == facts.min_x && box[1] == facts.min_y &&
           static_cast<std::uint64_t>(std::int64_t{box[2]} - box[0] + 1) == facts.width &&
           static_cast<std::uint64_t>(std::int64_t{box[3]} - box[1] + 1) == facts.height &&
           *view.compression == facts.compression && view.pixel_bytes == facts.pixel_bytes &&
           view.tile_width == facts.tile_width && view.tile_height == facts.tile_height;
}

}  // namespace trovix::exr
