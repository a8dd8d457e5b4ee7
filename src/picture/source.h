#pragma once
// The bytes of one file for a decoder, read from the file only as far as the
// decoder asks, so that a refusal from the header costs only the header and a
// picture costs only the bytes it is stored in, whatever else the file holds.
// Also built over memory, for fuzzing and for images embedded in other files.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "picture/image.h"

namespace trovix {

class Source {
public:
    // Reads from `fd`, a regular file (it is read at offsets, never through its
    // own position), which stays owned by the caller and open while the Source
    // and every part of it are used.
    static Source from_fd(int fd);
    // Borrows `bytes`, which must outlive the Source.
    static Source from_memory(std::span<const std::uint8_t> bytes);

    // Bytes [offset, offset + length) of this Source as a Source of their own,
    // for a picture stored inside another file. It reads the same file or
    // memory on its own, from nothing held by this one.
    Source part(std::uint64_t offset, std::uint64_t length) const;

    // The first `count` bytes, or all of them when the file is shorter. The
    // Source holds no more than that (past a first read of a few kilobytes
    // that takes any header whole), so a decoder sizes `count` from what its
    // header says the picture needs. A read error is a decoding failure. The
    // span stays valid until the next call of prefix.
    Result<std::span<const std::uint8_t>> prefix(std::size_t count);

    // Bytes [offset, offset + count), or fewer where the file ends, for a
    // decoder that reads the file once from start to end: bytes well before
    // `offset` are dropped and a gap between two calls is never read, so the
    // Source holds about one request and one block whatever the file's size.
    // An offset more than range_look_back bytes before an earlier call's
    // offset (or the end, when that lay past it) fails as read out of order,
    // and so does prefix once range has been asked for an offset past
    // range_look_back. Both rules hold over memory as over a file, whatever
    // is held, so that a decoder that breaks them fails on its tests and not
    // only on files larger than a block.
    Result<std::span<const std::uint8_t>> range(std::size_t offset, std::size_t count);
    static constexpr std::size_t range_look_back = 64;

    // Up to into.size() bytes from `offset`, fewer where the file ends, copied
    // straight into the caller's buffer, for decoders whose libraries seek
    // (TIFF, OpenEXR) and for reads far from where a decoder streams. Keeps
    // nothing and moves no position that prefix or range read from. A read
    // error is a decoding failure.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into);

    // The size of the bytes: a memory buffer's, or a regular file's (or the
    // part of it) as it was when the Source was made (it may change while it
    // is read). Nothing for an empty file.
    std::optional<std::uint64_t> known_size() const;


private:
    // Reads until `wanted` bytes are held or the file ends, the buffer first
    // growing to `room` bytes (at least `wanted`) or to what the file has left.
    Result<void> read_until(std::size_t wanted, std::size_t room);
    Result<void> reserve(std::size_t room);

    struct FreeDeleter {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };

    int fd_ = -1;
    bool at_end_ = false;
    std::uint64_t regular_size_ = 0;  // of the whole file, from fstat; 0 when empty or not regular
    std::uint64_t origin_ = 0;        // file offset of this Source's first byte
    std::uint64_t limit_ = UINT64_MAX;  // length of the part; no end of its own for a whole file
    std::unique_ptr<std::uint8_t, FreeDeleter> buffer_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t base_ = 0;  // offset of buffer_[0]; only range moves it
    std::size_t furthest_ = 0;  // the largest offset range was asked for
    std::span<const std::uint8_t> memory_;
};

}  // namespace trovix
