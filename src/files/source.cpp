#include "files/source.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace trovix {

Source Source::from_fd(int fd) {
    Source source;
    source.fd_ = fd;
    return source;
}

Source Source::from_memory(std::span<const std::uint8_t> bytes) {
    Source source;
    source.memory_ = bytes;
    source.at_end_ = true;
    return source;
}

Result<void> Source::fill(std::size_t count) {
    if (fd_ < 0) return {};
    while (!at_end_ && buffer_.size() < count) {
        if (buffer_.size() >= max_file_size) {
            return fail(LoadErrorKind::memory_limit, "file too large");
        }
        // Grow geometrically so that reading a large file costs few calls.
        std::size_t want = std::min({count - buffer_.size(), std::max<std::size_t>(buffer_.size(), 64 * 1024),
                                     max_file_size + 1 - buffer_.size()});
        std::size_t old_size = buffer_.size();
        buffer_.resize(old_size + want);
        std::size_t got = 0;
        while (got < want) {
            ssize_t n = ::read(fd_, buffer_.data() + old_size + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                buffer_.resize(old_size + got);
                return fail(LoadErrorKind::decoding, "read error", errno);
            }
            if (n == 0) {
                at_end_ = true;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        buffer_.resize(old_size + got);
    }
    if (buffer_.size() > max_file_size) return fail(LoadErrorKind::memory_limit, "file too large");
    return {};
}

Result<std::span<const std::uint8_t>> Source::prefix(std::size_t count) {
    if (fd_ < 0) return memory_.first(std::min(count, memory_.size()));
    if (auto filled = fill(count); !filled) return tl::unexpected(filled.error());
    return std::span<const std::uint8_t>(buffer_).first(std::min(count, buffer_.size()));
}

Result<std::span<const std::uint8_t>> Source::all() {
    if (fd_ < 0) return memory_;
    if (auto filled = fill(max_file_size + 1); !filled) return tl::unexpected(filled.error());
    return std::span<const std::uint8_t>(buffer_);
}

}  // namespace trovix
