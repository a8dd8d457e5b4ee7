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

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// 6 megapixels for the formats that hold photographs; DDS textures are square
// powers of two, icons at most 256 pixels a side.
constexpr int photo_width = 3000, photo_height = 2000;
constexpr int texture_side = 2048;

// Smooth gradients with a little noise, like a photograph: neither flat runs
// that RLE would swallow whole nor pure noise. Three channels, or four with an
// alpha that falls off towards the corners (as an icon's does).
Bytes photo(int width, int height, int channels) {
    Bytes pixels(std::size_t(width) * height * channels);
    std::uint32_t state = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            state = state * 1664525 + 1013904223;
            int noise = static_cast<int>(state >> 29) - 4;
            std::uint8_t* p = &pixels[(std::size_t(y) * width + x) * channels];
            p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / width + noise, 0, 255));
            p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / height + noise, 0, 255));
            p[2] = static_cast<std::uint8_t>(std::clamp((x + y) % 512 / 2 + noise, 0, 255));
            if (channels == 4) {
                double dx = (x + 0.5) / width - 0.5, dy = (y + 0.5) / height - 0.5;
                p[3] = static_cast<std::uint8_t>(std::clamp(int(255 * (1.4 - 2.2 * std::hypot(dx, dy))), 0, 255));
            }
        }
    }
    return pixels;
}

void put16le(Bytes& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void put32le(Bytes& out, std::uint32_t value) {
    put16le(out, value & 0xffff);
    put16le(out, value >> 16);
}
void put16be(Bytes& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
void put32be(Bytes& out, std::uint32_t value) {
    put16be(out, value >> 16);
    put16be(out, value & 0xffff);
}
void put_text(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// Binary 8-bit PPM.
Bytes encode_pnm() {
    Bytes out;
    put_text(out, "P6\n" + std::to_string(photo_width) + " " + std::to_string(photo_height) + "\n255\n");
    Bytes rgb = photo(photo_width, photo_height, 3);
    out.insert(out.end(), rgb.begin(), rgb.end());
    return out;
}

// RLE true-colour, 24 bits, bottom-left origin, packets kept within a row:
// what image editors write by default.
Bytes encode_tga() {
    Bytes out{0, 0, 10, 0, 0, 0, 0, 0};  // no id, no colour map, RLE true-colour
    put16le(out, 0);                     // x origin
    put16le(out, 0);                     // y origin
    put16le(out, photo_width);
    put16le(out, photo_height);
    out.push_back(24);
    out.push_back(0);  // bottom-left, no alpha bits
    Bytes rgb = photo(photo_width, photo_height, 3);
    auto pixel = [&](int x, int y) { return &rgb[(std::size_t(y) * photo_width + x) * 3]; };
    auto same = [&](int x, int y) { return std::equal(pixel(x, y), pixel(x, y) + 3, pixel(x + 1, y)); };
    auto put_bgr = [&](const std::uint8_t* p) { out.insert(out.end(), {p[2], p[1], p[0]}); };
    for (int y = photo_height - 1; y >= 0; --y) {
        int x = 0;
        while (x < photo_width) {
            int run = 1;
            while (x + run < photo_width && run < 128 && same(x + run - 1, y)) ++run;
            if (run >= 2) {
                out.push_back(static_cast<std::uint8_t>(0x80 | (run - 1)));
                put_bgr(pixel(x, y));
                x += run;
                continue;
            }
            int raw = 1;
            while (x + raw < photo_width && raw < 128 && !(x + raw + 1 < photo_width && same(x + raw, y))) ++raw;
            out.push_back(static_cast<std::uint8_t>(raw - 1));
            for (int i = 0; i < raw; ++i) put_bgr(pixel(x + i, y));
            x += raw;
        }
    }
    return out;
}

unsigned to565(const std::uint8_t* p) { return (p[0] >> 3) << 11 | (p[1] >> 2) << 5 | p[2] >> 3; }

// DXT1 (BC1) in the four-colour mode, endpoints from each block's colour
// bounds; one surface, no mipmaps.
Bytes encode_dds() {
    Bytes out;
    put_text(out, "DDS ");
    put32le(out, 124);                                    // header size
    put32le(out, 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000);     // caps, height, width, pixel format, linear size
    put32le(out, texture_side);                           // height
    put32le(out, texture_side);                           // width
    put32le(out, (texture_side / 4) * (texture_side / 4) * 8);  // top level size
    put32le(out, 0);                                      // depth
    put32le(out, 0);                                      // mipmap count
    for (int i = 0; i < 11; ++i) put32le(out, 0);         // reserved
    put32le(out, 32);                                     // pixel format size
    put32le(out, 0x4);                                    // four-character code
    put_text(out, "DXT1");
    for (int i = 0; i < 5; ++i) put32le(out, 0);          // bit count and masks
    put32le(out, 0x1000);                                 // texture
    for (int i = 0; i < 4; ++i) put32le(out, 0);          // caps 2-4, reserved

    Bytes rgb = photo(texture_side, texture_side, 3);
    for (int by = 0; by < texture_side; by += 4) {
        for (int bx = 0; bx < texture_side; bx += 4) {
            std::uint8_t low[3] = {255, 255, 255}, high[3] = {0, 0, 0};
            for (int i = 0; i < 16; ++i) {
                const std::uint8_t* p = &rgb[(std::size_t(by + i / 4) * texture_side + bx + i % 4) * 3];
                for (int c = 0; c < 3; ++c) {
                    low[c] = std::min(low[c], p[c]);
                    high[c] = std::max(high[c], p[c]);
                }
            }
            unsigned c0 = to565(high), c1 = to565(low);
            if (c0 < c1) std::swap(c0, c1);
            // The palette as the decoder rebuilds it: the endpoints and the two
            // colours at one and two thirds between them.
            auto expand = [](unsigned c) {
                return std::array<int, 3>{int((c >> 11) * 255 / 31), int((c >> 5 & 63) * 255 / 63),
                                          int((c & 31) * 255 / 31)};
            };
            std::array<std::array<int, 3>, 4> palette{expand(c0), expand(c1)};
            for (int c = 0; c < 3; ++c) {
                palette[2][c] = (2 * palette[0][c] + palette[1][c]) / 3;
                palette[3][c] = (palette[0][c] + 2 * palette[1][c]) / 3;
            }
            std::uint32_t indices = 0;
            for (int i = 0; i < 16 && c0 != c1; ++i) {
                const std::uint8_t* p = &rgb[(std::size_t(by + i / 4) * texture_side + bx + i % 4) * 3];
                int best = 0, best_distance = 1 << 30;
                for (int k = 0; k < 4; ++k) {
                    int distance = 0;
                    for (int c = 0; c < 3; ++c) distance += (p[c] - palette[k][c]) * (p[c] - palette[k][c]);
                    if (distance < best_distance) best = k, best_distance = distance;
                }
                indices |= std::uint32_t(best) << (2 * i);
            }
            put16le(out, c0);
            put16le(out, c1);
            put32le(out, indices);
        }
    }
    return out;
}

// A Windows DIB of 24 or 32 bits, bottom-up, rows padded to four bytes;
// `height_factor` 2 for an icon entry, whose header counts the AND mask too.
void put_dib(Bytes& out, const Bytes& pixels, int width, int height, int channels, int height_factor) {
    const std::size_t row = (std::size_t(width) * channels + 3) / 4 * 4;
    put32le(out, 40);  // BITMAPINFOHEADER
    put32le(out, width);
    put32le(out, std::uint32_t(height * height_factor));
    put16le(out, 1);              // planes
    put16le(out, channels * 8);   // bits per pixel
    put32le(out, 0);              // no compression
    put32le(out, std::uint32_t(row * height));
    put32le(out, 2835);           // 72 dpi
    put32le(out, 2835);
    put32le(out, 0);              // colours used
    put32le(out, 0);              // colours important
    for (int y = height - 1; y >= 0; --y) {
        std::size_t start = out.size();
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* p = &pixels[(std::size_t(y) * width + x) * channels];
            out.insert(out.end(), {p[2], p[1], p[0]});
            if (channels == 4) out.push_back(p[3]);
        }
        out.resize(start + row, 0);
    }
}

Bytes encode_bmp() {
    const std::size_t row = (std::size_t(photo_width) * 3 + 3) / 4 * 4;
    Bytes out;
    put_text(out, "BM");
    put32le(out, std::uint32_t(14 + 40 + row * photo_height));  // file size
    put32le(out, 0);                                            // reserved
    put32le(out, 14 + 40);                                      // pixel offset
    put_dib(out, photo(photo_width, photo_height, 3), photo_width, photo_height, 3, 1);
    return out;
}

// The sizes a desktop icon usually carries, all 32-bit DIBs with an (empty)
// AND mask after the pixels, as icon editors write them; the loader takes the
// 256-pixel one.
Bytes encode_ico() {
    const int sides[] = {16, 32, 48, 256};
    std::vector<Bytes> entries;
    for (int side : sides) {
        Bytes entry;
        put_dib(entry, photo(side, side, 4), side, side, 4, 2);
        entry.resize(entry.size() + std::size_t((side + 31) / 32 * 4) * side, 0);  // AND mask
        entries.push_back(std::move(entry));
    }
    Bytes out;
    put16le(out, 0);  // reserved
    put16le(out, 1);  // icon
    put16le(out, static_cast<unsigned>(entries.size()));
    std::uint32_t offset = std::uint32_t(6 + 16 * entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out.push_back(static_cast<std::uint8_t>(sides[i] & 0xff));  // 0 means 256
        out.push_back(static_cast<std::uint8_t>(sides[i] & 0xff));
        out.push_back(0);  // no palette
        out.push_back(0);  // reserved
        put16le(out, 1);   // planes
        put16le(out, 32);  // bits per pixel
        put32le(out, std::uint32_t(entries[i].size()));
        put32le(out, offset);
        offset += std::uint32_t(entries[i].size());
    }
    for (const Bytes& entry : entries) out.insert(out.end(), entry.begin(), entry.end());
    return out;
}

// New-style RLE scanlines (each component run-length coded on its own), as
// every current writer produces, of radiances up to about 4.
Bytes encode_hdr() {
    Bytes out;
    put_text(out, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(photo_height) + " +X " +
                      std::to_string(photo_width) + "\n");
    Bytes rgb = photo(photo_width, photo_height, 3);
    std::vector<std::uint8_t> line(std::size_t(photo_width) * 4);
    for (int y = 0; y < photo_height; ++y) {
        for (int x = 0; x < photo_width; ++x) {
            const std::uint8_t* p = &rgb[(std::size_t(y) * photo_width + x) * 3];
            float value[3];
            for (int c = 0; c < 3; ++c) value[c] = p[c] / 255.0f * (1.0f + 3.0f * x / photo_width);
            float largest = std::max({value[0], value[1], value[2]});
            std::uint8_t rgbe[4] = {0, 0, 0, 0};
            if (largest > 1e-32f) {
                int exponent = 0;
                float scale = std::frexp(largest, &exponent) * 256.0f / largest;
                for (int c = 0; c < 3; ++c) rgbe[c] = static_cast<std::uint8_t>(value[c] * scale);
                rgbe[3] = static_cast<std::uint8_t>(exponent + 128);
            }
            for (int c = 0; c < 4; ++c) line[std::size_t(c) * photo_width + x] = rgbe[c];
        }
        out.insert(out.end(), {2, 2, std::uint8_t(photo_width >> 8), std::uint8_t(photo_width & 0xff)});
        for (int c = 0; c < 4; ++c) {
            const std::uint8_t* component = &line[std::size_t(c) * photo_width];
            int x = 0;
            while (x < photo_width) {
                int run = 1;
                while (x + run < photo_width && run < 127 && component[x + run] == component[x]) ++run;
                if (run >= 3) {
                    out.push_back(static_cast<std::uint8_t>(128 + run));
                    out.push_back(component[x]);
                    x += run;
                    continue;
                }
                int literal = 1;
                while (x + literal < photo_width && literal < 128 &&
                       !(x + literal + 2 < photo_width && component[x + literal] == component[x + literal + 1] &&
                         component[x + literal] == component[x + literal + 2])) {
                    ++literal;
                }
                out.push_back(static_cast<std::uint8_t>(literal));
                out.insert(out.end(), component + x, component + x + literal);
                x += literal;
            }
        }
    }
    return out;
}

Bytes encode_farbfeld() {
    Bytes out;
    put_text(out, "farbfeld");
    put32be(out, photo_width);
    put32be(out, photo_height);
    Bytes rgba = photo(photo_width, photo_height, 4);
    for (std::uint8_t sample : rgba) put16be(out, sample * 257u);
    return out;
}

struct Subject {
    const char* name;
    const char* extension;
    Bytes (*encode)();
    // The picture load_image must return, so that a file it misreads cannot
    // pass for a fast one.
    std::size_t width, height;
};

const Subject subjects[] = {
    {"pnm", "ppm", encode_pnm, photo_width, photo_height},
    {"tga", "tga", encode_tga, photo_width, photo_height},
    {"dds", "dds", encode_dds, texture_side, texture_side},
    {"bmp", "bmp", encode_bmp, photo_width, photo_height},
    {"ico", "ico", encode_ico, 256, 256},
    {"hdr", "hdr", encode_hdr, photo_width, photo_height},
    {"farbfeld", "ff", encode_farbfeld, photo_width, photo_height},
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
                    ("trovix-formats-bench-" + std::to_string(::getpid()) + "." + subject.extension);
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
