#pragma once
// The bare library decodes the benchmarks hold the program against: the whole
// file in one read, decoded into the library's own layout by its simplest
// whole-image call, with nothing of the program's pipeline. Their buffers are
// not zero-filled and are on huge pages like the program's, so that the ratio
// measures the pipeline and not the way memory is had (on this kind of virtual
// machine a page fault costs more than decoding the page's pixels).

#include <spng.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "picture/huge_pages.h"
#include "photo.h"

namespace trovix::bench {

class Buffer {
public:
    explicit Buffer(std::size_t size) : data_(static_cast<std::uint8_t*>(std::malloc(size))), size_(size) {
        prefer_huge_pages(data_, size_);
    }
    ~Buffer() { std::free(data_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    std::uint8_t* data() { return data_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* data_;
    std::size_t size_;
};

// The whole file in one read of the size fstat gives.
class FileBytes {
public:
    explicit FileBytes(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status;
        if (fd < 0 || ::fstat(fd, &status) != 0) std::abort();
        buffer_ = std::make_unique<Buffer>(static_cast<std::size_t>(status.st_size));
        while (size_ < buffer_->size()) {
            ssize_t n = ::read(fd, buffer_->data() + size_, buffer_->size() - size_);
            if (n <= 0) break;
            size_ += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    const std::uint8_t* data() const { return buffer_->data(); }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<Buffer> buffer_;
    std::size_t size_ = 0;
};

// Pixels a bare decode hands on, for the benchmarks that go on to upload them.
struct BarePixels {
    std::unique_ptr<Buffer> buffer;
    int width = 0;
    int height = 0;
};

inline BarePixels bare_jpeg_pixels(const std::string& path, TJPF format, int pixel_bytes) {
    FileBytes file(path);
    tjhandle decoder = tjInitDecompress();
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    tjDecompressHeader3(decoder, file.data(), file.size(), &w, &h, &subsampling, &colorspace);
    auto out = std::make_unique<Buffer>(std::size_t(w) * h * pixel_bytes);
    bool ok = tjDecompress2(decoder, file.data(), file.size(), out->data(), w, 0, h, format, 0) == 0;
    tjDestroy(decoder);
    benchmark::DoNotOptimize(out->data());
    if (!ok) return {};
    return {std::move(out), w, h};
}

inline bool bare_jpeg_as(const std::string& path, TJPF format, int pixel_bytes) {
    return bare_jpeg_pixels(path, format, pixel_bytes).buffer != nullptr;
}

inline bool bare_jpeg(const std::string& path) { return bare_jpeg_as(path, TJPF_RGB, 3); }

// The same decodes into RGBA, the layout the program hands on: what any
// decode to that layout costs at the least. libspng's own RGBA expansion goes
// pixel by pixel, so its RGB rows are widened as they come instead.
inline bool bare_jpeg_rgba(const std::string& path) { return bare_jpeg_as(path, TJPF_RGBA, 4); }

inline bool bare_png_rgba(const std::string& path) {
    FileBytes file(path);
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, file.data(), file.size());
    spng_ihdr ihdr;
    spng_get_ihdr(ctx, &ihdr);
    Buffer rgba(std::size_t(ihdr.width) * ihdr.height * 4);
    std::vector<std::uint8_t> row(std::size_t(ihdr.width) * 3);
    int r = spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE);
    while (r == 0) {
        spng_row_info info;
        if ((r = spng_get_row_info(ctx, &info)) != 0) break;
        r = spng_decode_row(ctx, row.data(), row.size());
        if (r != 0 && r != SPNG_EOI) break;
        std::uint8_t* out = rgba.data() + std::size_t(info.row_num) * ihdr.width * 4;
        for (std::size_t x = 0; x < ihdr.width; ++x) {
            out[4 * x] = row[3 * x];
            out[4 * x + 1] = row[3 * x + 1];
            out[4 * x + 2] = row[3 * x + 2];
            out[4 * x + 3] = 255;
        }
    }
    spng_ctx_free(ctx);
    benchmark::DoNotOptimize(rgba.data());
    return r == SPNG_EOI;
}

inline bool bare_png(const std::string& path) {
    FileBytes file(path);
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, file.data(), file.size());
    std::size_t size = 0;
    spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size);
    Buffer out(size);
    bool ok = spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_PNG, 0) == 0;
    spng_ctx_free(ctx);
    benchmark::DoNotOptimize(out.data());
    return ok;
}

inline bool bare_webp(const std::string& path) {
    FileBytes file(path);
    int w = 0, h = 0;
    if (!WebPGetInfo(file.data(), file.size(), &w, &h)) return false;
    Buffer rgb(std::size_t(w) * h * 3);
    bool ok = WebPDecodeRGBInto(file.data(), file.size(), rgb.data(), rgb.size(), w * 3) != nullptr;
    benchmark::DoNotOptimize(rgb.data());
    return ok;
}

inline bool bare_tiff(const std::string& path) {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return false;
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    Buffer rgb(std::size_t(w) * h * 3);
    bool ok = true;
    const tstrip_t strips = TIFFNumberOfStrips(tif);
    std::size_t offset = 0;
    for (tstrip_t s = 0; ok && s < strips; ++s) {
        tmsize_t n = TIFFReadEncodedStrip(tif, s, rgb.data() + offset, static_cast<tmsize_t>(rgb.size() - offset));
        ok = n > 0;
        offset += static_cast<std::size_t>(n);
    }
    TIFFClose(tif);
    benchmark::DoNotOptimize(rgb.data());
    return ok;
}

// farbfeld has no library: the bare decode is the byte swap into native
// 16-bit samples.
inline bool bare_farbfeld(const std::string& path) {
    FileBytes file(path);
    if (file.size() < 16) return false;
    Buffer buffer(file.size() - 16);
    auto* samples = reinterpret_cast<std::uint16_t*>(buffer.data());
    const std::uint8_t* in = file.data() + 16;
    for (std::size_t i = 0; i < buffer.size() / 2; ++i) {
        samples[i] = static_cast<std::uint16_t>(in[2 * i] << 8 | in[2 * i + 1]);
    }
    benchmark::DoNotOptimize(samples);
    return true;
}

}  // namespace trovix::bench
