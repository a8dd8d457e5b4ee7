#pragma once
// The bytes of one file for a decoder, read from the file only as far as the
// decoder asks, so that a refusal from the header costs only the header.
// Also built over memory, for fuzzing and for images embedded in other files.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "files/image.h"

namespace trovix {

class Source {
public:
    // Reads from `fd`, which stays owned by the caller and open while the Source is used.
    static Source from_fd(int fd);
    // Borrows `bytes`, which must outlive the Source.
    static Source from_memory(std::span<const std::uint8_t> bytes);

    // The first `count` bytes of the file, or all of it when it is shorter.
    // A read error is a decoding failure. The span stays valid until the next
    // call of prefix or all.
    Result<std::span<const std::uint8_t>> prefix(std::size_t count);
    // The whole file. A file larger than max_file_size is a memory limit.
    Result<std::span<const std::uint8_t>> all();

    // Bytes [offset, offset + count) of the file, or fewer where it ends, for a
    // decoder that reads the file once from start to end: the file is read in
    // blocks and bytes well before `offset` are dropped, so the file never
    // needs to be held whole. Offsets never go back more than
    // range_look_back bytes before an earlier call's offset. The same failures
    // as all(), at the same points. Once range has dropped bytes, prefix and
    // all fail.
    Result<std::span<const std::uint8_t>> range(std::size_t offset, std::size_t count);
    static constexpr std::size_t range_look_back = 64;

    // Up to into.size() bytes from `offset`, fewer where the file ends, copied
    // straight into the caller's buffer, for decoders whose libraries seek
    // (TIFF, OpenEXR). Keeps nothing and moves no position that prefix or
    // range read from. A read error is a decoding failure.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into);

    // The size of the bytes: a memory buffer's, or a regular file's as it was
    // when the Source was made (it may change while it is read). Nothing for
    // other files.
    std::optional<std::uint64_t> known_size() const;

    // No picture within the budget comes from a larger file.
    static constexpr std::size_t max_file_size = std::size_t{1} << 30;

private:
    Result<void> fill(std::size_t count);
    // Reads until `wanted` bytes are held or the file ends, asking each read
    // for as much as fits in `room` bytes, to which the buffer grows first.
    Result<void> read_until(std::size_t wanted, std::size_t room);

    struct FreeDeleter {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };

    int fd_ = -1;
    bool at_end_ = false;
    std::uint64_t regular_size_ = 0;  // from fstat for a regular file, else 0
    std::unique_ptr<std::uint8_t, FreeDeleter> buffer_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t base_ = 0;  // file offset of buffer_[0]; only range moves it
    std::span<const std::uint8_t> memory_;
};

}  // namespace trovix
