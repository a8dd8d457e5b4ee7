#pragma once
// The whole state of a run. Everything on screen is derived anew in each frame
// from these four fields, the frame's input and the file system.

#include <cstddef>
#include <optional>
#include <vector>

#include "path/path.h"

namespace trovix {

struct MyApp {
    std::vector<Path> images;               // the source folder's files, listed anew every frame
    std::optional<Path> source_folder;      // set by "Open source folder"; never cleared
    std::optional<Path> destination_folder; // set by "Open destination folder"; never cleared
    std::size_t current_index = 0;          // only ever grows, one at a time
};

}  // namespace trovix
