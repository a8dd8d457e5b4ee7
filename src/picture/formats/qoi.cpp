#include <cstdint>
#include <cstdlib>

#include "picture/formats/byte_reader.h"
#include "picture/formats/formats.h"

namespace trovix {

// How this decoder's messages begin.
constexpr FormatName qoi_format{"QOI"};

namespace {

// qoi_decode allocates its own output. Pointing its allocator at a buffer
// reserved beforehand lets it write the picture's final memory directly, with
// the budget tested first. Outside a decode (the encoder in tests) it is malloc.
thread_local std::uint8_t* qoi_reserved = nullptr;
thread_local std::size_t qoi_reserved_size = 0;

void* qoi_allocate(std::size_t size) {
    if (qoi_reserved == nullptr) return std::malloc(size);
    if (size != qoi_reserved_size) return nullptr;
    std::uint8_t* memory = qoi_reserved;
    qoi_reserved = nullptr;
    return memory;
}

}  // namespace
}  // namespace trovix

#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#define QOI_MALLOC(size) trovix::qoi_allocate(static_cast<std::size_t>(size))
#define QOI_FREE(p) std::free(p)
#include <qoi.h>

namespace trovix {
namespace {

constexpr std::size_t header_size = 14;
constexpr std::size_t end_marker_size = 8;

// qoi_decode repeats the last pixel when the chunks run out, so a file cut
// short would come back as a complete picture. Walking the chunks first tells
// whether they cover every pixel and leave room for the 8-byte end marker.
bool chunks_cover_image(std::span<const std::uint8_t> bytes, std::uint64_t pixels) {
    std::size_t p = header_size;
    std::uint64_t covered = 0;
    const std::size_t size = bytes.size();
    while (covered < pixels) {
        if (p >= size) return false;
        std::uint8_t op = bytes[p];
        std::size_t length = 1;
        std::uint64_t count = 1;
        if (op == QOI_OP_RGB) length = 4;
        else if (op == QOI_OP_RGBA) length = 5;
        else if ((op & QOI_MASK_2) == QOI_OP_LUMA) length = 2;
        else if ((op & QOI_MASK_2) == QOI_OP_RUN) count = (op & 0x3f) + 1u;
        if (size - p < length) return false;
        p += length;
        covered += count;
    }
    return size - p >= end_marker_size;
}

}  // namespace

Result<DecodedImage> decode_qoi(Source& source, std::uint64_t budget) {
    auto header = source.prefix(header_size);
    if (!header) return tl::unexpected(header.error());
    if (header->size() < header_size) return qoi_format.damaged("file too short for a header");
    const std::uint8_t* h = header->data();
    if (be32(h) != QOI_MAGIC) return qoi_format.damaged("bad magic");
    std::uint32_t width = be32(h + 4);
    std::uint32_t height = be32(h + 8);
    std::uint8_t channels = h[12];
    std::uint8_t colorspace = h[13];
    if (channels != 3 && channels != 4) return qoi_format.damaged("bad channel count");
    if (colorspace > 1) return qoi_format.damaged("bad colour space");
    SampleLayout layout = channels == 4 ? SampleLayout::rgba8 : SampleLayout::rgb8;
    if (auto within = qoi_format.check_budget(width, height, layout, budget); !within) {
        return tl::unexpected(within.error());
    }
    // The reference decoder's own limits: no empty image, fewer than
    // QOI_PIXELS_MAX pixels (which also keeps its int arithmetic from overflowing).
    if (width == 0 || height == 0) return qoi_format.damaged("empty image");
    if (height >= QOI_PIXELS_MAX / width) return qoi_format.damaged("too many pixels");

    // The longest chunk, QOI_OP_RGBA, is five bytes for one pixel: no more of
    // the file can belong to the picture. Within the budget this stays far
    // below the reference decoder's int sizes.
    std::uint64_t pixels = std::uint64_t{width} * height;
    auto bytes = source.prefix(static_cast<std::size_t>(header_size + 5 * pixels + end_marker_size));
    if (!bytes) return tl::unexpected(bytes.error());
    if (!chunks_cover_image(*bytes, pixels)) return qoi_format.damaged("data cut short");
    if (bytes->size() > static_cast<std::size_t>(INT32_MAX)) return qoi_format.damaged("file too large");

    std::size_t size = static_cast<std::size_t>(pixels) * channels;
    auto samples = PixelBuffer::allocate(size);
    if (!samples) return tl::unexpected(samples.error());
    qoi_reserved = samples->data();
    qoi_reserved_size = size;
    qoi_desc desc{};
    void* decoded = qoi_decode(bytes->data(), static_cast<int>(bytes->size()), &desc, channels);
    qoi_reserved = nullptr;
    // The reserved buffer is still owned by `samples`; qoi_decode returned it.
    if (decoded != samples->data()) {
        if (decoded != nullptr) std::free(decoded);
        return qoi_format.damaged("damaged data");
    }
    return DecodedImage{width, height, layout, std::move(*samples)};
}

}  // namespace trovix
