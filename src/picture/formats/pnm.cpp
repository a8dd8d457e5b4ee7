// The PNM family: PBM (P1, P4), PGM (P2, P5), PPM (P3, P6) and PAM (P7).
//
// Samples are scaled from 0..maxval to the full range of the layout, rounded:
// maxval up to 255 gives 8-bit layouts, above that 16-bit ones, which the
// budget is tested on; the picture takes them as 8-bit RGBA as rows come in,
// a 16-bit value narrowed as (v + 128) / 257, through one table. A sample above
// maxval is clamped to maxval rather than refused: writers that get maxval
// wrong by one still give a picture. PBM stores 1 for black, PAM's
// BLACKANDWHITE stores 1 for white.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "picture/formats/byte_reader.h"
#include "picture/formats/formats.h"
#include "picture/formats/growing_header.h"
#include "picture/formats/header_text.h"
#include "picture/formats/read_window.h"
#include "picture/convert.h"

namespace trovix {

// How this decoder's messages begin.
constexpr FormatName pnm_format{"PNM"};

namespace {

enum class Encoding { plain, raw };

struct Header {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint32_t maxval = 1;
    std::size_t channels = 1;
    Encoding encoding = Encoding::raw;
    bool bitmap = false;       // PBM: one bit per pixel, 1 is black
    std::size_t raster = 0;    // offset of the first sample
};

bool is_space(std::uint8_t c) { return is_blank(static_cast<char>(c), any_whitespace); }

// Header fields are far below this; larger numbers are refused before they
// could overflow.
constexpr std::uint64_t largest_number = 0xFFFF'FFFF;

// Reads the tokens of a PNM header or plain raster. Every read is checked
// against the end; `ran_out` tells a header cut short by the prefix read so
// far from one that is wrong.
class Tokens {
public:
    // `whole` says the bytes run to the end of the file, so a number that
    // reaches their end is complete.
    // `in_comment` says the bytes start inside a comment that earlier bytes began.
    Tokens(std::span<const std::uint8_t> bytes, bool whole, bool in_comment = false)
        : bytes_(bytes), whole_(whole), in_comment_(in_comment) {}

    std::size_t position() const { return position_; }
    bool ran_out() const { return ran_out_; }
    // The bytes end inside a comment.
    bool in_comment() const { return in_comment_; }

    // Whitespace and comments: a '#' runs to the end of its line and may stand
    // wherever whitespace may.
    void skip_space() {
        while (position_ < bytes_.size()) {
            if (in_comment_) {
                while (position_ < bytes_.size() && bytes_[position_] != '\n' && bytes_[position_] != '\r') {
                    ++position_;
                }
                if (position_ == bytes_.size()) return;
                in_comment_ = false;
            }
            std::uint8_t c = bytes_[position_];
            if (is_space(c)) {
                ++position_;
            } else if (c == '#') {
                in_comment_ = true;
                ++position_;
            } else {
                return;
            }
        }
    }

    // A decimal number after optional whitespace. Numbers above
    // largest_number give nothing, as do non-digits.
    std::optional<std::uint64_t> number() {
        skip_space();
        std::uint64_t value = 0;
        std::size_t start = position_;
        while (position_ < bytes_.size() && is_digit(static_cast<char>(bytes_[position_]))) {
            value = value * 10 + (bytes_[position_] - '0');
            if (value > largest_number) return std::nullopt;
            ++position_;
        }
        // A number that reaches the end may go on in the bytes not yet read.
        if (position_ == bytes_.size()) {
            ran_out_ = true;
            if (!whole_) return std::nullopt;
        }
        if (position_ == start) return std::nullopt;
        return value;
    }

    // One plain PBM sample: a single '0' or '1', which need not be separated.
    std::optional<std::uint8_t> bit() {
        skip_space();
        if (position_ == bytes_.size()) {
            ran_out_ = true;
            return std::nullopt;
        }
        std::uint8_t c = bytes_[position_];
        if (c != '0' && c != '1') return std::nullopt;
        ++position_;
        return static_cast<std::uint8_t>(c - '0');
    }

    // The single whitespace byte that ends the header of a raw raster.
    bool one_space() {
        if (position_ == bytes_.size()) {
            ran_out_ = true;
            return false;
        }
        if (!is_space(bytes_[position_])) return false;
        ++position_;
        return true;
    }

    // A PAM header line, without its line end; nothing at the end of the bytes.
    std::optional<std::string_view> line() {
        auto text = next_line(bytes_, position_);
        if (!text) ran_out_ = true;
        return text;
    }

private:
    std::span<const std::uint8_t> bytes_;
    bool whole_;
    bool in_comment_;
    std::size_t position_ = 0;
    bool ran_out_ = false;
};

// The samples of a plain raster, read through the Source a block at a time.
// Encoders write a sample as at most five digits and a separator (a PBM
// pixel as one or two characters), in lines of at most 70; `most_bytes`
// bounds the raster's bytes, comments and whitespace included, so that it
// costs no more than a fixed multiple of its samples.
class PlainRaster {
public:
    PlainRaster(Source& source, std::size_t offset, std::uint64_t most_bytes)
        : window_(source, pnm_format, "raster cut short", offset, block_), end_(offset + most_bytes) {}

    // The next sample (a bit of a plain PBM, else a number), or nothing when
    // it is bad or missing; cut_short() tells the two apart.
    Result<std::optional<std::uint64_t>> next(bool bit) {
        for (;;) {
            tokens_.skip_space();
            const std::size_t start = tokens_.position();
            std::optional<std::uint64_t> value;
            if (bit) {
                if (auto b = tokens_.bit()) value = *b;
            } else {
                value = tokens_.number();
            }
            if (value || whole_ || !tokens_.ran_out()) return value;
            // The bytes in view ended inside this token: read on from its start.
            if (auto refilled = refill(start); !refilled) return tl::unexpected(refilled.error());
        }
    }
    bool cut_short() const { return whole_ && tokens_.position() == view_.size(); }

private:
    Result<void> refill(std::size_t start) {
        // A token as long as a block (a number of that many leading zeros) is
        // no encoder's.
        if (start == 0 && !view_.empty()) return pnm_format.damaged("sample longer than any encoder writes");
        window_.advance(start);
        if (window_.offset() > end_) return pnm_format.damaged("plain raster far longer than its samples");
        auto view = window_.look(view_.size() - start + 1);
        if (!view) return tl::unexpected(view.error());
        view_ = *view;
        whole_ = window_.reaches_end();
        tokens_ = Tokens(view_, whole_, tokens_.in_comment());
        return {};
    }

    static constexpr std::size_t block_ = 64 * 1024;
    ReadWindow window_;
    std::uint64_t end_;
    std::span<const std::uint8_t> view_;  // from the cursor on
    bool whole_ = false;
    Tokens tokens_{{}, false};
};

Result<Header> parse_pnm_header(Tokens& tokens, int kind) {
    Header header;
    header.encoding = kind <= 3 ? Encoding::plain : Encoding::raw;
    header.bitmap = kind == 1 || kind == 4;
    header.channels = (kind == 3 || kind == 6) ? 3 : 1;

    auto width = tokens.number();
    if (!width) return pnm_format.damaged("bad width");
    auto height = tokens.number();
    if (!height) return pnm_format.damaged("bad height");
    header.width = *width;
    header.height = *height;
    if (!header.bitmap) {
        auto maxval = tokens.number();
        if (!maxval || *maxval == 0 || *maxval > 65535) return pnm_format.damaged("bad maxval");
        header.maxval = static_cast<std::uint32_t>(*maxval);
    }
    if (header.encoding == Encoding::raw && !tokens.one_space()) {
        return pnm_format.damaged("no whitespace after the header");
    }
    header.raster = tokens.position();
    return header;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    auto value = parse_decimal(text, 10);
    if (value && *value > largest_number) return std::nullopt;
    return value;
}

Result<Header> parse_pam_header(Tokens& tokens) {
    Header header;
    std::optional<std::uint64_t> width, height, depth, maxval;
    std::optional<std::string> tuple_type;
    // The magic's own line end.
    if (!tokens.one_space()) return pnm_format.damaged("bad magic");
    for (;;) {
        auto line = tokens.line();
        if (!line) return pnm_format.damaged("PAM header cut short");
        std::string_view text = trim(*line, any_whitespace);
        if (text.empty() || text.front() == '#') continue;
        std::size_t split = 0;
        while (split < text.size() && !is_space(static_cast<std::uint8_t>(text[split]))) ++split;
        std::string_view keyword = text.substr(0, split);
        std::string_view value = trim(text.substr(split), any_whitespace);
        if (keyword == "ENDHDR") break;
        if (keyword == "TUPLTYPE") {
            tuple_type = std::string(value);
            continue;
        }
        std::optional<std::uint64_t>* field = keyword == "WIDTH"    ? &width
                                              : keyword == "HEIGHT" ? &height
                                              : keyword == "DEPTH"  ? &depth
                                              : keyword == "MAXVAL" ? &maxval
                                                                    : nullptr;
        if (field == nullptr) return pnm_format.damaged("unknown PAM header line");
        *field = parse_number(value);
        if (!*field) return pnm_format.damaged("bad PAM " + std::string(keyword));
    }
    if (!width || !height || !depth || !maxval) return pnm_format.damaged("PAM header lacks a field");
    if (*maxval == 0 || *maxval > 65535) return pnm_format.damaged("bad maxval");

    // A file without a tuple type is read by its depth.
    struct TupleType {
        std::string_view name;
        std::size_t channels;
    };
    constexpr TupleType tuple_types[] = {
        {"BLACKANDWHITE", 1}, {"GRAYSCALE", 1}, {"RGB", 3},
        {"BLACKANDWHITE_ALPHA", 2}, {"GRAYSCALE_ALPHA", 2}, {"RGB_ALPHA", 4},
    };
    if (tuple_type) {
        auto known = std::ranges::find(tuple_types, *tuple_type, &TupleType::name);
        if (known == std::end(tuple_types)) {
            return pnm_format.unsupported("unsupported PAM tuple type " + *tuple_type);
        }
        if (known->channels != *depth) return pnm_format.damaged("PAM depth does not fit the tuple type");
    } else if (*depth < 1 || *depth > 4) {
        return pnm_format.unsupported("unsupported PAM depth");
    }
    header.width = *width;
    header.height = *height;
    header.channels = static_cast<std::size_t>(*depth);
    header.maxval = static_cast<std::uint32_t>(*maxval);
    header.encoding = Encoding::raw;
    header.raster = tokens.position();
    return header;
}

Result<Header> parse_header(std::span<const std::uint8_t> bytes, bool whole, bool& ran_out) {
    Tokens tokens(bytes, whole);
    Result<Header> header = pnm_format.damaged("bad magic");
    if (bytes.size() < 2) {
        ran_out = true;
    } else if (bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '6') {
        tokens = Tokens(bytes.subspan(2), whole);
        header = parse_pnm_header(tokens, bytes[1] - '0');
    } else if (bytes[0] == 'P' && bytes[1] == '7') {
        tokens = Tokens(bytes.subspan(2), whole);
        header = parse_pam_header(tokens);
    }
    ran_out = ran_out || tokens.ran_out();
    if (header) header->raster += 2;
    return header;
}

SampleLayout layout_of(const Header& header) {
    bool wide = header.maxval > 255;
    switch (header.channels) {
    case 1: return wide ? SampleLayout::gray16 : SampleLayout::gray8;
    case 2: return wide ? SampleLayout::gray_alpha16 : SampleLayout::gray_alpha8;
    case 3: return wide ? SampleLayout::rgb16 : SampleLayout::rgb8;
    default: return wide ? SampleLayout::rgba16 : SampleLayout::rgba8;
    }
}

// Every sample value to its 8-bit picture value: scaled to the layout's range
// (rounded), then, for 16-bit layouts, narrowed as any 16-bit sample is.
// Values above maxval, up to `most`, take maxval's.
std::vector<std::uint8_t> sample_table(std::uint32_t maxval, std::uint32_t most) {
    const bool wide = maxval > 255;
    const std::uint32_t top = wide ? 65535 : 255;
    std::vector<std::uint8_t> table(std::size_t{most} + 1);
    for (std::uint32_t v = 0; v <= most; ++v) {
        const std::uint64_t scaled = (std::uint64_t{std::min(v, maxval)} * top + maxval / 2) / maxval;
        table[v] = wide ? sample16_to_8(static_cast<std::uint16_t>(scaled)) : static_cast<std::uint8_t>(scaled);
    }
    return table;
}

// A raw bitmap row: 1 is black, padding bits after the last pixel ignored.
void bits_to_rgba8(const std::uint8_t* in, std::uint8_t* out, std::size_t width) {
    for (std::size_t x = 0; x < width; ++x) {
        const std::uint8_t v = ((in[x / 8] >> (7 - x % 8)) & 1) ? 0 : 255;
        out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = v;
        out[4 * x + 3] = 255;
    }
}

}  // namespace

Result<DecodedImage> decode_pnm(Source& source, std::uint64_t budget) {
    // Comments may make the header long.
    auto header = read_growing_header(source, pnm_format, parse_header);
    if (!header) return tl::unexpected(header.error());

    const SampleLayout layout = layout_of(*header);
    if (auto within = pnm_format.check_budget(header->width, header->height, layout, budget); !within) {
        return tl::unexpected(within.error());
    }
    const std::size_t width = static_cast<std::size_t>(header->width);
    const std::size_t height = static_cast<std::size_t>(header->height);
    const std::size_t samples_per_row = width * header->channels;

    // Raw rows stream through the Source and are converted as they come,
    // straight into the picture; a plain raster streams a token at a time.
    const bool wide = header->maxval > 255;
    const std::size_t row_bytes = header->bitmap ? (width + 7) / 8 : samples_per_row * (wide ? 2 : 1);
    const std::uint64_t size = source.known_size().value_or(0);
    const std::uint64_t raster_size = size > header->raster ? size - header->raster : 0;
    if (header->encoding == Encoding::raw) {
        // Raw rasters have a known size: refuse a short one before allocating.
        if (height != 0 && raster_size / height < row_bytes) return pnm_format.damaged("raster cut short");
    } else {
        // A plain bitmap needs a character per pixel, other plain rasters a
        // digit and a separator per sample: a few bytes claiming a large
        // picture are refused before its memory is taken.
        const std::uint64_t least = header->bitmap ? std::uint64_t{width} * height
                                                   : 2 * std::uint64_t{samples_per_row} * height;
        if (raster_size + 1 < least) return pnm_format.damaged("raster cut short");
    }

    auto pixels = PixelBuffer::allocate(width * height * 4);
    if (!pixels) return tl::unexpected(pixels.error());
    // Gray and RGB have no alpha; PAM's alpha tuple types do.
    const bool opaque = header->channels == 1 || header->channels == 3;
    DecodedImage image{width, height, SampleLayout::rgba8, std::move(*pixels), opaque};
    // No pixels: nothing to read.
    if (width == 0 || height == 0) return image;
    std::uint8_t* out = image.samples.data();
    const std::size_t out_row = width * 4;

    if (header->encoding == Encoding::raw) {
        if (header->bitmap) {
            return stream_rows(source, pnm_format, "raster cut short", header->raster, row_bytes, height,
                               [&](const std::uint8_t* band, std::size_t first, std::size_t rows) {
                                   for (std::size_t y = 0; y < rows; ++y) {
                                       bits_to_rgba8(band + y * row_bytes, out + (first + y) * out_row, width);
                                   }
                               })
                .map([&] { return std::move(image); });
        }
        // Full-range samples need no table; others go through one into a row
        // of 8-bit samples first.
        const bool full_range = header->maxval == 255 || header->maxval == 65535;
        const std::vector<std::uint8_t> table = full_range ? std::vector<std::uint8_t>{}
                                                           : sample_table(header->maxval, wide ? 65535 : 255);
        std::vector<std::uint8_t> row(header->maxval == 255 ? 0 : samples_per_row);
        const std::size_t channels = header->channels;
        return stream_rows(
                   source, pnm_format, "raster cut short", header->raster, row_bytes, height,
                   [&](const std::uint8_t* band, std::size_t first, std::size_t rows) {
                       for (std::size_t y = 0; y < rows; ++y) {
                           const std::uint8_t* in = band + y * row_bytes;
                           std::uint8_t* o = out + (first + y) * out_row;
                           if (header->maxval == 255) {
                               samples8_to_rgba8(in, o, width, channels);
                               continue;
                           }
                           if (header->maxval == 65535) {
                               be16_to_8(in, row.data(), samples_per_row);
                           } else if (wide) {
                               for (std::size_t i = 0; i < samples_per_row; ++i) row[i] = table[be16(in + 2 * i)];
                           } else {
                               for (std::size_t i = 0; i < samples_per_row; ++i) row[i] = table[in[i]];
                           }
                           samples8_to_rgba8(row.data(), o, width, channels);
                       }
                   })
            .map([&] { return std::move(image); });
    }

    // See PlainRaster for what encoders write.
    const std::uint64_t plain_samples = header->bitmap ? std::uint64_t{width} * height : samples_per_row * height;
    PlainRaster plain(source, header->raster, 8 * plain_samples + (std::uint64_t{1} << 20));
    const std::vector<std::uint8_t> table = header->bitmap ? std::vector<std::uint8_t>{0, 255}
                                                           : sample_table(header->maxval, header->maxval);
    const std::uint64_t most = table.size() - 1;
    std::vector<std::uint8_t> row(samples_per_row);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t i = 0; i < samples_per_row; ++i) {
            auto value = plain.next(header->bitmap);
            if (!value) return tl::unexpected(value.error());
            if (!*value) {
                return pnm_format.damaged(plain.cut_short()       ? "raster cut short"
                                          : header->bitmap ? "bad PBM sample"
                                                                  : "bad sample");
            }
            // 1 is black in a bitmap.
            row[i] = header->bitmap ? table[1 - **value] : table[std::min(**value, most)];
        }
        samples8_to_rgba8(row.data(), out + y * out_row, width, header->channels);
    }
    return image;
}

}  // namespace trovix
