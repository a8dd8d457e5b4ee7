// ICO: one entry of the icon, the one with the most bits per pixel, then the
// greatest area, then the last in the directory. Entries are PNG files or
// bitmaps without a file header.

#include <algorithm>
#include <cstring>
#include <optional>

#include "picture/formats/byte_reader.h"
#include "picture/formats/dib.h"
#include "picture/formats/formats.h"

namespace trovix {

// How this decoder's messages begin.
constexpr FormatName ico_format{"ICO"};

namespace {

constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool is_png(std::span<const std::uint8_t> data) {
    return data.size() >= 8 && std::memcmp(data.data(), png_signature, 8) == 0;
}

struct Entry {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Where the directory entry at `entry_at` puts its data, or nothing when that
// lies outside the file.
std::optional<Entry> entry_place(std::span<const std::uint8_t> directory, std::size_t entry_at,
                                 std::uint64_t file_size) {
    Entry entry{le32(directory, entry_at + 12), le32(directory, entry_at + 8)};
    if (entry.offset > file_size || entry.size > file_size - entry.offset) return std::nullopt;
    return entry;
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

Result<DecodedImage> decode_ico(Source& source, std::uint64_t budget) {
    // The directory first, then one entry read where it lies: whatever else
    // the file holds is never read.
    auto head = source.prefix(6);
    if (!head) return tl::unexpected(head.error());
    if (head->size() < 6) return ico_format.damaged("header cut short");
    if (le16(*head, 0) != 0 || le16(*head, 2) != 1) return ico_format.damaged("not an icon");
    std::size_t count = le16(*head, 4);
    if (count == 0) return ico_format.damaged("icon has no entry");
    auto directory = source.prefix(6 + 16 * count);
    if (!directory) return tl::unexpected(directory.error());
    if (directory->size() < 6 + 16 * count) return ico_format.damaged("directory cut short");
    const std::uint64_t file_size = source.known_size().value_or(0);

    std::size_t best_at = 0;
    unsigned best_bits = 0;
    std::uint64_t best_area = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t at = 6 + 16 * i;
        std::uint64_t width = (*directory)[at] == 0 ? 256 : (*directory)[at];
        std::uint64_t height = (*directory)[at + 1] == 0 ? 256 : (*directory)[at + 1];
        // An entry past the end means the file was cut short, even when
        // another entry is shown.
        auto entry = entry_place(*directory, at, file_size);
        if (!entry) return ico_format.damaged("entry outside the file");
        unsigned bits = le16(*directory, at + 6);
        if (bits == 0) {
            // As much of the entry's own header as tells its depth.
            std::uint8_t start[26];
            auto got = source.read_at(entry->offset, std::span(start, std::min<std::uint64_t>(entry->size, sizeof start)));
            if (!got) return tl::unexpected(got.error());
            bits = own_bits_per_pixel(std::span<const std::uint8_t>(start, *got));
        }
        // ">=": among equals the later entry wins.
        if (i == 0 || bits > best_bits || (bits == best_bits && width * height >= best_area)) {
            best_at = at;
            best_bits = bits;
            best_area = width * height;
        }
    }

    const Entry best = *entry_place(*directory, best_at, file_size);
    Source entry = source.part(best.offset, best.size);
    auto start = entry.prefix(max_dib_header_bytes);
    if (!start) return tl::unexpected(start.error());
    if (is_png(*start)) {
        Source png = source.part(best.offset, best.size);
        return decode_png(png, budget);
    }
    auto header = read_dib_header(*start, DibContainer::icon_entry, ico_format, budget);
    if (!header) return tl::unexpected(header.error());
    // The bitmap and its mask, read from the entry alone: the entry's size
    // may claim more, and nothing past the mask is read.
    return decode_dib(entry, *header, ico_format);
}

}  // namespace trovix
