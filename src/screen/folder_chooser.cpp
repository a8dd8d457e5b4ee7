#include "screen/folder_chooser.h"

namespace trovix {

std::optional<Path> choose_folder() { return std::nullopt; }

}  // namespace trovix
