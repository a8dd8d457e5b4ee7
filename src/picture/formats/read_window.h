#pragma once
// A cursor over a Source for the decoders that walk a file front to back in
// pieces of a few bytes (packets, chunks, scanlines, tokens): the bytes come
// through Source::range a window at a time, renewed only when the cursor asks
// for more than the window still holds, so that a piece costs a comparison,
// not a call into the Source, and the windowing is written once.

#include <algorithm>
#include <cstddef>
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

}  // namespace trovix
