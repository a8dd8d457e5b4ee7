#include "files/copy.h"

namespace trovix {

void copy_image(std::string_view, std::string_view) {}

}  // namespace trovix
