#include "picture/image.h"

#include <cstdlib>
#include <limits>

#include "picture/huge_pages.h"

namespace trovix {

std::string_view kind_name(LoadErrorKind kind) {
    switch (kind) {
    case LoadErrorKind::open: return "open";
    case LoadErrorKind::unsupported: return "unsupported";
    case LoadErrorKind::decoding: return "decoding";
    case LoadErrorKind::memory_limit: return "memory_limit";
    case LoadErrorKind::dimension_limit: return "dimension_limit";
    case LoadErrorKind::no_image: return "no_image";
    }
    return "unknown";
}

std::uint64_t image_bytes(std::uint64_t width, std::uint64_t height, SampleLayout layout) {
    constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t pixels, bytes;
    if (__builtin_mul_overflow(width, height, &pixels)) return saturated;
    if (__builtin_mul_overflow(pixels, std::uint64_t{bytes_per_pixel(layout)}, &bytes)) return saturated;
    return bytes;
}

tl::unexpected<LoadError> FormatName::error(LoadErrorKind kind, std::string_view text) const {
    std::string message;
    message.reserve(name.size() + 2 + text.size());
    message.append(name).append(": ").append(text);
    return fail(kind, std::move(message));
}

Result<void> FormatName::check_budget(std::uint64_t width, std::uint64_t height, SampleLayout layout,
                                      std::uint64_t budget) const {
    if (image_bytes(width, height, layout) > budget) {
        return error(LoadErrorKind::memory_limit, "image of " + std::to_string(width) + " x " +
                                                      std::to_string(height) + " exceeds the memory budget");
    }
    // The picture would be refused after decoding anyway; refusing it from the
    // header spares decoding and converting up to the whole budget for nothing.
    // The budget comes first, so that a file over both is a memory limit.
    if (width > max_dimension || height > max_dimension) {
        return error(LoadErrorKind::dimension_limit, "image of " + std::to_string(width) + " x " +
                                                         std::to_string(height) + " is too large");
    }
    return {};
}

void PixelBuffer::FreeDeleter::operator()(std::uint8_t* p) const { std::free(p); }

Result<PixelBuffer> PixelBuffer::allocate(std::size_t size) {
    PixelBuffer buffer;
    // malloc, not new[]: no zero-fill and no exception; a failure is a load error.
    auto* p = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
    if (p == nullptr) return fail(LoadErrorKind::memory_limit, "out of memory");
    prefer_huge_pages(p, size);
    buffer.data_.reset(p);
    buffer.size_ = size;
    return buffer;
}

Result<PixelBuffer> PixelBuffer::allocate_zeroed(std::size_t size) {
    PixelBuffer buffer;
    auto* p = static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1));
    if (p == nullptr) return fail(LoadErrorKind::memory_limit, "out of memory");
    // A large calloc is fresh zero pages not yet touched, so the advice
    // still applies to all of them.
    prefer_huge_pages(p, size);
    buffer.data_.reset(p);
    buffer.size_ = size;
    return buffer;
}

}  // namespace trovix
