#include <cstring>
#include <memory>

#include <webp/decode.h>
#include <webp/demux.h>

#include "files/formats/formats.h"

namespace trovix {
namespace {

// Enough for the RIFF header and the VP8/VP8L/VP8X chunk that holds the size,
// so that a picture over the budget is refused without reading the rest.
constexpr std::size_t features_prefix = 4096;

struct AnimDecoderDeleter {
    void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

Result<DecodedImage> decode_first_frame(std::span<const std::uint8_t> bytes) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return fail(LoadErrorKind::decoding, "WebP: library version mismatch");
    options.color_mode = MODE_RGBA;  // straight alpha
    options.use_threads = 0;
    WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> decoder(WebPAnimDecoderNew(&data, &options));
    if (!decoder) return fail(LoadErrorKind::decoding, "WebP: bad animation");
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(decoder.get(), &info)) return fail(LoadErrorKind::decoding, "WebP: bad animation");
    if (info.frame_count == 0) return fail(LoadErrorKind::no_image, "WebP: animation without frames");
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || canvas == nullptr) {
        return fail(LoadErrorKind::decoding, "WebP: damaged first frame");
    }
    // The canvas belongs to the decoder and dies with it.
    std::size_t size = std::size_t{info.canvas_width} * info.canvas_height * 4;
    auto samples = PixelBuffer::allocate(size);
    if (!samples) return tl::unexpected(samples.error());
    std::memcpy(samples->data(), canvas, size);
    return DecodedImage{info.canvas_width, info.canvas_height, SampleLayout::rgba8, std::move(*samples)};
}

}  // namespace

Result<DecodedImage> decode_webp(Source& source) {
    auto head = source.prefix(features_prefix);
    if (!head) return tl::unexpected(head.error());
    WebPBitstreamFeatures features;
    VP8StatusCode status = WebPGetFeatures(head->data(), head->size(), &features);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA && head->size() == features_prefix) {
        // Chunks before the image chunk (ICCP, EXIF) can push it further out.
        auto whole = source.all();
        if (!whole) return tl::unexpected(whole.error());
        status = WebPGetFeatures(whole->data(), whole->size(), &features);
    }
    if (status == VP8_STATUS_UNSUPPORTED_FEATURE) return fail(LoadErrorKind::unsupported, "WebP: unsupported feature");
    if (status != VP8_STATUS_OK) return fail(LoadErrorKind::decoding, "WebP: bad header");
    if (features.width <= 0 || features.height <= 0) return fail(LoadErrorKind::decoding, "WebP: bad size");

    const auto width = static_cast<std::size_t>(features.width);
    const auto height = static_cast<std::size_t>(features.height);
    // For an animation the size is the canvas, which is always composed as RGBA.
    const bool animated = features.has_animation != 0;
    const SampleLayout layout = animated || features.has_alpha ? SampleLayout::rgba8 : SampleLayout::rgb8;
    if (auto budget = check_budget(width, height, layout); !budget) return tl::unexpected(budget.error());

    auto bytes = source.all();
    if (!bytes) return tl::unexpected(bytes.error());
    if (animated) return decode_first_frame(*bytes);

    // Decoding an opaque picture straight to RGBA gives the same bytes as RGB
    // with the alpha of 255 added later, and saves the conversion's copy.
    std::size_t stride = width * 4;
    auto samples = PixelBuffer::allocate(stride * height);
    if (!samples) return tl::unexpected(samples.error());
    if (WebPDecodeRGBAInto(bytes->data(), bytes->size(), samples->data(), samples->size(), static_cast<int>(stride)) ==
        nullptr) {
        return fail(LoadErrorKind::decoding, "WebP: damaged image data");
    }
    // A lossy picture takes its alpha only from an ALPH chunk, which the
    // features report; without one every alpha is 255. A lossless picture's
    // header only hints at alpha, so it is scanned like any other.
    const bool opaque = features.format == 1 && !features.has_alpha;
    return DecodedImage{width, height, SampleLayout::rgba8, std::move(*samples), opaque};
}

}  // namespace trovix
