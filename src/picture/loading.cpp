#include "picture/loading.h"

#include <array>
#include <new>
#include <string>
#include <vector>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "picture/convert.h"
#include "picture/formats/formats.h"
#include "path/path.h"
#include "unique_fd.h"

namespace trovix {
namespace {

using DecodeFn = Result<DecodedImage> (*)(Source&, std::uint64_t budget);

struct Format {
    std::string_view name;                        // lower case; names the fuzz target
    std::array<std::string_view, 4> extensions;  // lower case; unused slots empty
    DecodeFn decode;                              // null: refused whatever the file holds
};

// The only place that knows every format. The fuzz targets, scripts/fuzz and
// the README's table follow it through format_table (a test compares them).
constexpr Format formats[] = {
    {"png", {"png"}, decode_png},
    {"jpeg", {"jpg", "jpeg"}, decode_jpeg},
    {"gif", {"gif"}, decode_gif},
    {"webp", {"webp"}, decode_webp},
    {"pnm", {"pbm", "pgm", "ppm", "pam"}, decode_pnm},
    {"tiff", {"tif", "tiff"}, decode_tiff},
    {"tga", {"tga"}, decode_tga},
    {"dds", {"dds"}, decode_dds},
    {"bmp", {"bmp"}, decode_bmp},
    {"ico", {"ico"}, decode_ico},
    {"hdr", {"hdr"}, decode_hdr},
    {"exr", {"exr"}, decode_exr},
    {"farbfeld", {"ff", "farbfeld"}, decode_farbfeld},
    {"qoi", {"qoi"}, decode_qoi},
    {"avif", {"avif"}, nullptr},
};

bool equal_ascii_lowercase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

const Format* find_format(std::string_view extension) {
    // Only ASCII letters fold; an extension that is not UTF-8 matches nothing
    // because every listed one is plain ASCII.
    for (const Format& format : formats) {
        for (std::string_view listed : format.extensions) {
            if (!listed.empty() && equal_ascii_lowercase(extension, listed)) return &format;
        }
    }
    return nullptr;
}

}  // namespace

std::vector<FormatInfo> format_table() {
    std::vector<FormatInfo> table;
    for (const Format& format : formats) {
        FormatInfo info{format.name, {}, format.decode != nullptr};
        for (std::string_view extension : format.extensions) {
            if (!extension.empty()) info.extensions.push_back(extension);
        }
        table.push_back(std::move(info));
    }
    return table;
}

std::optional<std::string_view> file_extension(std::string_view path) {
    auto name = final_name(path);
    if (!name) return std::nullopt;
    std::size_t dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name->substr(dot + 1);
}

Result<DecodedImage> decode_straight_rgba(std::string_view extension, Source& source, std::uint64_t budget) {
    const Format* format = find_format(extension);
    if (format == nullptr) return fail(LoadErrorKind::unsupported, "unsupported file extension");
    if (format->decode == nullptr) return fail(LoadErrorKind::unsupported, "format not supported");

    // Decoders allocate their bookkeeping through the standard library and the
    // codecs' C++ readers; running out of memory there is a failed load like
    // any other, never the end of the program. Worker threads catch their own.
    Result<DecodedImage> rgba = fail(LoadErrorKind::memory_limit, "out of memory");
    try {
        auto decoded = format->decode(source, budget);
        if (!decoded) return decoded;
        rgba = to_rgba8(std::move(*decoded));
    } catch (const std::bad_alloc&) {
        return fail(LoadErrorKind::memory_limit, std::string(format->name) + ": out of memory");
    }
    if (!rgba) return rgba;
    // Decoders refuse an oversized side from their header; this holds the
    // picture to it whatever a decoder's header told.
    if (rgba->width > max_dimension || rgba->height > max_dimension) {
        return fail(LoadErrorKind::dimension_limit, "image of " + std::to_string(rgba->width) + " x " +
                                                        std::to_string(rgba->height) + " is too large");
    }
    return rgba;
}

Result<DecodedImage> load_straight_rgba(std::string_view path) {
    std::string path_z(path);
    // The listing leaves out everything but regular files, yet the name may
    // have been replaced since: a fifo would block a plain open until a writer
    // comes, which may be never. Not blocking does not change how a regular
    // file reads; O_NOCTTY keeps a terminal from becoming ours.
    UniqueFd fd(::open(path_z.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        int error = errno;
        return fail(LoadErrorKind::open, "cannot open file", error);
    }
    struct stat status;
    if (::fstat(fd.get(), &status) != 0) {
        int error = errno;
        return fail(LoadErrorKind::open, "cannot open file", error);
    }
    if (!S_ISREG(status.st_mode)) return fail(LoadErrorKind::open, "not a regular file");
    // The name alone chooses the format, and only after the file opened: a
    // file that cannot be opened is an open failure whatever its name.
    auto extension = file_extension(path);
    if (!extension) return fail(LoadErrorKind::unsupported, "file name has no extension");

    Source source = Source::from_fd(fd.get());
    return decode_straight_rgba(*extension, source);
}

Result<Picture> load_image(std::string_view path) {
    auto image = load_straight_rgba(path);
    if (!image) return tl::unexpected(std::move(image.error()));
    // An opaque picture is its own premultiplication; skipping it saves a
    // pass over the whole picture.
    if (!image->opaque) premultiply(image->samples.bytes());
    return Picture{image->width, image->height, std::move(image->samples)};
}

}  // namespace trovix
