// The PNG decoder against libspng decoding the same file the way the loader
// did through it alone (the baseline), on photo-like pictures in the common
// layouts. Each iteration decodes the file both ways, alternated, and reports
// the CPU time of each and their ratio (the median over the iterations).

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "photo.h"
#include "picture/convert.h"
#include "testdata/png_libspng.h"
#include "picture/loading.h"

namespace {

using trovix::bench::Bytes;
using trovix::bench::Size;

// The photo in `channels` channels of `depth` bits, or as a palette of 256
// grays (channels 0).
Bytes samples_of(Size size, int channels, int depth) {
    const Bytes rgb = trovix::bench::photo_rgb(size);
    const std::size_t pixels = std::size_t(size.width) * size.height;
    const std::size_t stored = channels == 0 ? 1 : channels;
    Bytes out(pixels * stored * (depth / 8));
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = &rgb[i * 3];
        std::uint8_t values[4] = {p[0], p[1], p[2], static_cast<std::uint8_t>(255 - p[0] / 4)};
        if (channels <= 1) values[0] = static_cast<std::uint8_t>((p[0] + p[1] * 2 + p[2]) / 4);
        for (std::size_t c = 0; c < stored; ++c) {
            if (depth == 8) {
                out[i * stored + c] = values[c];
            } else {  // host-endian, as libspng's encoder takes them
                const auto wide = static_cast<std::uint16_t>(values[c] * 257 + (i * 31 + c) % 200);
                std::memcpy(&out[(i * stored + c) * 2], &wide, 2);
            }
        }
    }
    return out;
}

bool write_png(const std::string& path, Size size, int channels, int depth) {
    const Bytes samples = samples_of(size, channels, depth);
    static constexpr std::uint8_t colour_types[] = {SPNG_COLOR_TYPE_INDEXED, SPNG_COLOR_TYPE_GRAYSCALE, 0,
                                                    SPNG_COLOR_TYPE_TRUECOLOR, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height),
                   static_cast<std::uint8_t>(depth), colour_types[channels], 0, 0, 0};
    spng_set_ihdr(ctx, &ihdr);
    if (channels == 0) {
        spng_plte plte{};
        plte.n_entries = 256;
        for (int v = 0; v < 256; ++v) {
            plte.entries[v] = spng_plte_entry{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(255 - v),
                                              static_cast<std::uint8_t>(v / 2), 255};
        }
        spng_set_plte(ctx, &plte);
    }
    bool ok = spng_encode_image(ctx, samples.data(), samples.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0;
    std::size_t length = 0;
    int error = 0;
    auto* buffer = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &length, &error));
    if (ok && buffer != nullptr) ok = trovix::bench::write_bytes(path, Bytes(buffer, buffer + length));
    std::free(buffer);
    spng_ctx_free(ctx);
    return ok;
}

bool decode_with_libspng(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    trovix::Source source = trovix::Source::from_fd(fd);
    auto decoded = trovix::testing::decode_png_libspng(source);
    bool ok = decoded && trovix::to_rgba8(std::move(*decoded)).has_value();
    ::close(fd);
    return ok;
}

void compare(benchmark::State& state, const std::string& path) {
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        double start = trovix::bench::cpu_seconds();
        if (!trovix::load_straight_rgba(path)) state.SkipWithError("load_straight_rgba failed");
        const double middle = trovix::bench::cpu_seconds();
        if (!decode_with_libspng(path)) state.SkipWithError("libspng failed");
        ours.push_back(middle - start);
        theirs.push_back(trovix::bench::cpu_seconds() - middle);
    }
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / theirs[i]);
    auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    state.counters["ms"] = median(ours) * 1e3;
    state.counters["libspng_ms"] = median(theirs) * 1e3;
    state.counters["ratio"] = median(ratios);
}

struct Kind {
    const char* name;
    int channels;  // 0: palette
    int depth;
};

const bool registered = [] {
    static trovix::bench::TempFolder folder("trovix-png-bench");
    static constexpr Kind kinds[] = {{"rgb8", 3, 8},     {"rgba8", 4, 8},   {"gray8", 1, 8},
                                     {"palette8", 0, 8}, {"rgb16", 3, 16}, {"gray16", 1, 16}};
    for (const Kind& kind : kinds) {
        const char* keep = std::getenv("PNG_BENCH_KEEP");  // a folder to keep the files in, for profilers
        const std::string path = (keep ? std::string(keep) : folder.path()) + "/" + kind.name + ".png";
        if (!write_png(path, trovix::bench::mp12, kind.channels, kind.depth)) std::abort();
        benchmark::RegisterBenchmark((std::string("png_12mp/") + kind.name).c_str(),
                                     [path](benchmark::State& state) { compare(state, path); })
            ->Unit(benchmark::kMillisecond)
            ->Iterations(7);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
