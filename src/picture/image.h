#pragma once
// The types shared by the picture loader and every format's decoder.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace trovix {

// The kinds of load failure. The review passes over a file whatever the kind;
// tools and tests tell them apart.
enum class LoadErrorKind {
    open,             // the system refused to open the file for reading
    unsupported,      // no extension, an unlisted one, AVIF, or a variant the decoder does not take
    decoding,         // the content does not fit the format, or is damaged or cut short
    memory_limit,     // the decoded image would need more than the allocation budget
    dimension_limit,  // width or height greater than max_dimension
    no_image,         // the file holds no image at all
};

// "open", "unsupported", "decoding", "memory_limit", "dimension_limit", "no_image".
std::string_view kind_name(LoadErrorKind kind);

struct LoadError {
    LoadErrorKind kind;
    std::string message;  // short, names the format: "PNG: bad IHDR chunk"
    int os_error = 0;     // errno for open failures
};

template <class T>
using Result = tl::expected<T, LoadError>;

inline tl::unexpected<LoadError> fail(LoadErrorKind kind, std::string message, int os_error = 0) {
    return tl::unexpected(LoadError{kind, std::move(message), os_error});
}

// The ten layouts a decoder may produce. 16-bit samples are native-endian
// std::uint16_t, float samples native float; rows from the top, no padding.
enum class SampleLayout {
    gray8, gray_alpha8, rgb8, rgba8,
    gray16, gray_alpha16, rgb16, rgba16,
    rgb32f, rgba32f,
};

constexpr std::size_t bytes_per_pixel(SampleLayout layout) {
    switch (layout) {
    case SampleLayout::gray8: return 1;
    case SampleLayout::gray_alpha8: return 2;
    case SampleLayout::rgb8: return 3;
    case SampleLayout::rgba8: return 4;
    case SampleLayout::gray16: return 2;
    case SampleLayout::gray_alpha16: return 4;
    case SampleLayout::rgb16: return 6;
    case SampleLayout::rgba16: return 8;
    case SampleLayout::rgb32f: return 12;
    case SampleLayout::rgba32f: return 16;
    }
    return 0;
}

// The most bytes one decoded image may take in its own sample layout: the
// budget load_image hands every decoder.
inline constexpr std::uint64_t allocation_budget = 536'870'912;
// The greatest width or height of a picture: tested from the header by
// check_budget, and again on the converted image.
inline constexpr std::uint64_t max_dimension = 16384;

// width × height × bytes per pixel, saturating at the largest 64-bit value.
std::uint64_t image_bytes(std::uint64_t width, std::uint64_t height, SampleLayout layout);

// A decoder's format as its messages name it ("PNG", "farbfeld"), and every
// error the decoder makes, each message beginning with the name:
// "PNG: bad IHDR chunk".
struct FormatName {
    std::string_view name;

    tl::unexpected<LoadError> error(LoadErrorKind kind, std::string_view text) const;
    // Content that does not fit the format, or is damaged or cut short.
    tl::unexpected<LoadError> damaged(std::string_view text) const { return error(LoadErrorKind::decoding, text); }
    tl::unexpected<LoadError> unsupported(std::string_view text) const {
        return error(LoadErrorKind::unsupported, text);
    }
    // Memory limit when the image would take more than `budget` bytes in
    // `layout` (exactly the budget passes), else dimension limit when a side
    // is over max_dimension. Every decoder calls this from its header, before
    // it allocates.
    Result<void> check_budget(std::uint64_t width, std::uint64_t height, SampleLayout layout,
                              std::uint64_t budget) const;
};

// An owned byte buffer that is not zero-filled on allocation: decoders write
// every byte of it.
class PixelBuffer {
public:
    PixelBuffer() = default;
    // Memory limit when the memory cannot be had.
    static Result<PixelBuffer> allocate(std::size_t size);
    // Like allocate, but every byte zero (for formats that leave pixels unwritten).
    static Result<PixelBuffer> allocate_zeroed(std::size_t size);

    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::span<std::uint8_t> bytes() { return {data_.get(), size_}; }
    // Ends the buffer at `size` bytes (no more than it holds), for a decoder
    // that works in a little more room than its picture; the memory stays
    // held until the buffer is freed.
    void shorten(std::size_t size) { size_ = size < size_ ? size : size_; }
    std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

private:
    struct FreeDeleter {
        void operator()(std::uint8_t* p) const;
    };
    std::unique_ptr<std::uint8_t, FreeDeleter> data_;
    std::size_t size_ = 0;
};

// What a decoder hands back: the image in one of the layouts above, with
// samples.size() == width × height × bytes_per_pixel(layout). A decoder may
// write rgba8 straight away when that gives the same result as its own layout
// converted, but it tests the budget on its own layout.
struct DecodedImage {
    std::size_t width = 0;
    std::size_t height = 0;
    SampleLayout layout = SampleLayout::rgba8;
    PixelBuffer samples;
    // Every alpha is 255 by construction (the file has no alpha), so that
    // premultiplication need not look at the pixels.
    bool opaque = false;
};

// The result of a load: 8-bit RGBA, rows from the top, colours stored
// premultiplied by alpha in sRGB space (see premultiply in convert.h).
struct Picture {
    std::size_t width = 0;
    std::size_t height = 0;
    PixelBuffer pixels;  // width × height × 4 bytes
};

}  // namespace trovix
