#include "files/listing.h"

namespace trovix {

std::vector<Path> load_images(std::string_view) { return {}; }

}  // namespace trovix
