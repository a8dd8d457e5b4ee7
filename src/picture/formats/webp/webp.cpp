#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <webp/decode.h>

#include "picture/formats/byte_reader.h"
#include "picture/formats/formats.h"
#include "picture/formats/webp/vp8l_groups.h"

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
// VP8X takes 10 bytes and ANIM 6; more than this is no file anyone wrote.
constexpr std::uint64_t most_small_chunk = 4096;
// The first window of the picture's bitstream that the decoder is given, and
// the most its header and first row may take (see decode_windowed).
constexpr std::uint64_t first_window = std::uint64_t{1} << 20;
constexpr std::uint64_t most_probe_window = std::uint64_t{16} << 20;

void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The file as libwebp needs it for the first picture: the RIFF header, then
// only the chunks that make the picture (VP8X, ANIM, ALPH, and the first VP8,
// VP8L or ANMF chunk), read where they lie, the picture's chunk last. Its
// payload is left in the file, at `payload_at`, `payload_size` bytes long,
// for the caller to read or stream. A file that is not RIFF is a bare
// bitstream, which has no end but the file's: its payload is the file.
// For an animation, the picture is the first frame's: its ALPH and image
// chunks from inside the first ANMF chunk, with no RIFF header (libwebp
// decodes such a frame on its own), and where the frame lies on the canvas.
struct PictureChunks {
    std::vector<std::uint8_t> head;
    std::uint64_t payload_at = 0;
    std::uint64_t payload_size = 0;
    bool riff = true;         // head begins with a RIFF header
    bool found = false;       // an image chunk (or a frame's) was found
    bool lossless = false;    // the image chunk is VP8L
    // The payload stops short of its chunk's bytes in the file, at the most a
    // picture of its size can take: what follows is padding, never read, and
    // the chunk is handed on as ending where the payload does.
    bool payload_cut = false;
    std::uint64_t frame_x = 0, frame_y = 0, frame_width = 0, frame_height = 0;
};

constexpr std::uint32_t le24(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16; }

// The first frame of an animation from the ANMF chunk whose payload starts
// at `at`, `size` bytes of it in the file: its frame header, then an
// optional ALPH chunk and the image chunk, unknown chunks between skipped.
Result<PictureChunks> first_frame_chunks(Source& source, std::uint64_t at, std::uint64_t size,
                                         std::uint64_t most_bytes, std::uint64_t most_alpha) {
    PictureChunks chunks;
    chunks.riff = false;
    std::uint8_t frame[16];
    auto got = source.read_at(at, frame);
    if (!got) return tl::unexpected(got.error());
    if (*got < 16 || size < 16) return webp_format.damaged("frame header cut short");
    chunks.frame_x = 2 * std::uint64_t{le24(frame)};
    chunks.frame_y = 2 * std::uint64_t{le24(frame + 3)};
    chunks.frame_width = std::uint64_t{le24(frame + 6)} + 1;
    chunks.frame_height = std::uint64_t{le24(frame + 9)} + 1;
    const std::uint64_t end = at + size;
    int skipped = 0;
    for (std::uint64_t place = at + 16; place + 8 <= end;) {
        std::uint8_t chunk[8];
        got = source.read_at(place, chunk);
        if (!got) return tl::unexpected(got.error());
        if (*got < 8) break;
        const std::uint64_t padded = le32(chunk + 4) + (le32(chunk + 4) & 1);
        const std::uint64_t in_file = std::min(padded, end - place - 8);
        if (std::memcmp(chunk, "VP8 ", 4) == 0 || std::memcmp(chunk, "VP8L", 4) == 0) {
            chunks.head.insert(chunks.head.end(), chunk, chunk + 8);
            chunks.payload_at = place + 8;
            chunks.payload_size = std::min(in_file, most_bytes);
            chunks.payload_cut = chunks.payload_size < in_file;
            chunks.found = true;
            chunks.lossless = chunk[3] == 'L';
            break;
        }
        if (std::memcmp(chunk, "ALPH", 4) == 0) {
            if (in_file > most_alpha) return webp_format.damaged("chunk too long");
            const std::size_t from = chunks.head.size();
            chunks.head.resize(from + 8 + in_file);
            std::memcpy(chunks.head.data() + from, chunk, 8);
            got = source.read_at(place + 8, std::span(chunks.head.data() + from + 8, in_file));
            if (!got) return tl::unexpected(got.error());
            if (*got < in_file) return webp_format.damaged("frame cut short");
        } else if (++skipped > most_skipped_chunks) {
            return webp_format.damaged("too many chunks in the frame");
        }
        place += 8 + padded;
    }
    return chunks;
}

// Metadata and anything after the picture are never read. With
// `start_only`, the picture's payload is cut to its first bytes and an alpha
// chunk to none (its presence is all the features need), for the features.
// `most_bytes` bounds what is read of the picture's bitstream, `most_alpha`
// its alpha chunk.
Result<PictureChunks> picture_chunks(Source& source, bool start_only, std::uint64_t most_bytes,
                                     std::uint64_t most_alpha) {
    const std::uint64_t file_size = source.known_size().value_or(0);
    PictureChunks chunks;
    std::vector<std::uint8_t>& out = chunks.head;
    out.resize(12);
    auto got = source.read_at(0, out);
    if (!got) return tl::unexpected(got.error());
    if (*got < 12 || std::memcmp(out.data(), "RIFF", 4) != 0 || std::memcmp(out.data() + 8, "WEBP", 4) != 0) {
        out.clear();
        chunks.payload_size = std::min<std::uint64_t>(file_size, start_only ? 4096 : most_bytes);
        return chunks;
    }
    const std::uint64_t riff_end = std::min<std::uint64_t>(8 + std::uint64_t{le32(out.data() + 4)}, file_size);
    std::uint64_t at = 12;
    std::uint64_t image_chunk_bytes = 0;  // in the file, of the image chunk found
    int skipped = 0;
    while (at + 8 <= riff_end) {
        std::uint8_t chunk[8];
        got = source.read_at(at, chunk);
        if (!got) return tl::unexpected(got.error());
        if (*got < 8) break;
        const std::uint64_t size = le32(chunk + 4);
        const std::uint64_t padded = size + (size & 1);
        const std::uint64_t in_file = std::min(padded, riff_end - at - 8);
        const bool image = std::memcmp(chunk, "VP8 ", 4) == 0 || std::memcmp(chunk, "VP8L", 4) == 0 ||
                           std::memcmp(chunk, "ANMF", 4) == 0;
        const bool alpha = std::memcmp(chunk, "ALPH", 4) == 0;
        if (image && !start_only && std::memcmp(chunk, "ANMF", 4) == 0) {
            return first_frame_chunks(source, at + 8, in_file, most_bytes, most_alpha);
        }
        if (image) {
            out.insert(out.end(), chunk, chunk + 8);
            chunks.payload_at = at + 8;
            chunks.payload_size = std::min<std::uint64_t>(in_file, start_only ? image_chunk_start : most_bytes);
            chunks.payload_cut = !start_only && chunks.payload_size < in_file;
            image_chunk_bytes = in_file;
            chunks.found = true;
            chunks.lossless = std::memcmp(chunk, "VP8L", 4) == 0;
            break;
        }
        if (alpha || std::memcmp(chunk, "VP8X", 4) == 0 || std::memcmp(chunk, "ANIM", 4) == 0) {
            // The others are a few bytes by the format; an alpha plane is one
            // byte a pixel when stored plainly, which encoders fall back to
            // when compression does not pay.
            const std::uint64_t keep = alpha && start_only ? 0 : in_file;
            if (keep > (alpha ? most_alpha : most_small_chunk)) return webp_format.damaged("chunk too long");
            const std::size_t from = out.size();
            out.resize(from + 8 + keep);
            std::memcpy(out.data() + from, chunk, 8);
            if (keep != padded) put_le32(out.data() + from + 4, static_cast<std::uint32_t>(keep));
            got = source.read_at(at + 8, std::span(out.data() + from + 8, keep));
            if (!got) return tl::unexpected(got.error());
            out.resize(from + 8 + *got);
        } else if (++skipped > most_skipped_chunks) {
            return webp_format.damaged("too many chunks before the picture");
        }
        at += 8 + padded;
    }
    // The RIFF size counts what is kept, so that nothing seems missing. The
    // start of a picture keeps its chunk's size, which a lossy header is
    // checked against, so the RIFF size counts the whole chunk: libwebp
    // refuses a chunk larger than its RIFF.
    const std::uint64_t counted = start_only ? image_chunk_bytes : chunks.payload_size;
    put_le32(out.data() + 4, static_cast<std::uint32_t>(out.size() + counted - 8));
    return chunks;
}

// The head and the payload in one buffer, as libwebp's one-shot decoders need.
Result<std::vector<std::uint8_t>> whole(Source& source, PictureChunks chunks) {
    std::vector<std::uint8_t> bytes = std::move(chunks.head);
    // Nothing to read, and perhaps no buffer to read it into.
    if (chunks.payload_size == 0) return bytes;
    const std::size_t from = bytes.size();
    bytes.resize(from + chunks.payload_size);
    auto got = source.read_at(chunks.payload_at, std::span(bytes.data() + from, chunks.payload_size));
    if (!got) return tl::unexpected(got.error());
    bytes.resize(from + *got);
    return bytes;
}

// What the first reading of the header said about the picture (or, for an
// animation, the frame header and the frame's own bitstream), which sized
// the buffer it is decoded into. libwebp parses the header again from every
// window it is given: each parse must say the same before it decodes, or the
// file was changed while it was read.
struct Shape {
    std::size_t width = 0, height = 0;
    bool lossless = false;
    // A still picture's alpha decides whether it is reported opaque; a
    // frame is composed as RGBA whatever it holds.
    std::optional<bool> alpha;
};

// Decodes a picture into `pixels` (RGBA, straight alpha, rows `stride`
// bytes apart), the size `shape` gives, from the head and the payload. A
// payload longer than first_window must first earn its reading: its header and first row
// (for a lossy picture its first partition, at most half a mebibyte, and the
// first row of blocks; for a lossless one its transforms, colour cache and
// codes, which real encoders keep to kilobytes, a few mebibytes for the
// largest pictures) must decode from a window of it that starts at
// first_window and grows fourfold up to most_probe_window, the chunk's size
// written to fit each window. So a bitstream that goes wrong early is refused
// from its first windows whatever its chunk claims, and a valid picture
// costs one decode of its first row beside its decode.
Result<void> decode_windowed(Source& source, const PictureChunks& chunks, const Shape& shape,
                             std::span<std::uint8_t> pixels, std::size_t stride) {
    // A file with no bitstream has nothing to read, and no buffer to read it into.
    if (chunks.payload_size == 0) return webp_format.damaged("no image data");
    const std::size_t width = shape.width;
    const bool lossless = shape.lossless;
    // libwebp is given exactly the rectangle the picture covers, so that
    // whatever size its own parse arrives at, it refuses to write past it.
    if (shape.width == 0 || shape.height == 0 || width * 4 > stride ||
        (shape.height - 1) * stride + width * 4 > pixels.size()) {
        return webp_format.damaged("picture larger than its buffer");
    }
    const std::size_t covered = (shape.height - 1) * stride + width * 4;
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return webp_format.damaged("library version mismatch");
    config.output.colorspace = MODE_RGBA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA = {pixels.data(), static_cast<int>(stride), covered};
    std::vector<std::uint8_t> bytes = chunks.head;
    const std::size_t from = bytes.size();
    struct Attempt {
        VP8StatusCode status;
        bool ran_out;  // may have failed for want of the bytes past the window
    };
    const auto changed = [] { return webp_format.damaged("file changed while read"); };
    auto attempt = [&](std::uint64_t window, bool first_row_only) -> Result<Attempt> {
        const std::uint64_t take = std::min(window, chunks.payload_size);
        bytes.resize(from + static_cast<std::size_t>(take));
        auto got = source.read_at(chunks.payload_at, std::span(bytes.data() + from, take));
        if (!got) return tl::unexpected(got.error());
        bytes.resize(from + *got);
        // A window short of the payload is a whole chunk to the decoder; the
        // whole payload keeps the sizes the file claims, so that a file cut
        // short is still damage, unless the payload was cut from padding,
        // which the decoder is not to wait for.
        const bool whole_payload = take == chunks.payload_size;
        const bool claimed_sizes = whole_payload && !chunks.payload_cut;
        if (from != 0) {
            put_le32(bytes.data() + from - 4, claimed_sizes ? le32(chunks.head.data() + from - 4)
                                                            : static_cast<std::uint32_t>(*got));
        }
        if (chunks.riff && from != 0) {
            put_le32(bytes.data() + 4, claimed_sizes ? le32(chunks.head.data() + 4)
                                                     : static_cast<std::uint32_t>(bytes.size() - 8));
        }
        config.options.use_cropping = first_row_only;
        config.options.crop_width = static_cast<int>(width);
        config.options.crop_height = 1;
        // The header libwebp is about to decode by, read again with the
        // window. A header it cannot parse fails WebPDecode the same way.
        WebPBitstreamFeatures again;
        if (WebPGetFeatures(bytes.data(), bytes.size(), &again) == VP8_STATUS_OK &&
            (static_cast<std::size_t>(again.width) != shape.width ||
             static_cast<std::size_t>(again.height) != shape.height || (again.format == 2) != shape.lossless ||
             (shape.alpha && (again.has_alpha != 0) != *shape.alpha))) {
            return changed();
        }
        if (lossless && vp8l_too_many_groups(std::span(bytes).subspan(from))) {
            return webp_format.damaged("more Huffman groups than the entropy image has blocks");
        }
        const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
        const bool short_read = status == VP8_STATUS_NOT_ENOUGH_DATA || status == VP8_STATUS_SUSPENDED ||
                                (lossless && status == VP8_STATUS_BITSTREAM_ERROR);
        return Attempt{status, short_read && *got == take && !whole_payload};
    };
    auto failure = [&shape](VP8StatusCode status) {
        if (status == VP8_STATUS_OUT_OF_MEMORY) return webp_format.error(LoadErrorKind::memory_limit, "out of memory");
        // libwebp reports a lossy picture's alpha plane that it could not
        // allocate as it reports a damaged one. What that plane takes (itself,
        // and as much again for a compressed plane's rows) is asked for once
        // more, everything libwebp held given back: when even that cannot be
        // had, it was memory that ran out.
        if (status == VP8_STATUS_BITSTREAM_ERROR && !shape.lossless && shape.alpha != false &&
            !PixelBuffer::allocate(2 * shape.width * shape.height + (std::size_t{1} << 20))) {
            return webp_format.error(LoadErrorKind::memory_limit, "out of memory");
        }
        return webp_format.damaged("damaged image data");
    };

    // A lossless decoder reports a bitstream cut short as damage, as it does
    // a damaged one; within the probe's windows both may be a window too short.
    if (chunks.payload_size > first_window) {
        for (std::uint64_t window = first_window;; window *= 4) {
            auto probe = attempt(window, true);
            if (!probe) return tl::unexpected(probe.error());
            if (probe->status == VP8_STATUS_OK) break;
            if (!probe->ran_out || window >= most_probe_window) return failure(probe->status);
        }
    }
    auto decoded = attempt(chunks.payload_size, false);
    if (!decoded) return tl::unexpected(decoded.error());
    if (decoded->status != VP8_STATUS_OK) return failure(decoded->status);
    return {};
}

// The first frame of an animation on its canvas: drawn at its place, every
// pixel outside it transparent black, as a first frame is composed.
Result<DecodedImage> decode_first_frame(Source& source, const PictureChunks& chunks, std::size_t width,
                                        std::size_t height) {
    if (!chunks.found) return webp_format.error(LoadErrorKind::no_image, "animation without frames");
    if (chunks.frame_x + chunks.frame_width > width || chunks.frame_y + chunks.frame_height > height) {
        return webp_format.damaged("frame outside the canvas");
    }
    PictureChunks start = chunks;
    start.payload_size = std::min<std::uint64_t>(chunks.payload_size, image_chunk_start);
    auto start_bytes = whole(source, std::move(start));
    if (!start_bytes) return tl::unexpected(start_bytes.error());
    int bitstream_width = 0, bitstream_height = 0;
    if (!WebPGetInfo(start_bytes->data(), start_bytes->size(), &bitstream_width, &bitstream_height) ||
        static_cast<std::uint64_t>(bitstream_width) != chunks.frame_width ||
        static_cast<std::uint64_t>(bitstream_height) != chunks.frame_height) {
        return webp_format.damaged("frame size differs from its bitstream's");
    }
    auto canvas = PixelBuffer::allocate_zeroed(width * height * 4);
    if (!canvas) return tl::unexpected(canvas.error());
    const std::size_t stride = width * 4;
    const std::size_t offset = static_cast<std::size_t>(chunks.frame_y) * stride + chunks.frame_x * 4;
    const Shape frame{static_cast<std::size_t>(chunks.frame_width), static_cast<std::size_t>(chunks.frame_height),
                      chunks.lossless, std::nullopt};
    if (auto decoded = decode_windowed(source, chunks, frame, canvas->bytes().subspan(offset), stride);
        !decoded) {
        return tl::unexpected(decoded.error());
    }
    return DecodedImage{width, height, SampleLayout::rgba8, std::move(*canvas)};
}

}  // namespace

Result<DecodedImage> decode_webp(Source& source, std::uint64_t budget) {
    auto head = source.prefix(features_prefix);
    if (!head) return tl::unexpected(head.error());
    WebPBitstreamFeatures features;
    VP8StatusCode status = WebPGetFeatures(head->data(), head->size(), &features);
    // Chunks before the image chunk (ICCP, EXIF) can push it further out.
    // libwebp then gives the features of the VP8X chunk alone, whose flags
    // only hint at alpha and which says nothing of lossy or lossless: the
    // image chunk's header is read too, so that the picture is judged by
    // the header every later parse of it must match.
    const bool vp8x_only = status == VP8_STATUS_OK && features.format == 0 && !features.has_animation;
    if ((status == VP8_STATUS_NOT_ENOUGH_DATA && head->size() == features_prefix) || vp8x_only) {
        auto chunks = picture_chunks(source, true, 0, 0);
        if (!chunks) return tl::unexpected(chunks.error());
        auto start = whole(source, std::move(*chunks));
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
    // An alpha plane stored plainly takes a byte a pixel and its one-byte
    // header; encoders store it so when compression would make it larger.
    const std::uint64_t most_alpha = std::uint64_t{width} * height + (std::uint64_t{1} << 16);
    auto chunks = picture_chunks(source, false, most_bytes, most_alpha);
    if (!chunks) return tl::unexpected(chunks.error());
    if (animated) return decode_first_frame(source, *chunks, width, height);

    // Decoding an opaque picture straight to RGBA gives the same bytes as RGB
    // with the alpha of 255 added later, and saves the conversion's copy.
    std::size_t stride = width * 4;
    auto samples = PixelBuffer::allocate(stride * height);
    if (!samples) return tl::unexpected(samples.error());
    const Shape still{width, height, features.format == 2, features.has_alpha != 0};
    if (auto decoded = decode_windowed(source, *chunks, still, samples->bytes(), stride); !decoded) {
        return tl::unexpected(decoded.error());
    }
    // A lossy picture takes its alpha only from an ALPH chunk, which the
    // features report; without one every alpha is 255. A lossless picture's
    // header only hints at alpha, so it is scanned like any other.
    const bool opaque = features.format == 1 && !features.has_alpha;
    return DecodedImage{width, height, SampleLayout::rgba8, std::move(*samples), opaque};
}

}  // namespace trovix
