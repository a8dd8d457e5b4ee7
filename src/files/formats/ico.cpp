// ICO: one entry of the icon, the one with the most bits per pixel, then the
// greatest area, then the last in the directory. Entries are PNG files or
// bitmaps without a file header.

#include <algorithm>
#include <cstring>
#include <optional>

#include "files/formats/dib.h"
#include "files/formats/formats.h"

namespace trovix {
namespace {

std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

tl::unexpected<LoadError> damaged(const char* what) { return fail(LoadErrorKind::decoding, std::string("ICO: ") + what); }

constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool is_png(std::span<const std::uint8_t> data) {
    return data.size() >= 8 && std::memcmp(data.data(), png_signature, 8) == 0;
}

// The entry's data, or nothing when the directory points outside the file.
std::optional<std::span<const std::uint8_t>> entry_data(std::span<const std::uint8_t> file, std::size_t entry_at) {
    std::uint64_t size = le32(file, entry_at + 8);
    std::uint64_t offset = le32(file, entry_at + 12);
    if (offset > file.size() || size > file.size() - offset) return std::nullopt;
    return file.subspan(offset, size);
}

// Bits per pixel as the entry's own header gives them, for directories that
// leave the field 0: a bitmap's bit count, or a PNG's bit depth times its
// channels. 0 when the header cannot be read.
unsigned own_bits_per_pixel(std::span<const std::uint8_t> data) {
    if (is_png(data)) {
        // Signature, IHDR length and type, width, height, then depth and colour type.
        if (data.size() < 26) return 0;
        unsigned depth = data[24];
        switch (data[25]) {
        case 0: return depth;      // grey
        case 2: return depth * 3;  // RGB
        case 3: return depth;      // palette
        case 4: return depth * 2;  // grey and alpha
        case 6: return depth * 4;  // RGBA
        default: return 0;
        }
    }
    if (data.size() < 16) return 0;
    return le16(data, 14);
}

}  // namespace

Result<DecodedImage> decode_ico(Source& source) {
    auto all = source.all();
    if (!all) return tl::unexpected(all.error());
    std::span<const std::uint8_t> file = *all;
    if (file.size() < 6) return damaged("header cut short");
    if (le16(file, 0) != 0 || le16(file, 2) != 1) return damaged("not an icon");
    std::size_t count = le16(file, 4);
    if (count == 0) return damaged("icon has no entry");
    if (file.size() < 6 + 16 * count) return damaged("directory cut short");

    std::size_t best_at = 0;
    unsigned best_bits = 0;
    std::uint64_t best_area = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t at = 6 + 16 * i;
        std::uint64_t width = file[at] == 0 ? 256 : file[at];
        std::uint64_t height = file[at + 1] == 0 ? 256 : file[at + 1];
        // An entry past the end means the file was cut short, even when
        // another entry is shown.
        auto data = entry_data(file, at);
        if (!data) return damaged("entry outside the file");
        unsigned bits = le16(file, at + 6);
        if (bits == 0) bits = own_bits_per_pixel(*data);
        // ">=": among equals the later entry wins.
        if (i == 0 || bits > best_bits || (bits == best_bits && width * height >= best_area)) {
            best_at = at;
            best_bits = bits;
            best_area = width * height;
        }
    }

    auto data = entry_data(file, best_at);
    if (is_png(*data)) {
        Source png = Source::from_memory(*data);
        return decode_png(png);
    }
    auto header = read_dib_header(*data, DibContainer::icon_entry, "ICO");
    if (!header) return tl::unexpected(header.error());
    return decode_dib(*data, *header, "ICO");
}

}  // namespace trovix
