#pragma once
// Files of the formats this program decodes itself, written as the usual
// tools write them, with photo-like content, at any size: shared by the
// load_image-against-reading benchmark and the peak-memory one.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace trovix::bench::own {

using Bytes = std::vector<std::uint8_t>;

// Smooth gradients with a little noise, like a photograph: neither flat runs
// that RLE would swallow whole nor pure noise. Three channels, or four with an
// alpha that falls off towards the corners (as an icon's does).
inline Bytes photo(int width, int height, int channels) {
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

inline void put16le(Bytes& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}
inline void put32le(Bytes& out, std::uint32_t value) {
    put16le(out, value & 0xffff);
    put16le(out, value >> 16);
}
inline void put16be(Bytes& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
inline void put32be(Bytes& out, std::uint32_t value) {
    put16be(out, value >> 16);
    put16be(out, value & 0xffff);
}
inline void put_text(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// Binary 8-bit PPM.
inline Bytes encode_pnm(int width, int height) {
    Bytes out;
    put_text(out, "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n");
    Bytes rgb = photo(width, height, 3);
    out.insert(out.end(), rgb.begin(), rgb.end());
    return out;
}

// True-colour, 24 bits, bottom-left origin; run-length coded with packets
// kept within a row (what image editors write by default) or not.
inline Bytes encode_tga(int width, int height, bool rle = true) {
    Bytes out{0, 0, static_cast<std::uint8_t>(rle ? 10 : 2), 0, 0, 0, 0, 0};  // no id, no colour map, true-colour
    put16le(out, 0);                     // x origin
    put16le(out, 0);                     // y origin
    put16le(out, width);
    put16le(out, height);
    out.push_back(24);
    out.push_back(0);  // bottom-left, no alpha bits
    Bytes rgb = photo(width, height, 3);
    auto pixel = [&](int x, int y) { return &rgb[(std::size_t(y) * width + x) * 3]; };
    auto same = [&](int x, int y) { return std::equal(pixel(x, y), pixel(x, y) + 3, pixel(x + 1, y)); };
    auto put_bgr = [&](const std::uint8_t* p) { out.insert(out.end(), {p[2], p[1], p[0]}); };
    for (int y = height - 1; y >= 0; --y) {
        if (!rle) {
            for (int x = 0; x < width; ++x) put_bgr(pixel(x, y));
            continue;
        }
        int x = 0;
        while (x < width) {
            int run = 1;
            while (x + run < width && run < 128 && same(x + run - 1, y)) ++run;
            if (run >= 2) {
                out.push_back(static_cast<std::uint8_t>(0x80 | (run - 1)));
                put_bgr(pixel(x, y));
                x += run;
                continue;
            }
            int raw = 1;
            while (x + raw < width && raw < 128 && !(x + raw + 1 < width && same(x + raw, y))) ++raw;
            out.push_back(static_cast<std::uint8_t>(raw - 1));
            for (int i = 0; i < raw; ++i) put_bgr(pixel(x + i, y));
            x += raw;
        }
    }
    return out;
}

inline unsigned to565(const std::uint8_t* p) { return (p[0] >> 3) << 11 | (p[1] >> 2) << 5 | p[2] >> 3; }

// DXT1 (BC1) in the four-colour mode, endpoints from each block's colour
// bounds; one surface, no mipmaps.
inline Bytes encode_dds(int side) {
    Bytes out;
    put_text(out, "DDS ");
    put32le(out, 124);                                    // header size
    put32le(out, 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000);     // caps, height, width, pixel format, linear size
    put32le(out, side);                           // height
    put32le(out, side);                           // width
    put32le(out, (side / 4) * (side / 4) * 8);  // top level size
    put32le(out, 0);                                      // depth
    put32le(out, 0);                                      // mipmap count
    for (int i = 0; i < 11; ++i) put32le(out, 0);         // reserved
    put32le(out, 32);                                     // pixel format size
    put32le(out, 0x4);                                    // four-character code
    put_text(out, "DXT1");
    for (int i = 0; i < 5; ++i) put32le(out, 0);          // bit count and masks
    put32le(out, 0x1000);                                 // texture
    for (int i = 0; i < 4; ++i) put32le(out, 0);          // caps 2-4, reserved

    Bytes rgb = photo(side, side, 3);
    for (int by = 0; by < side; by += 4) {
        for (int bx = 0; bx < side; bx += 4) {
            std::uint8_t low[3] = {255, 255, 255}, high[3] = {0, 0, 0};
            for (int i = 0; i < 16; ++i) {
                const std::uint8_t* p = &rgb[(std::size_t(by + i / 4) * side + bx + i % 4) * 3];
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
                const std::uint8_t* p = &rgb[(std::size_t(by + i / 4) * side + bx + i % 4) * 3];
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
inline void put_dib(Bytes& out, const Bytes& pixels, int width, int height, int channels, int height_factor) {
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

inline Bytes encode_bmp(int width, int height) {
    const std::size_t row = (std::size_t(width) * 3 + 3) / 4 * 4;
    Bytes out;
    put_text(out, "BM");
    put32le(out, std::uint32_t(14 + 40 + row * height));  // file size
    put32le(out, 0);                                            // reserved
    put32le(out, 14 + 40);                                      // pixel offset
    put_dib(out, photo(width, height, 3), width, height, 3, 1);
    return out;
}

// The sizes a desktop icon usually carries, all 32-bit DIBs with an (empty)
// AND mask after the pixels, as icon editors write them; the loader takes the
// 256-pixel one.
inline Bytes encode_ico(const std::vector<int>& sides = {16, 32, 48, 256}) {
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
inline Bytes encode_hdr(int width, int height) {
    Bytes out;
    put_text(out, "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " +
                      std::to_string(width) + "\n");
    Bytes rgb = photo(width, height, 3);
    std::vector<std::uint8_t> line(std::size_t(width) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* p = &rgb[(std::size_t(y) * width + x) * 3];
            float value[3];
            for (int c = 0; c < 3; ++c) value[c] = p[c] / 255.0f * (1.0f + 3.0f * x / width);
            float largest = std::max({value[0], value[1], value[2]});
            std::uint8_t rgbe[4] = {0, 0, 0, 0};
            if (largest > 1e-32f) {
                int exponent = 0;
                float scale = std::frexp(largest, &exponent) * 256.0f / largest;
                for (int c = 0; c < 3; ++c) rgbe[c] = static_cast<std::uint8_t>(value[c] * scale);
                rgbe[3] = static_cast<std::uint8_t>(exponent + 128);
            }
            for (int c = 0; c < 4; ++c) line[std::size_t(c) * width + x] = rgbe[c];
        }
        out.insert(out.end(), {2, 2, std::uint8_t(width >> 8), std::uint8_t(width & 0xff)});
        for (int c = 0; c < 4; ++c) {
            const std::uint8_t* component = &line[std::size_t(c) * width];
            int x = 0;
            while (x < width) {
                int run = 1;
                while (x + run < width && run < 127 && component[x + run] == component[x]) ++run;
                if (run >= 3) {
                    out.push_back(static_cast<std::uint8_t>(128 + run));
                    out.push_back(component[x]);
                    x += run;
                    continue;
                }
                int literal = 1;
                while (x + literal < width && literal < 128 &&
                       !(x + literal + 2 < width && component[x + literal] == component[x + literal + 1] &&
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

inline Bytes encode_farbfeld(int width, int height) {
    Bytes out;
    put_text(out, "farbfeld");
    put32be(out, width);
    put32be(out, height);
    Bytes rgba = photo(width, height, 4);
    for (std::uint8_t sample : rgba) put16be(out, sample * 257u);
    return out;
}

// QOI as the reference encoder writes it (runs, the colour index, small
// differences, full colours), of the photo with alpha.
inline Bytes encode_qoi(int width, int height) {
    Bytes out;
    put_text(out, "qoif");
    put32be(out, std::uint32_t(width));
    put32be(out, std::uint32_t(height));
    out.push_back(4);  // RGBA
    out.push_back(0);  // sRGB
    const Bytes rgba = photo(width, height, 4);
    std::array<std::array<std::uint8_t, 4>, 64> seen{};
    std::array<std::uint8_t, 4> previous{0, 0, 0, 255};
    int run = 0;
    const std::size_t pixels = std::size_t(width) * height;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::array<std::uint8_t, 4> p{rgba[i * 4], rgba[i * 4 + 1], rgba[i * 4 + 2], rgba[i * 4 + 3]};
        if (p == previous) {
            if (++run == 62 || i + 1 == pixels) {
                out.push_back(static_cast<std::uint8_t>(0xc0 | (run - 1)));
                run = 0;
            }
            continue;
        }
        if (run > 0) {
            out.push_back(static_cast<std::uint8_t>(0xc0 | (run - 1)));
            run = 0;
        }
        const int slot = (p[0] * 3 + p[1] * 5 + p[2] * 7 + p[3] * 11) % 64;
        if (seen[slot] == p) {
            out.push_back(static_cast<std::uint8_t>(slot));
        } else {
            seen[slot] = p;
            const int dr = std::int8_t(p[0] - previous[0]), dg = std::int8_t(p[1] - previous[1]),
                      db = std::int8_t(p[2] - previous[2]);
            const int dr_dg = dr - dg, db_dg = db - dg;
            if (p[3] != previous[3]) {
                out.insert(out.end(), {0xff, p[0], p[1], p[2], p[3]});
            } else if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
                out.push_back(static_cast<std::uint8_t>(0x40 | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2)));
            } else if (dg >= -32 && dg <= 31 && dr_dg >= -8 && dr_dg <= 7 && db_dg >= -8 && db_dg <= 7) {
                out.push_back(static_cast<std::uint8_t>(0x80 | (dg + 32)));
                out.push_back(static_cast<std::uint8_t>((dr_dg + 8) << 4 | (db_dg + 8)));
            } else {
                out.insert(out.end(), {0xfe, p[0], p[1], p[2]});
            }
        }
        previous = p;
    }
    out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0, 1});
    return out;
}

}  // namespace trovix::bench::own
