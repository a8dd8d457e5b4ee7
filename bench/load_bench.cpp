// load_image against the bare library decode of the same file into the
// library's own layout, for large photo-like pictures made here. Each timed
// iteration runs both, one after the other on the same cached file, so that
// the ratio holds even on a machine whose load changes during the run. The
// ratio is the cost of the pipeline: reading, budget, conversion,
// premultiplication.
//
// Peak memory: the benchmark starts itself again with --peak-child for each
// measurement, and the child reports how far load_image raised its peak
// resident size (getrusage), against the picture's own width × height × 4:
// for the large photos above, and for a picture of about 12 megapixels in
// every other format (an icon's largest size for ICO).

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gif_lib.h>

#include <benchmark/benchmark.h>

#include "picture/loading.h"
#include "bare.h"
#include "own_formats.h"
#include "photo.h"

namespace {

using namespace trovix::bench;

struct Subject {
    const char* name;
    const char* extension;
    Size size;
    bool (*write)(const std::string& path, Size size);
    bool (*bare_decode)(const std::string& path);
    bool (*bare_rgba_decode)(const std::string& path);  // null where the library writes RGB only
    bool peak_memory;
};

const Subject subjects[] = {
    {"jpeg_24mp", "jpg", mp24, write_jpeg, bare_jpeg, bare_jpeg_rgba, true},
    {"png_24mp", "png", mp24, write_png, bare_png, bare_png_rgba, true},
    {"webp_12mp", "webp", mp12, write_webp, bare_webp, nullptr, false},
    {"tiff_12mp", "tif", mp12, write_tiff, bare_tiff, nullptr, false},
    {"farbfeld_12mp", "ff", mp12, write_farbfeld, bare_farbfeld, nullptr, false},
};

inline constexpr Size mp12_4x3{4000, 3000};

template <own::Bytes (*Encode)(int, int)>
bool write_own(const std::string& path, Size size) {
    return write_bytes(path, Encode(size.width, size.height));
}

// DDS textures are square: the power of two nearest the area.
bool write_dds(const std::string& path, Size) { return write_bytes(path, own::encode_dds(4096)); }
bool write_ico(const std::string& path, Size) { return write_bytes(path, own::encode_ico()); }
// A 1 x 1 icon: what a first decode adds to a fresh process whatever the
// picture (the code it runs, the libraries' first use).
bool write_ico_1(const std::string& path, Size) { return write_bytes(path, own::encode_ico({1})); }
bool write_tga(const std::string& path, Size size) { return write_bytes(path, own::encode_tga(size.width, size.height)); }

int gif_write(GifFileType* gif, const GifByteType* data, int length) {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

// One frame in a palette of 3-3-2 bits of red, green and blue, with giflib.
bool write_gif(const std::string& path, Size size) {
    const Bytes rgb = photo_rgb(size);
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, gif_write, &error);
    if (gif == nullptr) return false;
    ColorMapObject* map = GifMakeMapObject(256, nullptr);
    for (int i = 0; i < 256; ++i) {
        map->Colors[i] = GifColorType{static_cast<GifByteType>((i >> 5) * 255 / 7),
                                      static_cast<GifByteType>((i >> 2 & 7) * 255 / 7),
                                      static_cast<GifByteType>((i & 3) * 255 / 3)};
    }
    bool ok = EGifPutScreenDesc(gif, size.width, size.height, 8, 0, map) == GIF_OK &&
              EGifPutImageDesc(gif, 0, 0, size.width, size.height, false, nullptr) == GIF_OK;
    std::vector<GifPixelType> line(static_cast<std::size_t>(size.width));
    for (int y = 0; ok && y < size.height; ++y) {
        for (int x = 0; x < size.width; ++x) {
            const std::uint8_t* p = &rgb[(std::size_t(y) * size.width + x) * 3];
            line[static_cast<std::size_t>(x)] = static_cast<GifPixelType>((p[0] >> 5) << 5 | (p[1] >> 5) << 2 | p[2] >> 6);
        }
        ok = EGifPutLine(gif, line.data(), size.width) == GIF_OK;
    }
    ok = EGifCloseFile(gif, &error) == GIF_OK && ok;
    GifFreeMapObject(map);
    return ok && write_bytes(path, out);
}

// Formats measured for peak memory only.
struct PeakSubject {
    const char* name;
    const char* extension;
    bool (*write)(const std::string& path, Size size);
};

const PeakSubject peak_subjects[] = {
    {"bmp_12mp", "bmp", write_own<own::encode_bmp>},
    {"tga_12mp", "tga", write_tga},
    {"pnm_12mp", "ppm", write_own<own::encode_pnm>},
    {"farbfeld_12mp", "ff", write_own<own::encode_farbfeld>},
    {"qoi_12mp", "qoi", write_own<own::encode_qoi>},
    {"hdr_12mp", "hdr", write_own<own::encode_hdr>},
    {"dds_16mp", "dds", write_dds},
    {"gif_12mp", "gif", write_gif},
    {"ico_256", "ico", write_ico},
    {"ico_1", "ico", write_ico_1},
    {"webp_12mp", "webp", write_webp},
    {"tiff_12mp", "tif", write_tiff},
    {"exr_12mp", "exr", [](const std::string& path, Size size) { return write_exr(path, size); }},
};

double seconds_since(double start) { return cpu_seconds() - start; }

void load_against_bare(benchmark::State& state, const std::string& path, const Subject& subject) {
    double load_total = 0, bare_total = 0, bare_rgba_total = 0;
    for (auto _ : state) {
        double start = cpu_seconds();
        auto picture = trovix::load_image(path);
        const double load_time = seconds_since(start);
        if (!picture) {
            state.SkipWithError(picture.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(picture->pixels.data());
        picture = {};
        start = cpu_seconds();
        if (!subject.bare_decode(path)) {
            state.SkipWithError("bare decode failed");
            return;
        }
        const double bare_time = seconds_since(start);
        if (subject.bare_rgba_decode != nullptr) {
            start = cpu_seconds();
            if (!subject.bare_rgba_decode(path)) {
                state.SkipWithError("bare decode into RGBA failed");
                return;
            }
            bare_rgba_total += seconds_since(start);
        }
        state.SetIterationTime(load_time);
        load_total += load_time;
        bare_total += bare_time;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["megapixels"] = subject.size.megapixels();
    state.counters["load_ms"] = load_total / runs * 1e3;
    state.counters["bare_ms"] = bare_total / runs * 1e3;
    state.counters["ratio"] = load_total / bare_total;
    if (subject.bare_rgba_decode != nullptr) {
        state.counters["bare_rgba_ms"] = bare_rgba_total / runs * 1e3;
        state.counters["ratio_rgba"] = load_total / bare_rgba_total;
    }
}

std::string self_path() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

long peak_kib() {
    rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// In the child: how many bytes load_image added to the peak resident size.
int peak_child(const char* path) {
    const long before = peak_kib();
    auto picture = trovix::load_image(path);
    const long after = peak_kib();
    if (!picture) return 1;
    std::printf("%ld %zu\n", (after - before) * 1024, picture->width * picture->height * 4);
    return 0;
}

void peak_memory(benchmark::State& state, const std::string& path) {
    double peak_total = 0, picture_bytes = 0;
    const std::string command = "'" + self_path() + "' --peak-child '" + path + "'";
    for (auto _ : state) {
        FILE* child = ::popen(command.c_str(), "r");
        long long peak = 0;
        unsigned long long own = 0;
        const bool read = child != nullptr && std::fscanf(child, "%lld %llu", &peak, &own) == 2;
        const bool ok = child != nullptr && ::pclose(child) == 0 && read;
        if (!ok) {
            state.SkipWithError("the measuring child failed");
            return;
        }
        peak_total += static_cast<double>(peak);
        picture_bytes = static_cast<double>(own);
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["peak_mib"] = peak_total / runs / (1 << 20);
    state.counters["picture_mib"] = picture_bytes / (1 << 20);
    state.counters["ratio"] = peak_total / runs / picture_bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--peak-child") == 0) return peak_child(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TempFolder folder("trovix-load-bench");
    for (const Subject& subject : subjects) {
        const std::string path = folder / (std::string("picture.") + subject.extension);
        if (!subject.write(path, subject.size)) {
            std::fprintf(stderr, "could not write %s\n", path.c_str());
            return 1;
        }
        benchmark::RegisterBenchmark((std::string("load_image_vs_bare/") + subject.name).c_str(),
                                     [path, &subject](benchmark::State& state) { load_against_bare(state, path, subject); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
        if (subject.peak_memory) {
            benchmark::RegisterBenchmark((std::string("peak_memory/") + subject.name).c_str(),
                                         [path](benchmark::State& state) { peak_memory(state, path); })
                ->Iterations(3)
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (const PeakSubject& subject : peak_subjects) {
        const std::string path = folder / (std::string("peak.") + subject.name + "." + subject.extension);
        if (!subject.write(path, mp12_4x3)) {
            std::fprintf(stderr, "could not write %s\n", path.c_str());
            return 1;
        }
        benchmark::RegisterBenchmark((std::string("peak_memory/") + subject.name).c_str(),
                                     [path](benchmark::State& state) { peak_memory(state, path); })
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
