// The OpenEXR readers of the C++ library, for the files the C library cannot
// read right: luminance and chroma, which the RGBA reader turns into RGB, and
// DWAA/DWAB files and B44 files with 32-bit channels, whose R, G, B and A it
// reads as float. The C library lacks DWA decompression, and its B44, which
// stores FLOAT and UINT channels uncompressed, puts them in the wrong places.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfThreading.h>

#include "picture/formats/exr_reading.h"

namespace trovix::exr {
namespace {

// The C++ reader takes its bytes from an IStream; this one reads them from
// the file at the offsets it asks for, through a small buffer since the
// reader asks for a few bytes at a time while it reads headers and offset
// tables, and throws, as the library expects, when asked past the end.
class SourceStream : public Imf::IStream {
public:
    SourceStream(Source& source, std::uint64_t size) : Imf::IStream("source"), source_(source), size_(size) {}

    bool read(char c[], int n) override {
        if (n < 0) throw std::runtime_error("EXR: negative read");
        auto* out = reinterpret_cast<std::uint8_t*>(c);
        std::size_t wanted = static_cast<std::size_t>(n);
        while (wanted > 0) {
            if (position_ >= buffer_start_ && position_ < buffer_start_ + buffer_size_) {
                const std::size_t at = static_cast<std::size_t>(position_ - buffer_start_);
                const std::size_t count = std::min(wanted, buffer_size_ - at);
                std::memcpy(out, buffer_.data() + at, count);
                out += count, wanted -= count, position_ += count;
                continue;
            }
            // Pixel blocks larger than the buffer go straight to the reader's memory.
            const bool direct = wanted >= buffer_.size();
            auto got = direct ? source_.read_at(position_, {out, wanted}) : source_.read_at(position_, buffer_);
            if (!got || *got == 0 || (direct && *got != wanted)) throw std::runtime_error("EXR: read past the end");
            if (direct) {
                position_ += wanted;
                break;
            }
            buffer_start_ = position_;
            buffer_size_ = *got;
        }
        return position_ < size_;
    }
    std::uint64_t tellg() override { return position_; }
    void seekg(std::uint64_t position) override { position_ = position; }

private:
    Source& source_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(64 * 1024);
    std::uint64_t buffer_start_ = 0;
    std::size_t buffer_size_ = 0;
};


// The reader must see the data window the checks were made on.
void check_window(const Imath::Box2i& window, const HeaderFacts& facts) {
    if (window.min.x != facts.min_x || window.min.y != facts.min_y ||
        static_cast<std::uint64_t>(std::int64_t{window.max.x} - window.min.x + 1) != facts.width ||
        static_cast<std::uint64_t>(std::int64_t{window.max.y} - window.min.y + 1) != facts.height) {
        throw std::runtime_error("EXR: headers disagree");
    }
}

// Luminance (and chroma) files: the RGBA reader turns them into RGB, one row
// of half-float pixels at a time.
void read_rgba(Imf::IStream& stream, const HeaderFacts& facts, const Output& out, int threads) {
    Imf::RgbaInputFile file(stream, threads);
    check_window(file.dataWindow(), facts);
    std::vector<Imf::Rgba> row(facts.width);
    const std::size_t channels = out.pixel_bytes / sizeof(float);
    for (std::uint64_t y = 0; y < facts.height; ++y) {
        const int line = static_cast<int>(facts.min_y + static_cast<std::int64_t>(y));
        // A row stride of 0 puts every line into the same row buffer.
        file.setFrameBuffer(row.data() - facts.min_x, 1, 0);
        file.readPixels(line, line);
        float* samples = reinterpret_cast<float*>(out.samples + y * facts.width * out.pixel_bytes);
        for (std::size_t x = 0; x < facts.width; ++x) {
            const float pixel[4] = {row[x].r, row[x].g, row[x].b, row[x].a};
            std::memcpy(samples + x * channels, pixel, out.pixel_bytes);
        }
    }
}

// R, G, B (and A) straight into the picture as float, the library converting
// whatever type the file stores; a channel the file lacks is filled with 0.
void read_channels(Imf::IStream& stream, const HeaderFacts& facts, const Output& out, int threads) {
    Imf::InputFile file(stream, threads);
    const Imath::Box2i window = file.header().dataWindow();
    check_window(window, facts);
    Imf::FrameBuffer frame;
    const std::size_t channels = out.pixel_bytes / sizeof(float);
    for (std::size_t c = 0; c < channels; ++c) {
        frame.insert(std::string(1, "RGBA"[c]),
                     Imf::Slice::Make(Imf::FLOAT, out.samples + c * sizeof(float), window, out.pixel_bytes,
                                      out.pixel_bytes * facts.width, 1, 1, 0.0));
    }
    file.setFrameBuffer(frame);
    file.readPixels(window.min.y, window.max.y);
}

}  // namespace

void decode_with_cpp(Source& source, std::uint64_t size, CppReader reader, const HeaderFacts& facts,
                     const Output& out, int threads) {
    SourceStream stream(source, size);
    if (reader == CppReader::rgba) {
        read_rgba(stream, facts, out, threads);
    } else {
        read_channels(stream, facts, out, threads);
    }
}

// The C++ reader decodes only on the library's one process-wide pool; it is
// started here, at the first file, sized to the cores unless the program or a
// test has sized it already, and its threads sleep between files.
int library_pool_threads() {
    static const bool started = [] {
        const unsigned cores = std::thread::hardware_concurrency();
        if (Imf::globalThreadCount() == 0 && cores > 1) Imf::setGlobalThreadCount(static_cast<int>(cores));
        return true;
    }();
    (void)started;
    return Imf::globalThreadCount();
}

}  // namespace trovix::exr
