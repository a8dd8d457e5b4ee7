#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "picture/image.h"
#include "picture/source.h"

namespace trovix {

// Reads the file at `path` and makes a picture of it: the format from the
// extension, the decoder given allocation_budget, conversion to 8-bit RGBA, the dimension
// limit, premultiplication. Never ends the program.
Result<Picture> load_image(std::string_view path);

// load_image without the last step: the straight (not premultiplied) 8-bit
// RGBA image after the dimension test. The decoding tool reads files through
// this, so that it sees exactly what the program sees.
Result<DecodedImage> load_straight_rgba(std::string_view path);

// What load_image does after the format is chosen, up to straight RGBA after
// the dimension test. `extension` is the file's extension as load_image reads it.
// For tools, fuzzing and tests; load_image is the program's entry and always
// passes allocation_budget, the most bytes the decoder may take for the image
// in its own sample layout.
Result<DecodedImage> decode_straight_rgba(std::string_view extension, Source& source,
                                          std::uint64_t budget = allocation_budget);

// One format of the loader's table, for tools and for the tests that hold
// the fuzz targets and the README to it.
struct FormatInfo {
    std::string_view name;                     // lower case, e.g. "jpeg"
    std::vector<std::string_view> extensions;  // lower case, as matched
    bool decoded = false;                      // false: refused whatever the file holds
};

// The table in its own order.
std::vector<FormatInfo> format_table();

// The extension by the loader's rule: the part of the last path component after
// its last "."; none when the name has no "." or only a leading one.
std::optional<std::string_view> file_extension(std::string_view path);

}  // namespace trovix
