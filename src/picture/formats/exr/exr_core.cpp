// The OpenEXR reader of the C library (OpenEXRCore): the first part's blocks
// read, decompressed and unpacked one at a time, spread over worker threads
// that each hold the buffers of one block.

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <Imath/half.h>

#include "picture/formats/exr/exr_reading.h"

namespace trovix::exr {
namespace {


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
exr_result_t decode_blocks_unguarded(exr_const_context_t context, const HeaderFacts& facts, const Output& out,
                                     std::int64_t first, std::int64_t end) {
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
            // Only a channel that covers the block pixel for pixel fits its plane.
            if (channel.width != chunk.width || channel.height != chunk.height) return EXR_ERR_CORRUPT_CHUNK;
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

// The same, with every exception turned into a result: a block's buffers are
// allocated on worker threads, where an exception that escapes ends the
// program.
exr_result_t decode_blocks(exr_const_context_t context, const HeaderFacts& facts, const Output& out, std::int64_t first,
                           std::int64_t end) noexcept {
    try {
        return decode_blocks_unguarded(context, facts, out, first, end);
    } catch (const std::bad_alloc&) {
        return EXR_ERR_OUT_OF_MEMORY;
    } catch (...) {
        return EXR_ERR_UNKNOWN;
    }
}

}  // namespace

// Every block of the picture, split in `threads` runs of neighbouring blocks,
// all but the first on threads of their own, all joined before it returns.
exr_result_t decode_with_core(exr_const_context_t context, const HeaderFacts& facts, const Output& out, int threads) {
    // Every block is placed by the facts; the picture must hold all they give.
    if ((out.pixel_bytes != 12 && out.pixel_bytes != 16) || facts.width == 0 ||
        facts.height > out.size / out.pixel_bytes / facts.width) {
        return EXR_ERR_INVALID_ARGUMENT;
    }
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
    // Both vectors are whole before the first thread starts, so that nothing
    // below throws while a thread runs.
    std::vector<exr_result_t> results(static_cast<std::size_t>(runs), EXR_ERR_SUCCESS);
    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<std::size_t>(runs));
    auto bounds = [&](std::int64_t run) { return blocks * run / runs; };
    try {
        for (std::int64_t run = 1; run < runs; ++run) {
            helpers.emplace_back([&, run] {
                results[static_cast<std::size_t>(run)] = decode_blocks(context, facts, out, bounds(run), bounds(run + 1));
            });
        }
    } catch (...) {
        // No thread to be had (no system resources, or no memory for its
        // state): the calling thread takes the runs left.
        const auto started = static_cast<std::int64_t>(helpers.size()) + 1;
        results.back() = decode_blocks(context, facts, out, bounds(started), blocks);
    }
    results[0] = decode_blocks(context, facts, out, 0, bounds(1));
    for (std::thread& helper : helpers) helper.join();
    // Memory that ran out on any thread is told apart from a damaged block.
    if (std::find(results.begin(), results.end(), EXR_ERR_OUT_OF_MEMORY) != results.end()) return EXR_ERR_OUT_OF_MEMORY;
    for (const exr_result_t result : results) {
        if (result != EXR_ERR_SUCCESS) return result;
    }
    return EXR_ERR_SUCCESS;
}

}  // namespace trovix::exr
