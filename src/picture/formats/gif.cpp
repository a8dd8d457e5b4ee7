// GIF through giflib: the records are read only up to the first image, which
// is drawn at its offset on a transparent black logical screen. Later frames,
// and anything after the first image, are never read.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gif_lib.h>

#include "picture/formats/formats.h"

namespace trovix {

// How this decoder's messages begin.
constexpr FormatName gif_format{"GIF"};

namespace {

struct ReadState {
    Source* source;
    std::size_t offset = 0;
    std::optional<LoadError> error;  // a failure of the Source itself, or a read past `end`
    std::size_t end = SIZE_MAX;      // no byte at or past this offset is part of the picture
};

// A frame's decoded pixels that lie outside the screen are thrown away, so a
// frame much larger than its screen is work for nothing; the format requires
// every frame to lie within the screen. A frame may overhang by this many
// pixels (encoders that get the screen wrong by a few rows or columns, even
// of the widest picture, and small screens; decoding them costs a few
// milliseconds), beyond which it is refused from its descriptor.
constexpr std::uint64_t frame_overhang_allowed = std::uint64_t{1} << 18;

// The most bytes of LZW data a frame's pixels can take: a code is at most
// 12 bits and gives at least one pixel; an encoder that clears the table
// before every code (9 bits each after a clear) spends 18 bits a pixel; the
// sub-block length bytes add 1 in 255. Data beyond this for the frame is no
// encoder's, and reading it would cost the file's size rather than the
// picture's.
constexpr std::uint64_t most_lzw_bytes(std::uint64_t pixels) { return 3 * pixels + 4096; }

// The most bytes of extensions before the first image: encoders put a
// comment, an application block for looping, and at most a few MiB of XMP
// or colour profile there.
constexpr std::size_t most_bytes_before_image = 16 << 20;

int read_bytes(GifFileType* gif, GifByteType* destination, int length) {
    auto* state = static_cast<ReadState*>(gif->UserData);
    if (length <= 0) return 0;
    if (state->offset + static_cast<std::size_t>(length) > state->end) {
        state->error = gif_format.damaged("more image data than the frame's pixels take").value();
        return 0;
    }
    // giflib reads forward only, a few bytes at a time: the window streams.
    auto bytes = state->source->range(state->offset, static_cast<std::size_t>(length));
    if (!bytes) {
        state->error = bytes.error();
        return 0;
    }
    std::size_t got = bytes->size();
    if (got == 0) return 0;
    std::memcpy(destination, bytes->data(), got);
    state->offset += got;
    return static_cast<int>(got);
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

tl::unexpected<LoadError> gif_failure(const ReadState& state, int code) {
    if (state.error) return tl::unexpected(*state.error);
    if (code == D_GIF_ERR_NOT_ENOUGH_MEM) return gif_format.error(LoadErrorKind::memory_limit, "out of memory");
    const char* text = GifErrorString(code);
    return gif_format.damaged(text ? text : "damaged file");
}

}  // namespace

Result<DecodedImage> decode_gif(Source& source, std::uint64_t budget) {
    ReadState state{&source, 0, std::nullopt, SIZE_MAX};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&state, read_bytes, &error));
    if (!gif) return gif_failure(state, error);
    std::size_t width = static_cast<std::size_t>(gif->SWidth);
    std::size_t height = static_cast<std::size_t>(gif->SHeight);
    if (auto within = gif_format.check_budget(width, height, SampleLayout::rgba8, budget); !within) {
        return tl::unexpected(within.error());
    }
    state.end = state.offset + most_bytes_before_image;

    // The Graphics Control Extension that comes before an image governs it.
    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType record;
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return gif_failure(state, gif->Error);
        if (record == TERMINATE_RECORD_TYPE) return gif_format.error(LoadErrorKind::no_image, "no image");
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return gif_failure(state, gif->Error);
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
                GraphicsControlBlock control;
                if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_ERROR) {
                    return gif_format.damaged("bad graphics control extension");
                }
                transparent = control.TransparentColor;
            }
            while (block != nullptr) {
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return gif_failure(state, gif->Error);
            }
            continue;
        }
        if (record == IMAGE_DESC_RECORD_TYPE) break;
        return gif_format.damaged("unknown record");
    }
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return gif_failure(state, gif->Error);

    // The descriptor as read, once: the line buffer, the rows and the
    // columns all go by this copy (its colour map stays giflib's).
    const GifImageDesc frame = gif->Image;
    // A file with neither table leaves the colours to the decoder; a gray
    // ramp shows the picture's structure, as other viewers do.
    static const std::vector<GifColorType> gray_ramp = [] {
        std::vector<GifColorType> ramp(256);
        for (int i = 0; i < 256; ++i) {
            auto v = static_cast<GifByteType>(i);
            ramp[static_cast<std::size_t>(i)] = GifColorType{v, v, v};
        }
        return ramp;
    }();
    const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    const GifColorType* colours = map ? map->Colors : gray_ramp.data();
    int colour_count = map ? map->ColorCount : 256;
    if (frame.Width < 0 || frame.Height < 0 || frame.Left < 0 || frame.Top < 0) {
        return gif_format.damaged("bad image descriptor");
    }
    const std::uint64_t frame_pixels = std::uint64_t{static_cast<unsigned>(frame.Width)} *
                                       static_cast<unsigned>(frame.Height);
    if (frame_pixels > std::uint64_t{width} * height + frame_overhang_allowed) {
        return gif_format.damaged("frame far larger than the screen");
    }
    state.end = state.offset + static_cast<std::size_t>(most_lzw_bytes(frame_pixels));

    // Every index as the RGBA pixel it stands for, so that a row is expanded
    // by one load and one store a pixel. The transparent index gives
    // transparent black, what the screen holds before the frame: each row of
    // the frame is written once, so writing it is the same as leaving it.
    // An index past the table (other than the transparent one) marks the
    // file damaged as soon as a visible pixel uses it.
    std::uint32_t rgba_of[256] = {};
    std::uint8_t outside_table[256] = {};
    for (int index = 0; index < 256; ++index) {
        if (index == transparent) continue;
        if (index >= colour_count) {
            outside_table[index] = 1;
            continue;
        }
        const GifColorType& colour = colours[index];
        const std::uint8_t bytes[4] = {colour.Red, colour.Green, colour.Blue, 255};
        std::memcpy(&rgba_of[index], bytes, 4);
    }

    // Everything the frame does not cover stays transparent black.
    auto pixels = PixelBuffer::allocate_zeroed(width * height * 4);
    if (!pixels) return tl::unexpected(pixels.error());
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    // The columns of the frame that lie on the screen.
    const std::size_t left = static_cast<std::size_t>(frame.Left);
    const std::size_t shown = left >= width ? 0 : std::min(line.size(), width - left);

    // Interlaced rows come in four passes: every 8th from 0, every 8th from 4,
    // every 4th from 2, every 2nd from 1.
    static constexpr int interlaced_start[4] = {0, 4, 2, 1};
    static constexpr int interlaced_step[4] = {8, 8, 4, 2};
    int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        int start = frame.Interlace ? interlaced_start[pass] : 0;
        int step = frame.Interlace ? interlaced_step[pass] : 1;
        for (int row = start; row < frame.Height; row += step) {
            // giflib writes as many pixels as it is told: the line's own size.
            if (!line.empty() && DGifGetLine(gif.get(), line.data(), static_cast<int>(line.size())) == GIF_ERROR) {
                return gif_failure(state, gif->Error);
            }
            std::size_t y = static_cast<std::size_t>(frame.Top) + static_cast<std::size_t>(row);
            // Clipped to the screen, but read all the same.
            if (y >= height || shown == 0) continue;
            std::uint8_t* out = pixels->data() + (y * width + left) * 4;
            unsigned bad = 0;
            for (std::size_t column = 0; column < shown; ++column) {
                const std::uint8_t index = line[column];
                bad |= outside_table[index];
                std::memcpy(out + column * 4, &rgba_of[index], 4);
            }
            if (bad != 0) return gif_format.damaged("colour index outside the table");
        }
    }
    return DecodedImage{width, height, SampleLayout::rgba8, std::move(*pixels)};
}

}  // namespace trovix
