#pragma once

#include <SDL.h>

namespace trovix::shell {

// SDL 2 centres every new X11 window and marks the place as chosen by the
// user, which window managers obey. The window should be placed by the
// window manager instead: this withdraws the request from the hidden window
// before it is first shown (without a window manager it opens at the top
// left, where X puts windows that ask for nothing).
void leave_placement_to_window_manager(SDL_Window* window);

}  // namespace trovix::shell
