// trovix-decode [--premultiplied] [--no-hash] [--dump DIR] FILE...
//
// Loads each file exactly as the program does and prints one tab-separated
// line per file: "FILE ok WIDTH HEIGHT SHA256" (the digest of the straight
// RGBA bytes, or with --premultiplied of the bytes the picture stores), or
// "FILE error KIND MESSAGE", the message being the load error's own text
// with any tab or line break as a blank, so that the first three columns
// mean what they always did. --dump DIR writes DIR/<file name>.rgba (straight RGBA).
// --no-hash leaves the digest out, so that timing the tool times the decode.
// The exit status is 0 when every file was processed, whatever the results.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "picture/convert.h"
#include "picture/loading.h"
#include "path/path.h"

namespace {

// SHA-256 (FIPS 180-4), enough for digests of decoded pictures.
class Sha256 {
public:
    void update(std::span<const std::uint8_t> data) {
        length_ += data.size();
        std::size_t at = 0;
        while (at < data.size()) {
            if (block_size_ == 0 && data.size() - at >= 64) {
                compress(data.data() + at);  // whole blocks straight from the input
                at += 64;
                continue;
            }
            std::size_t take = std::min<std::size_t>(64 - block_size_, data.size() - at);
            std::memcpy(block_ + block_size_, data.data() + at, take);
            block_size_ += take;
            at += take;
            if (block_size_ == 64) {
                compress(block_);
                block_size_ = 0;
            }
        }
    }

    std::string hex_digest() {
        std::uint64_t bits = length_ * 8;
        std::uint8_t padding[72] = {0x80};
        std::size_t zeros = (block_size_ < 56 ? 56 : 120) - block_size_;
        update({padding, zeros});
        std::uint8_t length[8];
        for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
        update(length);
        std::string hex;
        for (std::uint32_t word : state_) {
            char text[9];
            std::snprintf(text, sizeof text, "%08x", word);
            hex += text;
        }
        return hex;
    }

private:
    static std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    void compress(const std::uint8_t* block) {
        static constexpr std::uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
        };
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
                   std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
        }
        for (int i = 16; i < 64; ++i) {
            std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::array<std::uint32_t, 8> v = state_;
        for (int i = 0; i < 64; ++i) {
            std::uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
            std::uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
            std::uint32_t t1 = v[7] + s1 + ch + k[i] + w[i];
            std::uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
            std::uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            std::uint32_t t2 = s0 + maj;
            v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
        }
        for (int i = 0; i < 8; ++i) state_[i] += v[i];
    }

    std::array<std::uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::uint8_t block_[64] = {};
    std::size_t block_size_ = 0;
    std::uint64_t length_ = 0;
};

bool write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    bool premultiplied = false;
    bool hash = true;
    std::string dump_folder;
    std::vector<std::string_view> files;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--premultiplied") {
            premultiplied = true;
        } else if (arg == "--no-hash") {
            hash = false;
        } else if (arg == "--dump" && i + 1 < argc) {
            dump_folder = argv[++i];
        } else if (arg == "--") {
            for (++i; i < argc; ++i) files.push_back(argv[i]);
        } else if (arg.starts_with("--")) {
            std::fprintf(stderr, "usage: trovix-decode [--premultiplied] [--no-hash] [--dump DIR] FILE...\n");
            return 2;
        } else {
            files.push_back(arg);
        }
    }

    int status = 0;
    for (std::string_view file : files) {
        std::string name(file);
        auto image = trovix::load_straight_rgba(file);
        if (!image) {
            std::string message = image.error().message;
            std::replace_if(message.begin(), message.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; },
                            ' ');
            std::printf("%s\terror\t%s\t%s\n", name.c_str(), std::string(trovix::kind_name(image.error().kind)).c_str(),
                        message.c_str());
            continue;
        }
        if (!dump_folder.empty()) {
            auto final = trovix::final_name(file);
            std::string target = trovix::join_path(dump_folder, std::string(final.value_or("image")) + ".rgba");
            if (!write_file(target, image->samples.bytes())) {
                std::fprintf(stderr, "trovix-decode: cannot write %s\n", target.c_str());
                status = 1;
            }
        }
        // The same step as load_image's last one, so the digest is of the picture's bytes.
        if (premultiplied) trovix::premultiply(image->samples.bytes());
        std::printf("%s\tok\t%zu\t%zu", name.c_str(), image->width, image->height);
        if (hash) {
            Sha256 digest;
            digest.update(image->samples.bytes());
            std::printf("\t%s", digest.hex_digest().c_str());
        }
        std::printf("\n");
    }
    return status;
}
