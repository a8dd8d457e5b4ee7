#pragma once
// A line of stored samples with room past its end, for the run-length
// decoders that gather a line from literals and runs of a few dozen bytes.
//
// A copy or fill of a piece's own length is one the compiler makes a string
// instruction or a call, whose start costs more than the few bytes it moves,
// and a choice among lengths is a branch the processor mispredicts. So a
// piece of up to `slack` bytes is moved as a fixed `slack` bytes: the bytes
// past its end land in the rest of the line, which later pieces write over,
// or in the slack, which the line holds for nothing else. The slack is made
// here, with the line, so that no copy depends on arithmetic elsewhere.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace trovix {

class SlackLine {
public:
    // The longest piece moved as a fixed length: the most a literal or run
    // code of these formats stands for.
    static constexpr std::size_t slack = 128;

    explicit SlackLine(std::size_t size) : bytes_(size + slack) {}

    std::uint8_t* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size() - slack; }

    // Writes into the line. Kept by value in the decoding loop, so that the
    // compiler holds the line's address in a register: byte stores could
    // otherwise alias the vector's own pointer and reload it each piece.
    class Writer {
    public:
        // Copies `count` bytes from `from` to the line at `at`, where they
        // fit (at + count <= size()). `readable` bytes from `from` on may be
        // read: a fixed copy also needs them there.
        void copy(std::size_t at, const std::uint8_t* from, std::size_t count, std::size_t readable) const {
            assert(at + count <= size_);
            if (count <= slack && readable >= slack) {
                std::memcpy(data_ + at, from, slack);
            } else {
                std::memcpy(data_ + at, from, count);
            }
        }

        // Sets `count` bytes (at most slack) at `at` to `value`, where they fit.
        void fill(std::size_t at, std::uint8_t value, [[maybe_unused]] std::size_t count) const {
            assert(count <= slack && at + count <= size_);
            std::memset(data_ + at, value, slack);
        }

        // Writes the `size` (2 to 4) bytes at `pixel` `count` times from `at`,
        // where they fit, a word at a time: the bytes past each copy are
        // written over by the next or land in the slack. `pixel` is read a
        // byte at a time, since fewer than four may be left where it lies.
        void repeat(std::size_t at, const std::uint8_t* pixel, std::size_t size, std::size_t count) const {
            assert(size >= 2 && size <= 4 && at + count * size <= size_);
            const std::uint8_t bytes[4] = {pixel[0], pixel[1], size > 2 ? pixel[2] : std::uint8_t{0},
                                           size > 3 ? pixel[3] : std::uint8_t{0}};
            std::uint32_t word;
            std::memcpy(&word, bytes, 4);
            for (std::size_t k = 0; k < count; ++k) std::memcpy(data_ + at + k * size, &word, 4);
        }

    private:
        friend class SlackLine;
        Writer(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
        std::uint8_t* data_;
        std::size_t size_;
    };
    Writer writer() { return Writer(bytes_.data(), size()); }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace trovix
