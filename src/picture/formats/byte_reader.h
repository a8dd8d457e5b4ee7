#pragma once
// A cursor over a span of bytes for the decoders written here. Every read is
// checked against the end: a read that would pass it returns nothing and
// leaves the cursor where it was, so a cut-short file is an ordinary failure
// and never a read past the buffer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace trovix {

class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t size() const { return bytes_.size(); }
    std::size_t position() const { return position_; }
    std::size_t remaining() const { return bytes_.size() - position_; }
    bool at_end() const { return position_ == bytes_.size(); }

    // False, and no move, when `offset` lies past the end; the end itself is allowed.
    bool seek(std::size_t offset) {
        if (offset > bytes_.size()) return false;
        position_ = offset;
        return true;
    }
    bool skip(std::size_t count) {
        if (count > remaining()) return false;
        position_ += count;
        return true;
    }

    // The next `count` bytes, consumed.
    std::optional<std::span<const std::uint8_t>> bytes(std::size_t count) {
        if (count > remaining()) return std::nullopt;
        auto result = bytes_.subspan(position_, count);
        position_ += count;
        return result;
    }
    // The next byte without consuming it.
    std::optional<std::uint8_t> peek() const {
        if (at_end()) return std::nullopt;
        return bytes_[position_];
    }

    std::optional<std::uint8_t> u8() {
        if (at_end()) return std::nullopt;
        return bytes_[position_++];
    }
    std::optional<std::uint16_t> u16le() { return unsigned_le<std::uint16_t>(); }
    std::optional<std::uint32_t> u32le() { return unsigned_le<std::uint32_t>(); }
    std::optional<std::uint16_t> u16be() { return unsigned_be<std::uint16_t>(); }
    std::optional<std::uint32_t> u32be() { return unsigned_be<std::uint32_t>(); }
    // Two's complement, as BMP stores a top-down image's height.
    std::optional<std::int32_t> i32le() {
        auto value = u32le();
        if (!value) return std::nullopt;
        return static_cast<std::int32_t>(*value);
    }

private:
    template <class T>
    std::optional<T> unsigned_le() {
        if (remaining() < sizeof(T)) return std::nullopt;
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            value = static_cast<T>(value | static_cast<T>(T{bytes_[position_ + i]} << (8 * i)));
        }
        position_ += sizeof(T);
        return value;
    }
    template <class T>
    std::optional<T> unsigned_be() {
        if (remaining() < sizeof(T)) return std::nullopt;
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            value = static_cast<T>(static_cast<T>(value << 8) | bytes_[position_ + i]);
        }
        position_ += sizeof(T);
        return value;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

}  // namespace trovix
