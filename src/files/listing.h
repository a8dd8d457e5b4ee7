#pragma once

#include <string_view>
#include <vector>

#include "path/path.h"

namespace trovix {

// The regular files that stand directly in `folder`, in the order the system
// gives the entries, each joined to the folder's path. Symbolic links, folders
// and special files are left out. Every failure is a fatal stop.
std::vector<Path> load_images(std::string_view folder);

}  // namespace trovix
