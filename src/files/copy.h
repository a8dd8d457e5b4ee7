#pragma once

#include <string_view>

namespace trovix {

// Copies the file at `source` into `destination_folder` under its own name,
// overwriting a file of that name in place and giving it the source's
// permission bits. Returns when the copy is complete on disk; every failure is
// a fatal stop ("Couldn't move file: ...").
void copy_image(std::string_view source, std::string_view destination_folder);

}  // namespace trovix
