#pragma once
// How libtiff reads a Source: through callbacks at the offsets it asks for,
// small reads served from a window read ahead, and the directory's tag data
// bounded while the file is opened.

#include <cstdint>
#include <memory>
#include <vector>

#include <tiffio.h>

#include "picture/source.h"

namespace trovix::tiff_reading {

// libtiff reads the file through these callbacks, at the offsets it asks
// for: the directory, then the strips or tiles of the first image. Nothing
// else of the file is read, so a small first page of a large file costs only
// its own bytes.
struct SourceFile {
    Source& source;
    std::uint64_t size;
    std::uint64_t position = 0;
    bool came_up_short = false;  // a read got fewer bytes than libtiff asked for
    // An allocation failed: libtiff reported an error just as malloc had
    // failed (errno ENOMEM), not an error about the file's own claims.
    bool out_of_memory = false;
    // A codec reported bad data while reading the blocks. The CCITT fax
    // codecs report a bad code word and then return the block as read, the
    // rest of it white; libtiff's other codecs fail the read as well.
    bool damaged_data = false;
    char first_error[160] = {};  // the first error libtiff reported, for the load's message
    // Small reads are served from a window of the file read ahead of them:
    // libtiff asks for each strip or tile on its own, and a picture in 16 × 16
    // tiles would otherwise cost a system call per few hundred bytes.
    std::vector<std::uint8_t> window = {};
    std::uint64_t window_start = 0;
    std::size_t window_bytes = 0;  // held, from window_start; fewer than the window's size where the file ends
    // While the directory is read, the bytes libtiff has asked for.
    bool opening = true;
    std::uint64_t opening_bytes = 0;
};

// libtiff reads the data of every tag of the directory when it opens the
// file, whether the picture needs it or not: a one-pixel picture can carry a
// gigabyte of tag data, or thousands of tags sharing 100 KB of it. What the
// picture needs is small: the strip or tile tables (8 bytes a block, at most
// 8 MiB for the 16 × 16 tiles of a 16384² picture), a colour map, JPEG
// tables. A larger read, or any read past a total, fails while the directory
// is read; libtiff then drops that tag (profiles, metadata, a layered
// editor's private data), or refuses the file when the tag is one the
// picture needs.
constexpr std::uint64_t directory_read_limit = std::uint64_t{16} << 20;
constexpr std::uint64_t directory_total_limit = std::uint64_t{32} << 20;

struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// Opens `file` for reading, libtiff's messages silenced and its buffers
// within the allocation budget; nothing when the header is not TIFF's.
TiffHandle open_source(SourceFile& file);

}  // namespace trovix::tiff_reading
