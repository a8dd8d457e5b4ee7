// The image data of a PNG decoded as it streams in: IDAT chunks read in
// pieces through the Source, their CRCs checked, inflated by zlib a few rows
// at a time, each row reconstructed and written into the picture. Memory is
// two row blocks and zlib's window, whatever the stream holds; it is the path
// of Adam7 files, 16-bit files (whose own rows are wider than the picture's)
// and streams that would not fit beside the picture.

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "picture/formats/png/png_rows.h"
#include "picture/formats/png/png_unfilter.h"

namespace trovix {

namespace {

// The bytes of a run of IDAT chunks, piece by piece.
class IdatPieces {
public:
    IdatPieces(Source& source, const PngIdatRun& run) : source_(source), offset_(run.first_chunk), end_(run.end) {}

    // The next piece of image data; empty once the run has ended.
    Result<std::span<const std::uint8_t>> next() {
        while (left_ == 0) {
            if (ended_) return std::span<const std::uint8_t>{};
            if (auto header = next_chunk(); !header) return tl::unexpected(header.error());
        }
        // Pieces of 64 KiB: large enough to cost one read each, small enough
        // to stay in cache while inflate takes them.
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left_, 65536));
        auto bytes = source_.range(static_cast<std::size_t>(offset_), wanted);
        if (!bytes) return tl::unexpected(bytes.error());
        if (bytes->size() < wanted) return png_format.damaged("file cut short");
        crc_ = crc32_z(crc_, bytes->data(), wanted);
        offset_ += wanted;
        left_ -= wanted;
        return *bytes;
    }

private:
    // Checks the CRC of the chunk just read (none before the first) and
    // reads the next chunk's header.
    Result<void> next_chunk() {
        const bool first = !started_;
        const std::size_t wanted = first ? 8 : 12;
        auto bytes = source_.range(static_cast<std::size_t>(offset_), wanted);
        if (!bytes) return tl::unexpected(bytes.error());
        if (bytes->size() < wanted) return png_format.damaged("file cut short");
        const std::uint8_t* header = bytes->data();
        if (!first) {
            if (be32(header) != crc_) return png_format.damaged("CRC mismatch");
            header += 4;
        }
        started_ = true;
        offset_ += wanted;
        // The run ends where the walk found it end, whatever the file says now.
        if (offset_ - 8 >= end_ || std::memcmp(header + 4, "IDAT", 4) != 0) {
            ended_ = true;
            return {};
        }
        left_ = be32(header);
        if (left_ + 4 > end_ - offset_) return png_format.damaged("file changed while read");
        crc_ = crc32_z(crc32_z(0, nullptr, 0), header + 4, 4);
        return {};
    }

    Source& source_;
    std::uint64_t offset_;
    const std::uint64_t end_;
    std::uint64_t left_ = 0;
    std::uint32_t crc_ = 0;
    bool started_ = false;
    bool ended_ = false;
};

class Inflater {
public:
    Inflater(Source& source, const PngIdatRun& run) : pieces_(source, run) {}
    ~Inflater() {
        if (ready_) inflateEnd(&stream_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    Result<void> start() {
        if (inflateInit(&stream_) != Z_OK) return png_format.error(LoadErrorKind::memory_limit, "out of memory");
        ready_ = true;
        return {};
    }

    // Exactly `count` bytes of the inflated stream.
    Result<void> fill(std::uint8_t* into, std::size_t count) {
        stream_.next_out = into;
        stream_.avail_out = static_cast<uInt>(count);
        while (stream_.avail_out > 0) {
            if (ended_) return png_format.damaged("image data too short");
            if (stream_.avail_in == 0) {
                auto piece = pieces_.next();
                if (!piece) return tl::unexpected(piece.error());
                if (piece->empty()) return png_format.damaged("image data too short");
                stream_.next_in = const_cast<Bytef*>(piece->data());
                stream_.avail_in = static_cast<uInt>(piece->size());
            }
            const int result = inflate(&stream_, Z_NO_FLUSH);
            if (result == Z_STREAM_END) ended_ = true;
            // zlib takes its window on the first call, not when it starts.
            else if (result == Z_MEM_ERROR) return png_format.error(LoadErrorKind::memory_limit, "out of memory");
            else if (result != Z_OK && result != Z_BUF_ERROR) return png_format.damaged("bad image data");
        }
        return {};
    }

    // Reads the rest of the run, for its CRCs.
    Result<void> finish() {
        for (;;) {
            auto piece = pieces_.next();
            if (!piece) return tl::unexpected(piece.error());
            if (piece->empty()) return {};
        }
    }

private:
    IdatPieces pieces_;
    z_stream stream_{};
    bool ready_ = false;
    bool ended_ = false;
};

struct Pass {
    std::uint32_t x0, y0, dx, dy;
};
constexpr Pass adam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                           {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
constexpr Pass whole_image[1] = {{0, 0, 1, 1}};

std::uint32_t pass_extent(std::uint32_t size, std::uint32_t start, std::uint32_t step) {
    return size > start ? (size - start + step - 1) / step : 0;
}

}  // namespace

Result<void> png_decode_streaming(Source& source, const PngPixels& pixels, const PngIdatRun& run,
                                  std::span<std::uint8_t> picture) {
    // Every row below is placed by the header's size: it must be the size of
    // the buffer the rows go to, whoever made that buffer.
    if (std::uint64_t{pixels.width} * pixels.height * 4 > picture.size()) {
        return png_format.damaged("picture larger than its buffer");
    }
    std::uint8_t* rgba = picture.data();
    Inflater inflater(source, run);
    if (auto started = inflater.start(); !started) return started;
    const std::size_t widest = pixels.row_bytes(pixels.width), stride_limit = widest + 1;
    // About 256 KiB of filtered rows per inflate call.
    const std::size_t block_rows = std::max<std::size_t>(1, (std::size_t{256} << 10) / stride_limit);
    auto block = PixelBuffer::allocate(block_rows * stride_limit);
    auto above = PixelBuffer::allocate(widest);
    if (!block) return tl::unexpected(block.error());
    if (!above) return tl::unexpected(above.error());
    const std::span<const Pass> passes = pixels.interlaced ? std::span<const Pass>(adam7) : whole_image;
    for (const Pass& pass : passes) {
        const std::uint32_t width = pass_extent(pixels.width, pass.x0, pass.dx);
        const std::uint32_t height = pass_extent(pixels.height, pass.y0, pass.dy);
        if (width == 0 || height == 0) continue;  // empty passes have no rows, not even filter bytes
        const std::size_t bytes = pixels.row_bytes(width), stride = bytes + 1;
        std::memset(above->data(), 0, bytes);
        const std::uint8_t* previous = above->data();
        for (std::uint32_t y = 0; y < height;) {
            const auto rows = static_cast<std::uint32_t>(std::min<std::size_t>(block_rows, height - y));
            if (auto filled = inflater.fill(block->data(), rows * stride); !filled) return filled;
            for (std::uint32_t r = 0; r < rows; ++r, ++y) {
                std::uint8_t* row = block->data() + r * stride;
                if (row[0] > 4) return png_format.damaged("bad filter type");
                png_unfilter(static_cast<PngFilter>(row[0]), row + 1, previous, row + 1, bytes, pixels.pixel_bytes());
                std::uint8_t* out = rgba + ((std::size_t{pass.y0} + std::size_t{y} * pass.dy) * pixels.width + pass.x0) * 4;
                png_row_to_rgba(pixels, row + 1, width, out, pass.dx);
                previous = row + 1;
            }
            // The next block overwrites this one: keep its last row.
            std::memcpy(above->data(), previous, bytes);
            previous = above->data();
        }
    }
    return inflater.finish();
}

}  // namespace trovix
