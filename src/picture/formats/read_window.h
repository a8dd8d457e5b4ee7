#pragma once
// How the decoders written here stream a file through the Source.
//
// ReadWindow is a cursor for those that walk a file front to back in pieces
// of a few bytes (packets, chunks, scanlines, tokens): the bytes come through
// Source::range a window at a time, renewed only when the cursor asks for
// more than the window still holds, so that a piece costs a comparison, not
// a call into the Source, and the windowing is written once.
//
// stream_rows hands rasters of fixed-size rows over a band at a time, to be
// turned straight into the picture's rows, so that a decode holds the
// picture, one band and the Source's window, whatever the file's size.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "picture/image.h"
#include "picture/source.h"

namespace trovix {

class ReadWindow {
public:
    // Reads `source` from `offset` on; a piece the file ends before fails as
    // `format`'s damage named `cut_short`.
    ReadWindow(Source& source, FormatName format, std::string_view cut_short, std::size_t offset,
               std::size_t window_bytes = 64 * 1024)
        : source_(source), format_(format), cut_short_(cut_short), offset_(offset), window_bytes_(window_bytes) {}

    // The bytes from the cursor to the end of the window: at least `count`
    // of them, or all that are left where the file ends first.
    Result<std::span<const std::uint8_t>> look(std::size_t count) {
        if (held() < count && !reaches_end_) {
            if (auto renewed = renew(count); !renewed) return tl::unexpected(renewed.error());
        }
        return window_.subspan(used_);
    }

    // As look, but a file that ends before `count` bytes is cut short.
    Result<std::span<const std::uint8_t>> require(std::size_t count) {
        auto bytes = look(count);
        if (bytes && bytes->size() < count) return format_.damaged(cut_short_);
        return bytes;
    }

    // Moves the cursor past `count` bytes of those look or require gave.
    void advance(std::size_t count) { used_ += count; }

    // The file offset of the cursor.
    std::size_t offset() const { return offset_ + used_; }
    // The window holds every byte left in the file.
    bool reaches_end() const { return reaches_end_; }
    // The failure of a piece the file ends in.
    tl::unexpected<LoadError> cut_short() const { return format_.damaged(cut_short_); }

private:
    std::size_t held() const { return window_.size() - used_; }

    Result<void> renew(std::size_t count) {
        offset_ += used_;
        used_ = 0;
        const std::size_t asked = std::max(count, window_bytes_);
        auto got = source_.range(offset_, asked);
        if (!got) return tl::unexpected(got.error());
        window_ = *got;
        reaches_end_ = window_.size() < asked;
        return {};
    }

    Source& source_;
    FormatName format_;
    std::string_view cut_short_;
    std::size_t offset_;  // of window_[0]
    std::size_t window_bytes_;
    std::span<const std::uint8_t> window_;
    std::size_t used_ = 0;  // bytes of the window the cursor has passed
    bool reaches_end_ = false;
};

// Bands this large keep the Source's window near its own block size.
inline constexpr std::size_t row_band_bytes = 256 * 1024;

// Calls convert(bytes, first_row, rows) for consecutive bands of `rows` rows
// of `row_bytes` bytes each, starting at `offset`. A band the file does not
// hold whole is damage (`cut_short` names it); nothing past the last row is read.
template <class Convert>
Result<void> stream_rows(Source& source, FormatName format, std::string_view cut_short, std::size_t offset,
                         std::size_t row_bytes, std::size_t rows, Convert&& convert) {
    if (row_bytes == 0 || rows == 0) return {};
    const std::size_t band_rows = std::max<std::size_t>(1, row_band_bytes / row_bytes);
    for (std::size_t y = 0; y < rows; y += band_rows) {
        const std::size_t count = std::min(band_rows, rows - y);
        auto band = source.range(offset + y * row_bytes, count * row_bytes);
        if (!band) return tl::unexpected(band.error());
        if (band->size() < count * row_bytes) return format.damaged(cut_short);
        convert(band->data(), y, count);
    }
    return {};
}

}  // namespace trovix
