#pragma once
// Photo-like pictures for the benchmarks, made and encoded here so that every
// run measures the same content: smooth gradients with a little noise, so that
// the encoders have work to do without the picture being pure noise.

#include <spng.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <OpenEXR/ImfRgbaFile.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trovix::bench {

using Bytes = std::vector<std::uint8_t>;

struct Size {
    int width;
    int height;
    double megapixels() const { return double(width) * height / 1e6; }
};

// Sizes in the camera's 3:2 proportions.
inline constexpr Size mp24{6000, 4000};
inline constexpr Size mp12{4242, 2828};

inline Bytes photo_rgb(Size size) {
    Bytes rgb(std::size_t(size.width) * size.height * 3);
    std::uint32_t state = 12345;
    for (int y = 0; y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            state = state * 1664525 + 1013904223;
            int noise = static_cast<int>(state >> 29) - 4;
            std::uint8_t* p = &rgb[(std::size_t(y) * size.width + x) * 3];
            p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / size.width + noise, 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / size.height + noise, 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp((x + y) % 512 / 2 + noise, 0, 255));
        }
    }
    return rgb;
}

inline bool write_bytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bool(out);
}

inline bool write_jpeg(const std::string& path, Size size) {
    Bytes rgb = photo_rgb(size);
    tjhandle encoder = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long length = 0;
    bool ok = tjCompress2(encoder, rgb.data(), size.width, 0, size.height, TJPF_RGB, &jpeg, &length, TJSAMP_420, 90,
                          0) == 0;
    if (ok) ok = write_bytes(path, Bytes(jpeg, jpeg + length));
    tjFree(jpeg);
    tjDestroy(encoder);
    return ok;
}

inline bool write_png(const std::string& path, Size size) {
    Bytes rgb = photo_rgb(size);
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height), 8,
                   SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0};
    spng_set_ihdr(ctx, &ihdr);
    bool ok = spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0;
    std::size_t length = 0;
    int error = 0;
    auto* buffer = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &length, &error));
    if (ok && buffer != nullptr) ok = write_bytes(path, Bytes(buffer, buffer + length));
    std::free(buffer);
    spng_ctx_free(ctx);
    return ok && buffer != nullptr;
}

inline bool write_webp(const std::string& path, Size size) {
    Bytes rgb = photo_rgb(size);
    std::uint8_t* out = nullptr;
    std::size_t length = WebPEncodeRGB(rgb.data(), size.width, size.height, size.width * 3, 90.0f, &out);
    bool ok = length != 0 && write_bytes(path, Bytes(out, out + length));
    WebPFree(out);
    return ok;
}

// LZW-compressed RGB in strips, as image editors write it.
inline bool write_tiff(const std::string& path, Size size) {
    Bytes rgb = photo_rgb(size);
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(size.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(size.height));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, 2);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    bool ok = true;
    for (int y = 0; ok && y < size.height; ++y) {
        ok = TIFFWriteScanline(tif, &rgb[std::size_t(y) * size.width * 3], static_cast<std::uint32_t>(y), 0) == 1;
    }
    TIFFClose(tif);
    return ok;
}

// farbfeld: 16-bit big-endian RGBA, opaque.
inline bool write_farbfeld(const std::string& path, Size size) {
    Bytes rgb = photo_rgb(size);
    Bytes file(16 + std::size_t(size.width) * size.height * 8);
    std::copy_n("farbfeld", 8, file.begin());
    for (int i = 0; i < 4; ++i) {
        file[8 + i] = static_cast<std::uint8_t>(size.width >> (24 - 8 * i));
        file[12 + i] = static_cast<std::uint8_t>(size.height >> (24 - 8 * i));
    }
    std::uint8_t* out = file.data() + 16;
    for (std::size_t i = 0; i < rgb.size() / 3; ++i, out += 8) {
        for (int c = 0; c < 3; ++c) out[2 * c] = out[2 * c + 1] = rgb[i * 3 + c];
        out[6] = out[7] = 0xFF;
    }
    return write_bytes(path, file);
}

// The whole file in one read of the size fstat gives, as a bare program would.
// The photo as half-float RGBA, opaque, the way renderers and cameras'
// raw converters write EXR.
inline bool write_exr(const std::string& path, Size size, Imf::Compression compression = Imf::ZIP_COMPRESSION) {
    const Bytes rgb = photo_rgb(size);
    std::vector<Imf::Rgba> pixels(std::size_t(size.width) * size.height);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = Imf::Rgba(rgb[3 * i] / 255.0f, rgb[3 * i + 1] / 255.0f, rgb[3 * i + 2] / 255.0f, 1.0f);
    }
    try {
        Imf::RgbaOutputFile out(path.c_str(), size.width, size.height, Imf::WRITE_RGBA, 1, Imath::V2f(0, 0), 1,
                                Imf::INCREASING_Y, compression);
        out.setFrameBuffer(pixels.data(), 1, size.width);
        out.writePixels(size.height);
    } catch (...) {
        return false;
    }
    return true;
}

inline Bytes read_whole(const std::string& path) {
    Bytes bytes;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    struct stat status;
    if (::fstat(fd, &status) == 0) {
        bytes.resize(static_cast<std::size_t>(status.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        bytes.resize(done);
    }
    ::close(fd);
    return bytes;
}

// CPU time of the whole process, every thread: on a machine shared with other
// work the wall clock measures the neighbours as much as the code.
inline double cpu_seconds() {
    timespec now;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A fresh folder under $TMPDIR (or /tmp), removed with the object.
class TempFolder {
public:
    explicit TempFolder(const std::string& stem) {
        const char* tmpdir = std::getenv("TMPDIR");
        std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/" + stem + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace trovix::bench
