// load_image against the bare library decode of the same file into the
// library's own layout, for large photo-like pictures made here. The ratio
// of the two is the cost of the pipeline: reading, budget, conversion,
// premultiplication. Each format is one row of `subjects`.

#include <spng.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "files/loading.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr int width = 6000, height = 4000;  // 24 megapixels

// Smooth gradients with a little noise, like a photograph: not so smooth that
// the encoders have nothing to do, nor pure noise.
const Bytes& photo_rgb() {
    static const Bytes pixels = [] {
        Bytes rgb(std::size_t(width) * height * 3);
        std::uint32_t state = 12345;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                state = state * 1664525 + 1013904223;
                int noise = static_cast<int>(state >> 29) - 4;
                std::uint8_t* p = &rgb[(std::size_t(y) * width + x) * 3];
                p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / width + noise, 0, 255));
                p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / height + noise, 0, 255));
                p[2] = static_cast<std::uint8_t>(std::clamp((x + y) % 512 / 2 + noise, 0, 255));
            }
        }
        return rgb;
    }();
    return pixels;
}

Bytes encode_jpeg() {
    tjhandle encoder = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2(encoder, photo_rgb().data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, 0);
    Bytes file(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(encoder);
    return file;
}

Bytes encode_png() {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{width, height, 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0};
    spng_set_ihdr(ctx, &ihdr);
    spng_encode_image(ctx, photo_rgb().data(), photo_rgb().size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    std::size_t size = 0;
    int error = 0;
    auto* buffer = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &size, &error));
    Bytes file(buffer, buffer + size);
    std::free(buffer);
    spng_ctx_free(ctx);
    return file;
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes encode_webp() {
    std::uint8_t* out = nullptr;
    std::size_t size = WebPEncodeRGB(photo_rgb().data(), width, height, width * 3, 80, &out);
    Bytes file(out, out + size);
    WebPFree(out);
    return file;
}

// LZW strips of 64 rows, as image editors commonly write them.
Bytes encode_tiff() {
    std::string path = (fs::temp_directory_path() / ("trovix-load-bench-encode-" + std::to_string(::getpid()))).string();
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64);
    for (int y = 0; y < height; ++y) {
        TIFFWriteScanline(tif, const_cast<std::uint8_t*>(photo_rgb().data()) + std::size_t(y) * width * 3,
                          static_cast<std::uint32_t>(y), 0);
    }
    TIFFClose(tif);
    Bytes file = read_file(path);
    fs::remove(path);
    return file;
}

// The bare decodes: read the file, decode into the library's own layout.
bool bare_jpeg(const std::string& path) {
    Bytes file = read_file(path);
    tjhandle decoder = tjInitDecompress();
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    tjDecompressHeader3(decoder, file.data(), file.size(), &w, &h, &subsampling, &colorspace);
    Bytes rgb(std::size_t(w) * h * 3);
    bool ok = tjDecompress2(decoder, file.data(), file.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) == 0;
    tjDestroy(decoder);
    benchmark::DoNotOptimize(rgb.data());
    return ok;
}

bool bare_png(const std::string& path) {
    Bytes file = read_file(path);
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, file.data(), file.size());
    std::size_t size = 0;
    spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size);
    Bytes out(size);
    bool ok = spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_PNG, 0) == 0;
    spng_ctx_free(ctx);
    benchmark::DoNotOptimize(out.data());
    return ok;
}

bool bare_webp(const std::string& path) {
    Bytes file = read_file(path);
    int w = 0, h = 0;
    WebPGetInfo(file.data(), file.size(), &w, &h);
    Bytes rgb(std::size_t(w) * h * 3);
    bool ok = WebPDecodeRGBInto(file.data(), file.size(), rgb.data(), rgb.size(), w * 3) != nullptr;
    benchmark::DoNotOptimize(rgb.data());
    return ok;
}

bool bare_tiff(const std::string& path) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return false;
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    Bytes rgb(std::size_t(w) * h * 3);
    bool ok = true;
    const tmsize_t strip = TIFFStripSize(tif);
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(tif) && ok; ++s) {
        ok = TIFFReadEncodedStrip(tif, s, rgb.data() + std::size_t(s) * strip, -1) >= 0;
    }
    TIFFClose(tif);
    benchmark::DoNotOptimize(rgb.data());
    return ok;
}

struct Subject {
    const char* name;
    const char* extension;
    Bytes (*encode)();
    bool (*bare_decode)(const std::string& path);
};

const Subject subjects[] = {
    {"jpeg", "jpg", encode_jpeg, bare_jpeg},
    {"png", "png", encode_png, bare_png},
    {"webp", "webp", encode_webp, bare_webp},
    {"tiff", "tif", encode_tiff, bare_tiff},
};

std::string file_for(const Subject& subject) {
    fs::path path = fs::temp_directory_path() / ("trovix-load-bench-" + std::to_string(::getpid()) + "." +
                                                 subject.extension);
    if (!fs::exists(path)) {
        Bytes file = subject.encode();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                     static_cast<std::streamsize>(file.size()));
    }
    return path.string();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<std::string> files;
    for (const Subject& subject : subjects) {
        std::string path = file_for(subject);
        files.push_back(path);
        benchmark::RegisterBenchmark((std::string("load_image/") + subject.name).c_str(), [path](benchmark::State& state) {
            for (auto _ : state) {
                auto picture = trovix::load_image(path);
                if (!picture) state.SkipWithError(picture.error().message.c_str());
                benchmark::DoNotOptimize(picture);
            }
        })->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark((std::string("bare_decode/") + subject.name).c_str(),
                                     [path, &subject](benchmark::State& state) {
                                         for (auto _ : state) {
                                             if (!subject.bare_decode(path)) state.SkipWithError("decode failed");
                                         }
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const std::string& path : files) fs::remove(path);
    return 0;
}
