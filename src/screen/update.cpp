#include "screen/update.h"

namespace trovix {

void update(MyApp&, FrameContext&) {}

}  // namespace trovix
