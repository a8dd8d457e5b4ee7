#include "files/source.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace trovix {
namespace {

// Enough for the header of every format, so that a refusal costs one read.
constexpr std::size_t header_read = 64 * 1024;

}  // namespace

Source Source::from_fd(int fd) {
    Source source;
    source.fd_ = fd;
    struct stat status;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        source.regular_size_ = static_cast<std::uint64_t>(status.st_size);
    }
    return source;
}

Source Source::from_memory(std::span<const std::uint8_t> bytes) {
    Source source;
    source.memory_ = bytes;
    source.at_end_ = true;
    return source;
}

Result<void> Source::fill(std::size_t count) {
    constexpr std::size_t cap = max_file_size + 1;
    count = std::min(count, cap);
    while (!at_end_ && size_ < count) {
        // The first read takes the header; once a decoder asks for more, it
        // wants the pixel data, so the rest of a regular file comes in one read
        // of the size fstat gave, with one byte to spare to see its end (the
        // file may have grown or shrunk since).
        std::uint64_t goal;
        if (size_ == 0 && count <= header_read) {
            goal = header_read;
            if (regular_size_ != 0) goal = std::min<std::uint64_t>(goal, regular_size_ + 1);
        } else if (regular_size_ > size_) {
            // Refused before reading what could never be kept.
            if (regular_size_ > max_file_size) return fail(LoadErrorKind::memory_limit, "file too large");
            goal = regular_size_ + 1;
        } else {
            goal = std::max(size_ * 2, size_ + header_read);
        }
        goal = std::min<std::uint64_t>(goal, cap);
        if (goal > capacity_) {
            auto* grown = static_cast<std::uint8_t*>(std::realloc(buffer_.get(), static_cast<std::size_t>(goal)));
            if (grown == nullptr) return fail(LoadErrorKind::memory_limit, "out of memory for the file's bytes");
            (void)buffer_.release();
            buffer_.reset(grown);
            capacity_ = static_cast<std::size_t>(goal);
        }
        while (size_ < goal) {
            ssize_t n = ::read(fd_, buffer_.get() + size_, static_cast<std::size_t>(goal - size_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(LoadErrorKind::decoding, "read error", errno);
            if (n == 0) {
                at_end_ = true;
                break;
            }
            size_ += static_cast<std::size_t>(n);
        }
        if (size_ > max_file_size) return fail(LoadErrorKind::memory_limit, "file too large");
    }
    return {};
}

Result<std::span<const std::uint8_t>> Source::prefix(std::size_t count) {
    if (fd_ < 0) return memory_.first(std::min(count, memory_.size()));
    if (auto filled = fill(count); !filled) return tl::unexpected(filled.error());
    return std::span<const std::uint8_t>(buffer_.get(), std::min(count, size_));
}

Result<std::span<const std::uint8_t>> Source::all() {
    if (fd_ < 0) return memory_;
    if (auto filled = fill(max_file_size + 1); !filled) return tl::unexpected(filled.error());
    return std::span<const std::uint8_t>(buffer_.get(), size_);
}

}  // namespace trovix
