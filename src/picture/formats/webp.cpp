#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <webp/decode.h>
#include <webp/demux.h>

#include "picture/formats/byte_reader.h"
#include "picture/formats/formats.h"

namespace trovix {

// How this decoder's messages begin.
constexpr FormatName webp_format{"WebP"};

namespace {

// Enough for the RIFF header and the VP8/VP8L/VP8X chunk that holds the size,
// so that a picture over the budget is refused without reading the rest.
constexpr std::size_t features_prefix = 4096;

// Chunks before the picture's that a file may carry (metadata, unknown
// chunks) are stepped over one header read each; more than this many is no
// picture anyone wrote.
constexpr int most_skipped_chunks = 4096;
// Enough of the picture's chunk for its size and flags.
constexpr std::size_t image_chunk_start = 64;

void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The file as libwebp needs it for the first picture: the RIFF header, then
// only the chunks that make the picture (VP8X, ANIM, ALPH, and the first VP8,
// VP8L or ANMF chunk), read where they lie. Metadata and anything after the
// picture are never read. With `start_only`, the picture's chunk is cut to
// its first bytes, for the features. A file that is not RIFF is a bare
// bitstream, which has no end but the file's.
// `most_bytes` bounds what is read of the picture's bitstream.
Result<std::vector<std::uint8_t>> picture_chunks(Source& source, bool start_only, std::uint64_t most_bytes) {
    const std::uint64_t file_size = source.known_size().value_or(0);
    std::vector<std::uint8_t> out(12);
    auto got = source.read_at(0, out);
    if (!got) return tl::unexpected(got.error());
    if (*got < 12 || std::memcmp(out.data(), "RIFF", 4) != 0 || std::memcmp(out.data() + 8, "WEBP", 4) != 0) {
        out.resize(std::min<std::uint64_t>(file_size, start_only ? 4096 : most_bytes));
        got = source.read_at(0, out);
        if (!got) return tl::unexpected(got.error());
        out.resize(*got);
        return out;
    }
    const std::uint64_t riff_end = std::min<std::uint64_t>(8 + std::uint64_t{le32(out.data() + 4)}, file_size);
    std::uint64_t at = 12;
    int skipped = 0;
    while (at + 8 <= riff_end) {
        std::uint8_t chunk[8];
        got = source.read_at(at, chunk);
        if (!got) return tl::unexpected(got.error());
        if (*got < 8) break;
        const std::uint64_t size = le32(chunk + 4);
        const std::uint64_t padded = size + (size & 1);
        const bool image = std::memcmp(chunk, "VP8 ", 4) == 0 || std::memcmp(chunk, "VP8L", 4) == 0 ||
                           std::memcmp(chunk, "ANMF", 4) == 0;
        const bool needed = image || std::memcmp(chunk, "VP8X", 4) == 0 || std::memcmp(chunk, "ANIM", 4) == 0 ||
                            std::memcmp(chunk, "ALPH", 4) == 0;
        if (needed) {
            std::uint64_t keep = std::min(padded, riff_end - at - 8);
            if (image) keep = std::min<std::uint64_t>(keep, start_only ? image_chunk_start : most_bytes);
            const std::size_t from = out.size();
            out.resize(from + 8 + keep);
            std::memcpy(out.data() + from, chunk, 8);
            got = source.read_at(at + 8, std::span(out.data() + from + 8, keep));
            if (!got) return tl::unexpected(got.error());
            out.resize(from + 8 + *got);
            if (image) break;
        } else if (++skipped > most_skipped_chunks) {
            return webp_format.damaged("too many chunks before the picture");
        }
        at += 8 + padded;
    }
    // The RIFF size counts what is kept, so that nothing seems missing.
    put_le32(out.data() + 4, static_cast<std::uint32_t>(out.size() - 8));
    return out;
}

struct AnimDecoderDeleter {
    void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

Result<DecodedImage> decode_first_frame(std::span<const std::uint8_t> bytes) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return webp_format.damaged("library version mismatch");
    options.color_mode = MODE_RGBA;  // straight alpha
    options.use_threads = 0;
    WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> decoder(WebPAnimDecoderNew(&data, &options));
    if (!decoder) return webp_format.damaged("bad animation");
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(decoder.get(), &info)) return webp_format.damaged("bad animation");
    if (info.frame_count == 0) return webp_format.error(LoadErrorKind::no_image, "animation without frames");
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || canvas == nullptr) {
        return webp_format.damaged("damaged first frame");
    }
    // The canvas belongs to the decoder and dies with it.
    std::size_t size = std::size_t{info.canvas_width} * info.canvas_height * 4;
    auto samples = PixelBuffer::allocate(size);
    if (!samples) return tl::unexpected(samples.error());
    std::memcpy(samples->data(), canvas, size);
    return DecodedImage{info.canvas_width, info.canvas_height, SampleLayout::rgba8, std::move(*samples)};
}

}  // namespace

Result<DecodedImage> decode_webp(Source& source, std::uint64_t budget) {
    auto head = source.prefix(features_prefix);
    if (!head) return tl::unexpected(head.error());
    WebPBitstreamFeatures features;
    VP8StatusCode status = WebPGetFeatures(head->data(), head->size(), &features);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA && head->size() == features_prefix) {
        // Chunks before the image chunk (ICCP, EXIF) can push it further out.
        auto start = picture_chunks(source, true, 0);
        if (!start) return tl::unexpected(start.error());
        status = WebPGetFeatures(start->data(), start->size(), &features);
    }
    if (status == VP8_STATUS_UNSUPPORTED_FEATURE) return webp_format.unsupported("unsupported feature");
    if (status != VP8_STATUS_OK) return webp_format.damaged("bad header");
    if (features.width <= 0 || features.height <= 0) return webp_format.damaged("bad size");

    const auto width = static_cast<std::size_t>(features.width);
    const auto height = static_cast<std::size_t>(features.height);
    // For an animation the size is the canvas, which is always composed as RGBA.
    const bool animated = features.has_animation != 0;
    const SampleLayout layout = animated || features.has_alpha ? SampleLayout::rgba8 : SampleLayout::rgb8;
    if (auto within = webp_format.check_budget(width, height, layout, budget); !within) {
        return tl::unexpected(within.error());
    }

    // No encoder writes more than this for a picture: lossless codes spend at
    // most 15 bits on each of a pixel's four symbols, and lossy coefficients
    // cost less, beside headers, palettes and transforms well within the
    // mebibyte. Bytes past it (in an image chunk or after a bare bitstream)
    // are never part of the picture, so they are not read.
    const std::uint64_t most_bytes = std::uint64_t{width} * height * 8 + (std::uint64_t{1} << 20);
    auto bytes = picture_chunks(source, false, most_bytes);
    if (!bytes) return tl::unexpected(bytes.error());
    if (animated) return decode_first_frame(*bytes);

    // Decoding an opaque picture straight to RGBA gives the same bytes as RGB
    // with the alpha of 255 added later, and saves the conversion's copy.
    std::size_t stride = width * 4;
    auto samples = PixelBuffer::allocate(stride * height);
    if (!samples) return tl::unexpected(samples.error());
    if (WebPDecodeRGBAInto(bytes->data(), bytes->size(), samples->data(), samples->size(), static_cast<int>(stride)) ==
        nullptr) {
        return webp_format.damaged("damaged image data");
    }
    // A lossy picture takes its alpha only from an ALPH chunk, which the
    // features report; without one every alpha is 255. A lossless picture's
    // header only hints at alpha, so it is scanned like any other.
    const bool opaque = features.format == 1 && !features.has_alpha;
    return DecodedImage{width, height, SampleLayout::rgba8, std::move(*samples), opaque};
}

}  // namespace trovix
