#include "picture/source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "picture/huge_pages.h"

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

Source Source::part(std::uint64_t offset, std::uint64_t length) const {
    if (fd_ < 0) {
        const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(offset, memory_.size()));
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(length, memory_.size() - first));
        return from_memory(memory_.subspan(first, count));
    }
    Source part;
    part.fd_ = fd_;
    part.regular_size_ = regular_size_;
    offset = std::min(offset, limit_);
    part.origin_ = origin_ + offset;
    part.limit_ = std::min(length, limit_ - offset);
    return part;
}

std::optional<std::uint64_t> Source::known_size() const {
    if (fd_ < 0) return memory_.size();
    if (regular_size_ == 0) return std::nullopt;
    return regular_size_ > origin_ ? std::min(limit_, regular_size_ - origin_) : 0;
}

Result<void> Source::reserve(std::size_t room) {
    if (room <= capacity_) return {};
    auto* grown = static_cast<std::uint8_t*>(std::realloc(buffer_.get(), room));
    if (grown == nullptr) return fail(LoadErrorKind::memory_limit, "out of memory for the file's bytes");
    (void)buffer_.release();
    buffer_.reset(grown);
    // Only the part not yet read is new to the pages.
    prefer_huge_pages(grown + size_, room - size_);
    capacity_ = room;
    return {};
}

Result<void> Source::read_until(std::size_t wanted, std::size_t room) {
    room = std::max(room, wanted);
    // The file as fstat saw it bounds the first growth, with one byte to spare
    // to see its end, so that a request sized from a lying header costs no
    // more than the file; a file that grew since is followed by doubling.
    std::size_t first = room;
    if (auto size = known_size()) {
        const std::uint64_t held_end = base_ + size_;
        const std::uint64_t left = *size > held_end ? *size - held_end : 0;
        first = static_cast<std::size_t>(std::min<std::uint64_t>(room, size_ + left + 1));
    }
    if (auto grown = reserve(first); !grown) return grown;
    while (size_ < wanted && !at_end_) {
        if (size_ == capacity_) {
            const std::size_t next = std::min(room, std::max(capacity_ * 2, capacity_ + header_read));
            if (auto grown = reserve(next); !grown) return grown;
        }
        const std::uint64_t position = std::uint64_t{base_} + size_;
        if (position >= limit_) {
            at_end_ = true;
            break;
        }
        const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_ - size_, limit_ - position));
        ssize_t n = ::pread(fd_, buffer_.get() + size_, ask, static_cast<off_t>(origin_ + position));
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

Result<std::span<const std::uint8_t>> Source::range(std::size_t offset, std::size_t count) {
    // Judged by the calls alone, never by what happens to be held, so that
    // memory and files of any size refuse the same reads. Past the end there
    // is nothing to drop: an offset there counts as the end.
    const std::size_t reach =
        static_cast<std::size_t>(std::min<std::uint64_t>(offset, known_size().value_or(UINT64_MAX)));
    if (furthest_ > range_look_back && reach < furthest_ - range_look_back) {
        return fail(LoadErrorKind::decoding, "read out of order");
    }
    furthest_ = std::max(furthest_, reach);
    if (fd_ < 0) {
        offset = std::min(offset, memory_.size());
        return memory_.subspan(offset, std::min(count, memory_.size() - offset));
    }
    const std::size_t end = offset + std::min(count, SIZE_MAX - offset);
    if (end > base_ + size_ && !at_end_) {
        // Drops what lies well before the request, keeping a little for a
        // look back at the end of the last chunk, and never past the end
        // the file had, which a later call may still look back from. When
        // nothing held is wanted the bytes in between are skipped, never read.
        if (reach > base_ + range_look_back) {
            const std::size_t drop = reach - range_look_back - base_;
            if (drop >= size_) {
                size_ = 0;
            } else {
                std::memmove(buffer_.get(), buffer_.get() + drop, size_ - drop);
                size_ -= drop;
            }
            base_ += drop;
        }
        const std::size_t wanted = end - base_;
        const std::size_t goal = std::max(wanted, base_ + size_ == 0 ? header_read : size_ + range_block);
        if (auto read = read_until(wanted, goal); !read) return tl::unexpected(read.error());
    }
    const std::size_t available = base_ + size_;
    const std::size_t first = std::min(offset, available);
    return std::span<const std::uint8_t>(buffer_.get() + (first - base_), std::min(end, available) - first);
}

Result<std::span<const std::uint8_t>> Source::prefix(std::size_t count) {
    if (furthest_ > range_look_back) return fail(LoadErrorKind::decoding, "read out of order");
    if (fd_ < 0) return memory_.first(std::min(count, memory_.size()));
    if (size_ < count && !at_end_) {
        // The first read takes a whole header block, so that a decoder that
        // asks for its header piece by piece costs one read.
        const std::size_t room = size_ == 0 ? std::max(count, header_read) : count;
        if (auto read = read_until(count, room); !read) return tl::unexpected(read.error());
    }
    return std::span<const std::uint8_t>(buffer_.get(), std::min(count, size_));
}

Result<std::size_t> Source::read_at(std::uint64_t offset, std::span<std::uint8_t> into) {
    if (fd_ < 0) {
        if (offset >= memory_.size()) return 0;
        const std::size_t count = std::min<std::size_t>(into.size(), memory_.size() - offset);
        // An empty request may come with no buffer at all, which memcpy may not be given.
        if (count != 0) std::memcpy(into.data(), memory_.data() + offset, count);
        return count;
    }
    if (offset >= limit_) return 0;
    const std::size_t total = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), limit_ - offset));
    std::size_t done = 0;
    while (done < total) {
        ssize_t n = ::pread(fd_, into.data() + done, total - done, static_cast<off_t>(origin_ + offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(LoadErrorKind::decoding, "read error", errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace trovix
