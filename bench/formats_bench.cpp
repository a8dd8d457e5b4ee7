// load_image on the formats this program decodes itself, against reading the
// same file's bytes into a buffer. Each file is written here as the usual
// tools write that format, with photo-like content: the difference between the
// two figures is what decoding, conversion and premultiplication cost over
// the unavoidable read. Each format is one row of `subjects`.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "picture/loading.h"
#include "own_formats.h"

namespace {

namespace fs = std::filesystem;
using namespace trovix::bench::own;

// 6 megapixels for the formats that hold photographs; DDS textures are square
// powers of two, icons at most 256 pixels a side.
constexpr int photo_width = 3000, photo_height = 2000;
constexpr int texture_side = 2048;

struct Subject {
    const char* name;
    const char* extension;
    Bytes (*encode)();
    // The picture load_image must return, so that a file it misreads cannot
    // pass for a fast one.
    std::size_t width, height;
};

const Subject subjects[] = {
    {"pnm", "ppm", [] { return encode_pnm(photo_width, photo_height); }, photo_width, photo_height},
    {"tga", "tga", [] { return encode_tga(photo_width, photo_height); }, photo_width, photo_height},
    {"tga_raw", "tga", [] { return encode_tga(photo_width, photo_height, false); }, photo_width, photo_height},
    {"qoi", "qoi", [] { return encode_qoi(photo_width, photo_height); }, photo_width, photo_height},
    {"dds", "dds", [] { return encode_dds(texture_side); }, texture_side, texture_side},
    {"bmp", "bmp", [] { return encode_bmp(photo_width, photo_height); }, photo_width, photo_height},
    {"ico", "ico", [] { return encode_ico(); }, 256, 256},
    {"hdr", "hdr", [] { return encode_hdr(photo_width, photo_height); }, photo_width, photo_height},
    {"farbfeld", "ff", [] { return encode_farbfeld(photo_width, photo_height); }, photo_width, photo_height},
};

// The floor under any load: open, size, read every byte into a fresh buffer.
bool read_bytes(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status;
    bool ok = ::fstat(fd, &status) == 0;
    const auto size = ok ? static_cast<std::size_t>(status.st_size) : 0;
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    std::size_t done = 0;
    while (ok && done < size) {
        ssize_t got = ::read(fd, buffer.get() + done, size - done);
        ok = got > 0;
        if (ok) done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    benchmark::DoNotOptimize(buffer.get());
    return ok;
}

std::string write_file(const Subject& subject) {
    fs::path path = fs::temp_directory_path() /
                    ("trovix-formats-bench-" + std::to_string(::getpid()) + "-" + subject.name + "." + subject.extension);
    Bytes file = subject.encode();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return path.string();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<std::string> files;
    for (const Subject& subject : subjects) {
        std::string path = write_file(subject);
        files.push_back(path);
        const auto file_size = static_cast<std::int64_t>(fs::file_size(path));
        // Each read runs before its load: right after a load that frees
        // 120 MB, a 48 MB read runs some 40 times slower than on its own
        // (fresh memory faulting in again), and the floor must not carry that.
        benchmark::RegisterBenchmark((std::string("read_bytes/") + subject.name).c_str(),
                                     [path, file_size](benchmark::State& state) {
                                         for (auto _ : state) {
                                             if (!read_bytes(path)) state.SkipWithError("read failed");
                                         }
                                         state.SetBytesProcessed(state.iterations() * file_size);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("load_image/") + subject.name).c_str(),
                                     [path, file_size, &subject](benchmark::State& state) {
                                         for (auto _ : state) {
                                             auto picture = trovix::load_image(path);
                                             if (!picture) {
                                                 state.SkipWithError(picture.error().message.c_str());
                                             } else if (picture->width != subject.width ||
                                                        picture->height != subject.height) {
                                                 state.SkipWithError("wrong picture size");
                                             }
                                             benchmark::DoNotOptimize(picture);
                                         }
                                         state.SetBytesProcessed(state.iterations() * file_size);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const std::string& path : files) fs::remove(path);
    return 0;
}
