#include "files/source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "files/huge_pages.h"

namespace trovix {
namespace {

// Enough for the header of every format, so that a refusal costs one read.
constexpr std::size_t header_read = 64 * 1024;

// What range reads at a time past the header: large enough that the system
// calls cost nothing beside decoding, small beside any picture.
constexpr std::size_t range_block = 1024 * 1024;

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

std::optional<std::uint64_t> Source::known_size() const {
    if (fd_ < 0) return memory_.size();
    if (regular_size_ != 0) return regular_size_;
    return std::nullopt;
}

Result<void> Source::read_until(std::size_t wanted, std::size_t room) {
    if (room > capacity_) {
        auto* grown = static_cast<std::uint8_t*>(std::realloc(buffer_.get(), room));
        if (grown == nullptr) return fail(LoadErrorKind::memory_limit, "out of memory for the file's bytes");
        (void)buffer_.release();
        buffer_.reset(grown);
        capacity_ = room;
        // Only the part not yet read is new to the pages.
        prefer_huge_pages(grown + size_, capacity_ - size_);
    }
    while (size_ < wanted) {
        ssize_t n = ::read(fd_, buffer_.get() + size_, room - size_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(LoadErrorKind::decoding, "read error", errno);
        if (n == 0) {
            at_end_ = true;
            break;
        }
        size_ += static_cast<std::size_t>(n);
    }
    return {};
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
        if (auto read = read_until(static_cast<std::size_t>(goal), static_cast<std::size_t>(goal)); !read) {
            return read;
        }
        if (size_ > max_file_size) return fail(LoadErrorKind::memory_limit, "file too large");
    }
    return {};
}

Result<std::span<const std::uint8_t>> Source::range(std::size_t offset, std::size_t count) {
    if (fd_ < 0) {
        offset = std::min(offset, memory_.size());
        return memory_.subspan(offset, std::min(count, memory_.size() - offset));
    }
    constexpr std::size_t cap = max_file_size + 1;
    if (offset < base_) return fail(LoadErrorKind::decoding, "read out of order");
    const std::size_t end = offset + std::min(count, cap);  // cannot wrap: offset is within the file
    if (end > base_ + size_ && !at_end_) {
        // Past the header the whole file would have been read at once, which
        // refuses a file too large to keep before reading it.
        if ((base_ + size_ != 0 || end > header_read) && regular_size_ > max_file_size) {
            return fail(LoadErrorKind::memory_limit, "file too large");
        }
        // Drops what lies well before the request, keeping a little for a
        // look back at the end of the last chunk.
        if (offset > base_ + range_look_back) {
            const std::size_t drop = std::min(offset - range_look_back - base_, size_);
            std::memmove(buffer_.get(), buffer_.get() + drop, size_ - drop);
            size_ -= drop;
            base_ += drop;
        }
        const std::size_t wanted = end - base_;
        std::size_t goal = std::max(wanted, base_ + size_ == 0 ? header_read : size_ + range_block);
        goal = std::min<std::uint64_t>(goal, cap - base_);
        if (auto read = read_until(wanted, goal); !read) return tl::unexpected(read.error());
        if (base_ + size_ > max_file_size) return fail(LoadErrorKind::memory_limit, "file too large");
    }
    const std::size_t available = base_ + size_;
    const std::size_t first = std::min(offset, available);
    return std::span<const std::uint8_t>(buffer_.get() + (first - base_), std::min(end, available) - first);
}

Result<std::span<const std::uint8_t>> Source::prefix(std::size_t count) {
    if (fd_ < 0) return memory_.first(std::min(count, memory_.size()));
    if (base_ != 0) return fail(LoadErrorKind::decoding, "read out of order");
    if (auto filled = fill(count); !filled) return tl::unexpected(filled.error());
    return std::span<const std::uint8_t>(buffer_.get(), std::min(count, size_));
}

Result<std::span<const std::uint8_t>> Source::all() {
    if (fd_ < 0) return memory_;
    if (base_ != 0) return fail(LoadErrorKind::decoding, "read out of order");
    if (auto filled = fill(max_file_size + 1); !filled) return tl::unexpected(filled.error());
    return std::span<const std::uint8_t>(buffer_.get(), size_);
}

Result<std::size_t> Source::read_at(std::uint64_t offset, std::span<std::uint8_t> into) {
    if (fd_ < 0) {
        if (offset >= memory_.size()) return 0;
        const std::size_t count = std::min<std::size_t>(into.size(), memory_.size() - offset);
        std::memcpy(into.data(), memory_.data() + offset, count);
        return count;
    }
    std::size_t done = 0;
    while (done < into.size()) {
        ssize_t n = ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(LoadErrorKind::decoding, "read error", errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace trovix
