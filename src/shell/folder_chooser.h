#pragma once

#include <optional>

#include "path/path.h"

namespace trovix::shell {

// The native GTK 3 folder chooser: blocks until the user answers, and gives
// the chosen folder, or nothing when cancelled, closed, not local, not UTF-8,
// or when GTK cannot start.
std::optional<Path> choose_folder();

}  // namespace trovix::shell
