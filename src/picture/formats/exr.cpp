#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/openexr.h>

#include "picture/formats/byte_reader.h"
#include "picture/formats/formats.h"

namespace trovix {

// How this decoder's messages begin.
constexpr FormatName exr_format{"EXR"};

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

// What the header says, read with the C library, which parses the header
// alone and reads no block before the budget is tested.
struct HeaderFacts {
    std::int64_t min_x = 0, min_y = 0;
    std::uint64_t width = 0, height = 0;
    bool has_rgb = false;   // any of R, G, B at full resolution
    bool has_alpha = false;
    bool has_luminance = false;  // Y (with or without chroma), read as RGB through the RGBA reader
    bool subsampled_rgb = false;
    // The uncompressed size of one block (a group of scan lines or a tile) in
    // all the file's channels: the library sizes its working buffers from it.
    std::uint64_t block_bytes = 0;
    // What the C++ reader of luminance files must see the same way, or it
    // would read another picture.
    int compression = 0;
    std::uint64_t pixel_bytes = 0;  // all channels
    std::uint32_t tile_width = 0, tile_height = 0;  // 0 for scan lines
    std::int32_t lines_per_block = 0;  // for scan lines
    bool subsampled_alpha = false;
};

struct SizedSource {
    Source& source;
    std::uint64_t size;
};

// Called from every thread that decodes blocks: read_at keeps no position.
std::int64_t read_source(exr_const_context_t, void* userdata, void* buffer, std::uint64_t size, std::uint64_t offset,
                         exr_stream_error_func_ptr_t) {
    auto* file = static_cast<SizedSource*>(userdata);
    auto count = file->source.read_at(offset, {static_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(size)});
    if (!count) return -1;
    return static_cast<std::int64_t>(*count);
}

std::int64_t source_size(exr_const_context_t, void* userdata) {
    return static_cast<std::int64_t>(static_cast<SizedSource*>(userdata)->size);
}

void quiet_errors(exr_const_context_t, exr_result_t, const char*) {}

// The C library's reading context over the file, closed when it goes.
class Context {
public:
    explicit Context(SizedSource& file) {
        exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
        init.error_handler_fn = quiet_errors;
        init.user_data = &file;
        init.read_fn = read_source;
        init.size_fn = source_size;
        init.flags = EXR_CONTEXT_FLAG_SILENT_HEADER_PARSE;
        opened_ = exr_start_read(&context_, "source", &init) == EXR_ERR_SUCCESS;
    }
    ~Context() { exr_finish(&context_); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    bool opened() const { return opened_; }
    exr_const_context_t get() const { return context_; }

private:
    exr_context_t context_ = nullptr;
    bool opened_ = false;
};

Result<HeaderFacts> read_header(exr_const_context_t context) {
    exr_storage_t storage;
    if (exr_get_storage(context, 0, &storage) != EXR_ERR_SUCCESS) return exr_format.damaged("bad header");
    if (storage != EXR_STORAGE_SCANLINE && storage != EXR_STORAGE_TILED) {
        return exr_format.unsupported("deep images are not shown");
    }
    exr_attr_box2i_t window;
    const exr_attr_chlist_t* channels = nullptr;
    if (exr_get_data_window(context, 0, &window) != EXR_ERR_SUCCESS ||
        exr_get_channels(context, 0, &channels) != EXR_ERR_SUCCESS || channels == nullptr) {
        return exr_format.damaged("bad header");
    }
    HeaderFacts facts;
    facts.min_x = window.min.x;
    facts.min_y = window.min.y;
    if (window.max.x < window.min.x || window.max.y < window.min.y) {
        return exr_format.damaged("empty data window");
    }
    facts.width = static_cast<std::uint64_t>(std::int64_t{window.max.x} - window.min.x + 1);
    facts.height = static_cast<std::uint64_t>(std::int64_t{window.max.y} - window.min.y + 1);
    std::uint64_t& pixel_bytes = facts.pixel_bytes;  // all channels, as if none were subsampled
    for (int i = 0; i < channels->num_channels; ++i) {
        const exr_attr_chlist_entry_t& entry = channels->entries[i];
        pixel_bytes += entry.pixel_type == EXR_PIXEL_HALF ? 2 : 4;
        std::string_view name(entry.name.str, static_cast<std::size_t>(entry.name.length));
        const bool full = entry.x_sampling == 1 && entry.y_sampling == 1;
        if (name == "R" || name == "G" || name == "B") {
            facts.has_rgb = true;
            if (!full) facts.subsampled_rgb = true;
        } else if (name == "A") {
            facts.has_alpha = true;
            if (!full) facts.subsampled_alpha = true;
        } else if (name == "Y") {
            facts.has_luminance = true;
        }
    }
    exr_compression_t compression;
    if (exr_get_compression(context, 0, &compression) != EXR_ERR_SUCCESS) {
        return exr_format.damaged("bad header");
    }
    facts.compression = static_cast<int>(compression);
    std::uint64_t block_area = 0;
    if (storage == EXR_STORAGE_TILED) {
        std::uint32_t tile_width = 0, tile_height = 0;
        if (exr_get_tile_descriptor(context, 0, &tile_width, &tile_height, nullptr, nullptr) != EXR_ERR_SUCCESS) {
            return exr_format.damaged("bad header");
        }
        block_area = std::uint64_t{tile_width} * tile_height;
        facts.tile_width = tile_width;
        facts.tile_height = tile_height;
    } else {
        std::int32_t lines = 0;
        if (exr_get_scanlines_per_chunk(context, 0, &lines) != EXR_ERR_SUCCESS || lines <= 0) {
            return exr_format.damaged("bad header");
        }
        block_area = facts.width * static_cast<std::uint64_t>(lines);
        facts.lines_per_block = lines;
    }
    // Many channels on a wide block could overflow: saturate.
    facts.block_bytes = pixel_bytes != 0 && block_area > UINT64_MAX / pixel_bytes ? UINT64_MAX : block_area * pixel_bytes;
    return facts;
}

// Where the decoded blocks go: R, G, B (and A) as float, whatever type the
// file stores them in, the library converting them on the way; channels the
// file lacks stay 0.
struct Output {
    std::uint8_t* samples;
    std::size_t pixel_bytes;
};

// Where a channel goes in a pixel: R, G, B, A, or past them when not shown.
std::size_t slot(std::string_view name) {
    return name == "R" ? 0 : name == "G" ? 1 : name == "B" ? 2 : name == "A" ? 3 : 4;
}

// `count` samples of one plane from sample `first` on, as float every
// `stride` floats, converted as the C++ reader converts them.
void to_float(const std::uint8_t* plane, int type, std::size_t first, std::size_t count, float* out,
              std::size_t stride) {
    for (std::size_t i = 0; i < count; ++i, out += stride) {
        if (type == EXR_PIXEL_HALF) {
            std::uint16_t bits;
            std::memcpy(&bits, plane + (first + i) * 2, 2);
            half value;
            value.setBits(bits);
            *out = value;
        } else if (type == EXR_PIXEL_UINT) {
            std::uint32_t value;
            std::memcpy(&value, plane + (first + i) * 4, 4);
            *out = static_cast<float>(value);
        } else {
            std::memcpy(out, plane + (first + i) * 4, 4);
        }
    }
}

// The blocks [first, end) of the first part, in the order they are listed,
// each through the library's reading, decompression and unpacking into the
// picture. Several of these run at once on one context, each with its own
// buffers for one block.
exr_result_t decode_blocks(exr_const_context_t context, const HeaderFacts& facts, const Output& out, std::int64_t first,
                           std::int64_t end) {
    exr_decode_pipeline_t decoder = EXR_DECODE_PIPELINE_INITIALIZER;
    struct Destroy {
        exr_const_context_t context;
        exr_decode_pipeline_t* decoder;
        ~Destroy() { exr_decoding_destroy(context, decoder); }
    } destroy{context, &decoder};
    const std::uint64_t tiles_across =
        facts.tile_width == 0 ? 1 : (facts.width + facts.tile_width - 1) / facts.tile_width;
    const std::size_t row_bytes = out.pixel_bytes * facts.width;
    std::vector<std::uint8_t> staging;
    for (std::int64_t block = first; block < end; ++block) {
        exr_chunk_info_t chunk;
        std::uint64_t x = 0, y = 0;  // of the block's first pixel in the picture
        exr_result_t read;
        if (facts.tile_width == 0) {
            y = static_cast<std::uint64_t>(block) * static_cast<std::uint64_t>(facts.lines_per_block);
            read = exr_read_scanline_chunk_info(context, 0, static_cast<int>(facts.min_y + static_cast<std::int64_t>(y)),
                                                &chunk);
        } else {
            const auto column = static_cast<std::uint64_t>(block) % tiles_across;
            const auto row = static_cast<std::uint64_t>(block) / tiles_across;
            x = column * facts.tile_width, y = row * facts.tile_height;
            read = exr_read_tile_chunk_info(context, 0, static_cast<int>(column), static_cast<int>(row), 0, 0, &chunk);
        }
        if (read != EXR_ERR_SUCCESS) return read;
        if (chunk.width < 0 || chunk.height < 0 || x + static_cast<std::uint64_t>(chunk.width) > facts.width ||
            y + static_cast<std::uint64_t>(chunk.height) > facts.height) {
            return EXR_ERR_CORRUPT_CHUNK;
        }
        const exr_result_t ready = block == first ? exr_decoding_initialize(context, 0, &chunk, &decoder)
                                                  : exr_decoding_update(context, 0, &chunk, &decoder);
        if (ready != EXR_ERR_SUCCESS) return ready;
        // Each channel shown is unpacked as the file stores it, one plane
        // after another, and only then turned into float in its place:
        // this library's own unpacking into interleaved samples mixes up
        // the channels of some files (alpha, stored first, lands in red).
        const std::size_t block_pixels = static_cast<std::size_t>(chunk.width) * static_cast<std::size_t>(chunk.height);
        std::array<std::pair<std::uint8_t*, int>, 4> planes{};  // a channel's plane and its type, per output slot
        std::size_t planes_bytes = 0;
        for (int i = 0; i < decoder.channel_count; ++i) {
            if (slot(decoder.channels[i].channel_name) < out.pixel_bytes / sizeof(float)) {
                planes_bytes += block_pixels * static_cast<std::size_t>(decoder.channels[i].bytes_per_element);
            }
        }
        staging.resize(planes_bytes);
        std::uint8_t* plane = staging.data();
        for (int i = 0; i < decoder.channel_count; ++i) {
            exr_coding_channel_info_t& channel = decoder.channels[i];
            const std::size_t at = slot(channel.channel_name);
            if (at >= out.pixel_bytes / sizeof(float)) {
                channel.decode_to_ptr = nullptr;  // a channel not shown is not unpacked
                continue;
            }
            channel.decode_to_ptr = plane;
            channel.user_data_type = channel.data_type;
            channel.user_bytes_per_element = channel.bytes_per_element;
            channel.user_pixel_stride = channel.bytes_per_element;
            channel.user_line_stride = channel.bytes_per_element * chunk.width;
            planes[at] = {plane, channel.data_type};
            plane += block_pixels * static_cast<std::size_t>(channel.bytes_per_element);
        }
        if (const exr_result_t chosen = exr_decoding_choose_default_routines(context, 0, &decoder);
            chosen != EXR_ERR_SUCCESS) {
            return chosen;
        }
        if (const exr_result_t run = exr_decoding_run(context, 0, &decoder); run != EXR_ERR_SUCCESS) return run;
        std::uint8_t* corner = out.samples + y * row_bytes + x * out.pixel_bytes;
        const std::size_t channels = out.pixel_bytes / sizeof(float);
        for (std::size_t at = 0; at < channels; ++at) {
            for (std::size_t row = 0; row < static_cast<std::size_t>(chunk.height); ++row) {
                float* line = reinterpret_cast<float*>(corner + row * row_bytes) + at;
                if (planes[at].first == nullptr) {
                    for (std::size_t i = 0; i < static_cast<std::size_t>(chunk.width); ++i) line[i * channels] = 0.0f;
                    continue;
                }
                to_float(planes[at].first, planes[at].second, row * static_cast<std::size_t>(chunk.width),
                         static_cast<std::size_t>(chunk.width), line, channels);
            }
        }
    }
    return EXR_ERR_SUCCESS;
}

// Every block of the picture, split in `threads` runs of neighbouring blocks,
// all but the first on threads of their own, all joined before it returns.
exr_result_t decode_picture(exr_const_context_t context, const HeaderFacts& facts, const Output& out, int threads) {
    std::int64_t blocks = 0;
    if (facts.tile_width == 0) {
        blocks = static_cast<std::int64_t>((facts.height + static_cast<std::uint64_t>(facts.lines_per_block) - 1) /
                                           static_cast<std::uint64_t>(facts.lines_per_block));
    } else {
        blocks = static_cast<std::int64_t>(((facts.width + facts.tile_width - 1) / facts.tile_width) *
                                           ((facts.height + facts.tile_height - 1) / facts.tile_height));
    }
    const std::int64_t runs = std::clamp<std::int64_t>(threads, 1, blocks);
    if (runs <= 1) return decode_blocks(context, facts, out, 0, blocks);
    std::vector<exr_result_t> results(static_cast<std::size_t>(runs), EXR_ERR_SUCCESS);
    std::vector<std::thread> helpers;
    auto bounds = [&](std::int64_t run) { return blocks * run / runs; };
    try {
        for (std::int64_t run = 1; run < runs; ++run) {
            helpers.emplace_back([&, run] {
                results[static_cast<std::size_t>(run)] = decode_blocks(context, facts, out, bounds(run), bounds(run + 1));
            });
        }
    } catch (const std::system_error&) {
        // No thread to be had: the calling thread takes the runs left.
        const auto started = static_cast<std::int64_t>(helpers.size()) + 1;
        results.back() = decode_blocks(context, facts, out, bounds(started), blocks);
    }
    results[0] = decode_blocks(context, facts, out, 0, bounds(1));
    for (std::thread& helper : helpers) helper.join();
    for (const exr_result_t result : results) {
        if (result != EXR_ERR_SUCCESS) return result;
    }
    return EXR_ERR_SUCCESS;
}

// Luminance (and chroma) files: the RGBA reader turns them into RGB, one row
// of half-float pixels at a time.
void read_luminance(Imf::IStream& stream, const HeaderFacts& facts, std::uint8_t* samples, std::size_t pixel_bytes,
                    int threads) {
    Imf::RgbaInputFile file(stream, threads);
    const Imath::Box2i window = file.dataWindow();
    if (window.min.x != facts.min_x || window.min.y != facts.min_y ||
        static_cast<std::uint64_t>(std::int64_t{window.max.x} - window.min.x + 1) != facts.width ||
        static_cast<std::uint64_t>(std::int64_t{window.max.y} - window.min.y + 1) != facts.height) {
        throw std::runtime_error("EXR: headers disagree");
    }
    std::vector<Imf::Rgba> row(facts.width);
    const std::size_t channels = pixel_bytes / sizeof(float);
    for (std::uint64_t y = 0; y < facts.height; ++y) {
        const int line = static_cast<int>(facts.min_y + static_cast<std::int64_t>(y));
        // A row stride of 0 puts every line into the same row buffer.
        file.setFrameBuffer(row.data() - facts.min_x, 1, 0);
        file.readPixels(line, line);
        float* out = reinterpret_cast<float*>(samples + y * facts.width * pixel_bytes);
        for (std::size_t x = 0; x < facts.width; ++x) {
            float pixel[4] = {row[x].r, row[x].g, row[x].b, row[x].a};
            std::memcpy(out + x * channels, pixel, pixel_bytes);
        }
    }
}

// The size of each value the C++ reader reads at a fixed length, whatever
// the size the file gives.
std::optional<std::uint32_t> fixed_value_size(std::string_view type) {
    static constexpr std::pair<std::string_view, std::uint32_t> sizes[] = {
        {"box2i", 16},     {"box2f", 16}, {"chromaticities", 32}, {"compression", 1}, {"double", 8},
        {"envmap", 1},     {"float", 4},  {"int", 4},             {"keycode", 28},    {"lineOrder", 1},
        {"m33f", 36},      {"m33d", 72},  {"m44f", 64},           {"m44d", 128},      {"rational", 8},
        {"tiledesc", 9},   {"timecode", 8}, {"v2i", 8},           {"v2f", 8},         {"v2d", 16},
        {"v3i", 12},       {"v3f", 12},   {"v3d", 24},            {"deepImageState", 1},
    };
    for (const auto& [name, size] : sizes) {
        if (name == type) return size;
    }
    return std::nullopt;
}

// The C++ reader reads a NUL-terminated name of up to 255 characters.
std::optional<std::size_t> name_end(std::span<const std::uint8_t> bytes, std::size_t position) {
    const std::size_t end = position + std::min<std::size_t>(bytes.size() - position, 256);
    for (std::size_t i = position; i < end; ++i) {
        if (bytes[i] == 0) return i + 1;
    }
    return std::nullopt;
}

// Whether the C++ reader, reading a value of `type` from `value` on, stops
// exactly where the size given in the file says the value ends. Some of its
// readers go by the value's own contents instead of the size (channel lists
// run to an empty name, previews and string vectors carry their own lengths),
// so a lying size would make it read the rest of the header out of step, and
// then allocate whatever a misread size claims.
bool value_as_sized(std::string_view type, std::span<const std::uint8_t> value) {
    if (auto fixed = fixed_value_size(type)) return value.size() == *fixed;
    if (type == "chlist") {
        std::size_t position = 0;
        for (;;) {
            auto end = name_end(value, position);
            if (!end) return false;
            if (*end == position + 1) return *end == value.size();  // the empty name ends the list
            if (value.size() - *end < 16) return false;  // type, linearity, padding, two samplings
            if (le32(value.data() + *end) > 2) return false;  // not UINT, HALF or FLOAT
            position = *end + 16;
        }
    }
    if (type == "preview") {
        if (value.size() < 8) return false;
        const std::uint64_t pixels = std::uint64_t{le32(value.data())} * le32(value.data() + 4);
        return pixels <= (value.size() - 8) / 4 && 8 + pixels * 4 == value.size();
    }
    if (type == "stringvector") {
        std::size_t position = 0;
        while (position < value.size()) {
            if (value.size() - position < 4) return false;
            const std::uint32_t length = le32(value.data() + position);
            position += 4;
            if (length > value.size() - position) return false;  // also a negative length
            position += length;
        }
        return true;
    }
    return true;  // read by the size given: strings, float vectors, unknown types
}

// How the C++ reader sees the first header's essentials.
struct ReaderView {
    std::optional<std::array<std::int32_t, 4>> data_window;  // min x, min y, max x, max y
    std::optional<int> compression;
    std::uint64_t pixel_bytes = 0;
    std::uint32_t tile_width = 0, tile_height = 0;
};

void note_attribute(ReaderView& view, std::string_view name, std::string_view type, std::span<const std::uint8_t> value) {
    if (name == "dataWindow" && type == "box2i") {
        std::array<std::int32_t, 4> box;
        for (std::size_t i = 0; i < 4; ++i) box[i] = static_cast<std::int32_t>(le32(value.data() + 4 * i));
        view.data_window = box;
    } else if (name == "compression" && type == "compression") {
        view.compression = value[0];
    } else if (name == "tiles" && type == "tiledesc") {
        view.tile_width = le32(value.data());
        view.tile_height = le32(value.data() + 4);
    } else if (name == "channels" && type == "chlist") {
        view.pixel_bytes = 0;
        for (std::size_t position = 0; value[position] != 0;) {
            const std::size_t end = *name_end(value, position);  // checked by value_as_sized
            view.pixel_bytes += le32(value.data() + end) == 1 ? 2 : 4;
            position = end + 16;
        }
    }
}

// Walks the attributes as the C++ reader reads them: every value lies within
// the file and is read exactly as far as its size says. That reader allocates
// an attribute of a type it does not know at the size the file claims before
// reading it, so a few bytes read out of step could make it take gigabytes;
// the C library does not look at such values at all.
// The header's bytes, read from the file a window at a time as the walk
// below asks for them: a header needs one read, and a value the walk need
// not look into is never read at all.
class HeaderBytes {
public:
    HeaderBytes(Source& source, std::uint64_t size) : source_(source), size_(size) {}
    std::uint64_t size() const { return size_; }
    // Bytes [position, position + count), fewer where the file ends.
    Result<std::span<const std::uint8_t>> at(std::uint64_t position, std::size_t count) {
        if (position < start_ || position + count > start_ + window_.size()) {
            window_.resize(std::max<std::size_t>(count, 64 * 1024));
            auto got = source_.read_at(position, window_);
            if (!got) return tl::unexpected(got.error());
            window_.resize(*got);
            start_ = position;
        }
        const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(position - start_, window_.size()));
        return std::span<const std::uint8_t>(window_).subspan(first, std::min(count, window_.size() - first));
    }

private:
    Source& source_;
    std::uint64_t size_;
    std::vector<std::uint8_t> window_;
    std::uint64_t start_ = 0;
};

// Whether the walk must read a value of `type` to check it or to note it.
bool read_by_contents(std::string_view type) {
    return fixed_value_size(type) || type == "chlist" || type == "preview" || type == "stringvector";
}

// Gives what the C++ reader will take the first header to say; a decoding
// failure for a file it would read out of step.
Result<ReaderView> reader_view(HeaderBytes& bytes, std::uint64_t budget) {
    auto out_of_step = [] { return exr_format.damaged("attribute runs past the end of the file"); };
    auto start = bytes.at(0, 8);
    if (!start) return tl::unexpected(start.error());
    if (start->size() < 8) return out_of_step();
    const bool multipart = ((*start)[5] & 0x10) != 0;  // bit 12 of the version field
    std::uint64_t position = 8;
    ReaderView view;
    bool first_header = true;
    // The C++ reader holds every attribute's value; together they are held
    // to the budget like the picture.
    std::uint64_t values = 0;
    // A name or type string, NUL-terminated; empty at the end of a header.
    std::string name_text, type_text;
    auto text = [&](std::string& out) -> Result<bool> {
        auto near = bytes.at(position, 256);
        if (!near) return tl::unexpected(near.error());
        auto end = name_end(*near, 0);
        if (!end) return false;
        out.assign(reinterpret_cast<const char*>(near->data()), *end - 1);
        position += *end;
        return true;
    };
    for (;;) {
        auto named = text(name_text);
        if (!named) return tl::unexpected(named.error());
        if (!*named) return out_of_step();
        if (name_text.empty()) {
            // The end of one header; a multi-part file ends its list of
            // headers with an empty one.
            if (!multipart) return view;
            auto next = bytes.at(position, 1);
            if (!next) return tl::unexpected(next.error());
            if (next->empty()) return out_of_step();
            if ((*next)[0] == 0) return view;
            first_header = false;
            continue;
        }
        auto typed = text(type_text);
        if (!typed) return tl::unexpected(typed.error());
        if (!*typed || type_text.empty()) return out_of_step();
        auto size_bytes = bytes.at(position, 4);
        if (!size_bytes) return tl::unexpected(size_bytes.error());
        if (size_bytes->size() < 4) return out_of_step();
        const std::uint32_t size = le32(size_bytes->data());
        position += 4;
        if (position > bytes.size() || size > bytes.size() - position) return out_of_step();
        values += size;
        if (values > budget) {
            return exr_format.error(LoadErrorKind::memory_limit, "header beyond the memory budget");
        }
        if (read_by_contents(type_text)) {
            auto value = bytes.at(position, size);
            if (!value) return tl::unexpected(value.error());
            if (value->size() != size || !value_as_sized(type_text, *value)) return out_of_step();
            if (first_header) note_attribute(view, name_text, type_text, *value);
        }
        position += size;
    }
}

// Both libraries must read the same picture from the header: the checks
// above are made on what the C library read, the pixels come from the C++ one.
bool views_agree(const ReaderView& view, const HeaderFacts& facts) {
    if (!view.data_window || !view.compression) return false;
    const auto& box = *view.data_window;
    return box[0] == facts.min_x && box[1] == facts.min_y &&
           static_cast<std::uint64_t>(std::int64_t{box[2]} - box[0] + 1) == facts.width &&
           static_cast<std::uint64_t>(std::int64_t{box[3]} - box[1] + 1) == facts.height &&
           *view.compression == facts.compression && view.pixel_bytes == facts.pixel_bytes &&
           view.tile_width == facts.tile_width && view.tile_height == facts.tile_height;
}

// How many threads decode this file's blocks: as many as the C++ library's
// pool has, which the program sets up once and tests may set to any number.
// The C++ reader keeps twice as many blocks in hand as it has threads; the
// C library's runs hold one block each with its compressed, decoded and
// unpacked bytes. A file whose blocks would then pass the budget is decoded
// on the calling thread, one block at a time.
int worker_threads(const HeaderFacts& facts, std::uint64_t budget) {
    // The pool's threads start once and sleep between decodes; every decode
    // waits for its blocks before it returns. For luminance files the calling
    // thread does all the reading from the file, so the stream needs no lock
    // of its own.
    static const int pool = [] {
        const unsigned cores = std::thread::hardware_concurrency();
        if (Imf::globalThreadCount() == 0 && cores > 1) Imf::setGlobalThreadCount(static_cast<int>(cores));
        return 0;
    }();
    (void)pool;
    const int threads = Imf::globalThreadCount();
    const std::uint64_t blocks_in_hand = 2 * static_cast<std::uint64_t>(threads);
    if (threads <= 0 || facts.block_bytes > budget / 2 / blocks_in_hand) return 0;
    return threads;
}

}  // namespace

Result<DecodedImage> decode_exr(Source& source, std::uint64_t budget) {
    // The library checks offsets against the file's size, and the header
    // walk below needs it to refuse values that run past the end unread.
    const auto size = source.known_size();
    if (!size) return exr_format.unsupported("only regular files are read");
    SizedSource file{source, *size};
    Context context(file);
    if (!context.opened()) return exr_format.damaged("bad header");
    auto facts = read_header(context.get());
    if (!facts) return tl::unexpected(facts.error());
    // Luminance files go through the C++ RGBA reader, whose filter
    // rebuilds subsampled chroma and whose weights turn it into RGB; a second
    // copy of those here would be a second decoder. That reader reads the
    // header again on its own, so it is walked first as it would walk it.
    const bool luminance = !facts->has_rgb && facts->has_luminance;
    if (luminance) {
        HeaderBytes header(source, *size);
        auto view = reader_view(header, budget);
        if (!view) return tl::unexpected(view.error());
        if (!views_agree(*view, *facts)) return exr_format.damaged("header read two ways");
    }
    if (facts->subsampled_rgb) return exr_format.unsupported("subsampled colour channels");
    if (!facts->has_rgb && !facts->has_luminance) return exr_format.unsupported("no colour channels");

    const SampleLayout layout = facts->has_alpha ? SampleLayout::rgba32f : SampleLayout::rgb32f;
    if (auto within = exr_format.check_budget(facts->width, facts->height, layout, budget); !within) {
        return tl::unexpected(within.error());
    }
    // The library's buffers for one block come to about twice its size; a
    // short picture of a few wide lines in 32-line blocks, or one with many
    // channels it does not show, would otherwise cost far more than the
    // picture itself.
    if (facts->block_bytes > budget / 2) {
        return exr_format.error(LoadErrorKind::memory_limit, "the file's blocks exceed the memory budget");
    }
    // Alpha is unpacked one sample a pixel; a file that stores fewer is not
    // read as a picture with alpha.
    if (!luminance && facts->subsampled_alpha) return exr_format.damaged("damaged file");
    const std::size_t pixel_bytes = bytes_per_pixel(layout);
    auto samples = PixelBuffer::allocate(facts->width * facts->height * pixel_bytes);
    if (!samples) return tl::unexpected(samples.error());
    const int threads = worker_threads(*facts, budget);

    if (!luminance) {
        const exr_result_t decoded = decode_picture(context.get(), *facts, {samples->data(), pixel_bytes}, threads);
        if (decoded == EXR_ERR_OUT_OF_MEMORY) return exr_format.error(LoadErrorKind::memory_limit, "out of memory");
        if (decoded != EXR_ERR_SUCCESS) return exr_format.damaged("damaged file");
        return DecodedImage{facts->width, facts->height, layout, std::move(*samples)};
    }
    // The C++ library reports every problem, a damaged file included, by throwing.
    try {
        SourceStream stream(source, *size);
        read_luminance(stream, *facts, samples->data(), pixel_bytes, threads);
    } catch (const std::bad_alloc&) {
        return exr_format.error(LoadErrorKind::memory_limit, "out of memory");
    } catch (...) {
        return exr_format.damaged("damaged file");
    }
    return DecodedImage{facts->width, facts->height, layout, std::move(*samples)};
}

}  // namespace trovix
