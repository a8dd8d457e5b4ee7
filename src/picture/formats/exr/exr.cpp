// OpenEXR: the first part's header read and bounded, then the file handed to
// one of two readers of the same library: its C library (exr_core.cpp) for
// R, G, B and A, its C++ library (exr_cpp.cpp) for what the C one cannot
// read right.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "picture/formats/exr/exr_reading.h"

namespace trovix {
namespace exr {
namespace {

// The library reads a block's header a few bytes at a time, each field on
// its own, and the block's data after it: each thread that decodes blocks
// reads small requests through a window of the file of its own, so that a
// block costs one read from the file, not a dozen. Larger requests go
// straight to the file.
constexpr std::size_t read_window = 16 * 1024;

struct ReadWindow {
    std::uint64_t decode = 0;  // which decode the bytes are of; 0 for none
    std::uint64_t start = 0;
    std::size_t size = 0;
    std::array<std::uint8_t, read_window> bytes;
};

// Called from every thread that decodes blocks: read_at keeps no position.
std::int64_t read_source(exr_const_context_t, void* userdata, void* buffer, std::uint64_t size, std::uint64_t offset,
                         exr_stream_error_func_ptr_t) {
    auto* file = static_cast<SizedSource*>(userdata);
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (size >= read_window / 4) {
        auto count = file->source.read_at(offset, {out, static_cast<std::size_t>(size)});
        if (!count) return -1;
        return static_cast<std::int64_t>(*count);
    }
    thread_local ReadWindow window;
    if (window.decode != file->decode || offset < window.start || offset - window.start + size > window.size) {
        window.decode = 0;
        auto count = file->source.read_at(offset, window.bytes);
        if (!count) return -1;
        window.decode = file->decode, window.start = offset, window.size = *count;
    }
    const std::size_t at = static_cast<std::size_t>(offset - window.start);
    const std::size_t count = std::min(static_cast<std::size_t>(size), window.size - at);
    std::memcpy(out, window.bytes.data() + at, count);
    return static_cast<std::int64_t>(count);
}

std::int64_t source_size(exr_const_context_t, void* userdata) {
    return static_cast<std::int64_t>(static_cast<SizedSource*>(userdata)->size);
}

void quiet_errors(exr_const_context_t, exr_result_t, const char*) {}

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
        if (entry.pixel_type != EXR_PIXEL_HALF) facts.has_32bit = true;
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
    std::int32_t chunks = 0;
    if (exr_get_chunk_count(context, 0, &chunks) != EXR_ERR_SUCCESS || chunks <= 0) {
        return exr_format.damaged("bad header");
    }
    facts.chunks = static_cast<std::uint64_t>(chunks);
    // Many channels on a wide block could overflow: saturate.
    facts.block_bytes = pixel_bytes != 0 && block_area > UINT64_MAX / pixel_bytes ? UINT64_MAX : block_area * pixel_bytes;
    return facts;
}

// The blocks that the readers go through, one by one, each with a cost of its
// own beside its pixels, and whose offsets they read and hold: real encoders
// write scan lines in blocks of 1 to 32 lines and tiles of 16 × 16 pixels and
// more (64 × 64 by default), their mipmaps adding a third; an average of 32
// pixels a block keeps that work within a small multiple of the picture's.
// The constant lets a picture one pixel wide and 16384 high be stored a line
// a block or a pixel a tile.
bool blocks_within_picture(std::uint64_t chunks, const HeaderFacts& facts) {
    return chunks <= facts.width * facts.height / 32 + 16384;
}

// The stored bytes of a pixel in all channels, which every reader
// decompresses whatever it shows: renderers and compositors write R, G, B
// and A beside their render layers (depth, normals, motion, each light's
// passes, object and material mattes), a multilayer render or a set of
// AOVs holding 20 to 60 channels, mostly half, a few in float; 256 bytes is
// 128 half channels or 64 float ones. Files of a thousand channels would
// cost hundreds of times the picture. The work grows with the channels'
// bytes; their memory is bounded by the picture below.
constexpr std::uint64_t max_pixel_bytes = 256;

// Every part's blocks: the C++ reader reads the offsets of all parts when it
// opens a multi-part file.
Result<std::uint64_t> chunks_of_every_part(exr_const_context_t context) {
    int parts = 0;
    if (exr_get_count(context, &parts) != EXR_ERR_SUCCESS) return exr_format.damaged("bad header");
    std::uint64_t total = 0;
    for (int part = 0; part < parts; ++part) {
        std::int32_t chunks = 0;
        if (exr_get_chunk_count(context, part, &chunks) != EXR_ERR_SUCCESS || chunks < 0) {
            return exr_format.damaged("bad header");
        }
        total += static_cast<std::uint64_t>(chunks);
    }
    return total;
}

// The library's buffers for one block in hand: its decompressed bytes in
// every channel, and about as much again for the compressed bytes and the
// decompressor's own planes (DWA's lossless channels, B44's blocks). A
// block is decompressed only as far as the picture goes: a picture of 100
// lines in DWAB's blocks of 256 holds 100 lines of them.
std::uint64_t block_in_hand(const HeaderFacts& facts) {
    const bool tiled = facts.tile_width != 0;
    const std::uint64_t across = tiled ? std::min<std::uint64_t>(facts.tile_width, facts.width) : facts.width;
    const std::uint64_t lines = std::min<std::uint64_t>(
        tiled ? facts.tile_height : static_cast<std::uint64_t>(facts.lines_per_block), facts.height);
    // Both sides are within 16384 pixels here, the pixel within 256 bytes.
    return 2 * across * lines * facts.pixel_bytes;
}

// The memory a decode may take beside its picture, whatever the file
// holds: twice the picture again, 64 MiB for the library's buffers of a
// small one, and one block in hand (about two of the file's largest
// blocks), which is the file's own unit: a reader must hold one to read
// the file at all, so a file whose block is large (DWAB's 256 lines of
// every channel) is read a block at a time rather than refused. The block
// counts against the allocation budget like decoded samples, tested before.
std::uint64_t working_memory(std::uint64_t picture_bytes, const HeaderFacts& facts, std::uint64_t budget) {
    return std::min((std::uint64_t{64} << 20) + 2 * picture_bytes, budget) + block_in_hand(facts);
}

// How many blocks a reader holds on `threads` threads: the C++ reader
// keeps twice as many blocks in hand as it has threads, and one on the
// calling thread alone; the C library's runs hold one block each.
std::uint64_t blocks_in_hand(bool cpp, int threads) {
    return cpp ? std::max<std::uint64_t>(1, 2 * static_cast<std::uint64_t>(threads))
               : std::max<std::uint64_t>(1, static_cast<std::uint64_t>(threads));
}

// How many threads decode this file's blocks: as many of the library's
// pool as keep the blocks in hand within the working memory, so that a file
// of many channels costs fewer threads, not more memory; 0 to decode on the
// calling thread, one block at a time. Chosen from the header alone, never
// from how a decode went. For the C++ reader the calling thread does all
// the reading from the file, so its stream needs no lock.
int worker_threads(const HeaderFacts& facts, bool cpp, std::uint64_t working) {
    for (int threads = library_pool_threads(); threads > 0; --threads) {
        const std::uint64_t blocks = blocks_in_hand(cpp, threads);
        if (block_in_hand(facts) <= working / blocks) return threads;
    }
    return 0;
}

// Which reader takes the file: the C library's, unless it cannot read it right.
std::optional<CppReader> cpp_reader_for(const HeaderFacts& facts) {
    if (!facts.has_rgb && facts.has_luminance) return CppReader::rgba;
    if (facts.compression == EXR_COMPRESSION_DWAA || facts.compression == EXR_COMPRESSION_DWAB) {
        return CppReader::channels;
    }
    if ((facts.compression == EXR_COMPRESSION_B44 || facts.compression == EXR_COMPRESSION_B44A) && facts.has_32bit) {
        return CppReader::channels;
    }
    return std::nullopt;
}

}  // namespace

Context::Context(SizedSource& file) {
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.error_handler_fn = quiet_errors;
    init.user_data = &file;
    init.read_fn = read_source;
    init.size_fn = source_size;
    init.flags = EXR_CONTEXT_FLAG_SILENT_HEADER_PARSE;
    opened_ = exr_start_read(&context_, "source", &init) == EXR_ERR_SUCCESS;
}

}  // namespace exr

Result<DecodedImage> decode_exr(Source& source, std::uint64_t budget) {
    using namespace exr;
    // The library checks offsets against the file's size, and the header
    // walk needs it to refuse values that run past the end unread.
    const auto size = source.known_size();
    if (!size) {
        // An empty file has no size to tell, like a pipe: judged by what it
        // holds, it is no EXR file, as it would be in any other format.
        std::uint8_t magic[4];
        auto read = source.read_at(0, magic);
        if (!read) return tl::unexpected(read.error());
        if (*read < sizeof magic) return exr_format.damaged("not an EXR file");
        return exr_format.unsupported("only regular files are read");
    }
    auto view = walk_headers(source, *size);
    if (!view) return tl::unexpected(view.error());
    // Each decode is told apart from every other, so that no thread reads
    // another file's bytes from its window.
    static std::atomic<std::uint64_t> decodes{0};
    SizedSource file{source, *size, ++decodes};
    Context context(file);
    if (!context.opened()) return exr_format.damaged("bad header");
    auto facts = read_header(context.get());
    if (!facts) return tl::unexpected(facts.error());
    const std::optional<CppReader> cpp_reader = cpp_reader_for(*facts);
    // The C++ reader reads the header again on its own.
    if (cpp_reader && !views_agree(*view, *facts)) return exr_format.damaged("header read two ways");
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
    if (facts->pixel_bytes > max_pixel_bytes) return exr_format.damaged("more channels than real files hold");
    const std::size_t pixel_bytes = bytes_per_pixel(layout);
    const std::uint64_t working = working_memory(facts->width * facts->height * pixel_bytes, *facts, budget);
    // The C++ reader walks the blocks of every part, the C one those of the first.
    std::uint64_t chunks = facts->chunks;
    if (cpp_reader) {
        auto every_part = chunks_of_every_part(context.get());
        if (!every_part) return tl::unexpected(every_part.error());
        chunks = *every_part;
    }
    if (!blocks_within_picture(chunks, *facts)) return exr_format.damaged("more blocks than the picture needs");
    // Alpha is unpacked one sample a pixel; a file that stores fewer is not
    // read as a picture with alpha.
    if (cpp_reader != CppReader::rgba && facts->subsampled_alpha) return exr_format.damaged("damaged file");
    auto samples = PixelBuffer::allocate(facts->width * facts->height * pixel_bytes);
    if (!samples) return tl::unexpected(samples.error());
    const Output out{samples->data(), pixel_bytes, samples->size()};
    const int threads = worker_threads(*facts, cpp_reader.has_value(), working);

    if (!cpp_reader) {
        const exr_result_t decoded = decode_with_core(context.get(), *facts, out, threads);
        if (decoded == EXR_ERR_OUT_OF_MEMORY) return exr_format.error(LoadErrorKind::memory_limit, "out of memory");
        if (decoded != EXR_ERR_SUCCESS) return exr_format.damaged("damaged file");
        return DecodedImage{facts->width, facts->height, layout, std::move(*samples)};
    }
    // The C++ library reports every problem, a damaged file included, by throwing.
    try {
        decode_with_cpp(source, *size, *cpp_reader, *facts, out, threads);
    } catch (const std::bad_alloc&) {
        return exr_format.error(LoadErrorKind::memory_limit, "out of memory");
    } catch (...) {
        return exr_format.damaged("damaged file");
    }
    return DecodedImage{facts->width, facts->height, layout, std::move(*samples)};
}

}  // namespace trovix
