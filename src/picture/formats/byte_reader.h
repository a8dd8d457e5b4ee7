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

// Integers at a place the caller has already tested to lie within its bytes,
// for headers read at fixed offsets. ByteReader reads through them too.
template <class T>
constexpr T load_le(const std::uint8_t* p) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value | static_cast<T>(T{p[i]} << (8 * i)));
    return value;
}
template <class T>
constexpr T load_be(const std::uint8_t* p) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(static_cast<T>(value << 8) | p[i]);
    return value;
}
constexpr std::uint16_t le16(const std::uint8_t* p) { return load_le<std::uint16_t>(p); }
constexpr std::uint32_t le32(const std::uint8_t* p) { return load_le<std::uint32_t>(p); }
constexpr std::uint16_t be16(const std::uint8_t* p) { return load_be<std::uint16_t>(p); }
constexpr std::uint32_t be32(const std::uint8_t* p) { return load_be<std::uint32_t>(p); }
inline std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t at) { return le16(bytes.data() + at); }
inline std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) { return le32(bytes.data() + at); }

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
    std::optional<std::uint16_t> u16le() { return next<std::uint16_t, false>(); }
    std::optional<std::uint32_t> u32le() { return next<std::uint32_t, false>(); }
    std::optional<std::uint16_t> u16be() { return next<std::uint16_t, true>(); }
    std::optional<std::uint32_t> u32be() { return next<std::uint32_t, true>(); }
    // Two's complement, as BMP stores a top-down image's height.
    std::optional<std::int32_t> i32le() {
        auto value = u32le();
        if (!value) return std::nullopt;
        return static_cast<std::int32_t>(*value);
    }

private:
    template <class T, bool big_endian>
    std::optional<T> next() {
        if (remaining() < sizeof(T)) return std::nullopt;
        const std::uint8_t* at = bytes_.data() + position_;
        position_ += sizeof(T);
        return big_endian ? load_be<T>(at) : load_le<T>(at);
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

}  // namespace trovix
