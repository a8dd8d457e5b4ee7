#pragma once

#include "app.h"
#include "screen/frame.h"

namespace trovix {

// Builds the whole window content for one frame inside one central panel:
// the folder rows, the warning or the file count, and the review area.
void update(MyApp& app, FrameContext& frame);

}  // namespace trovix
