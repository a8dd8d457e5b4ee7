#include "shell/x11_placement.h"

#include <SDL_syswm.h>
#include <X11/Xutil.h>

namespace trovix::shell {

void leave_placement_to_window_manager(SDL_Window* window) {
    // Through SDL, so that it knows where the window is: the Dear ImGui
    // backend measures the pointer from the window's position.
    SDL_SetWindowPosition(window, 0, 0);
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
    Display* display = info.info.x11.display;
    const Window x_window = info.info.x11.window;

    XSizeHints* hints = XAllocSizeHints();
    if (hints == nullptr) return;
    long supplied = 0;
    if (XGetWMNormalHints(display, x_window, hints, &supplied) != 0) {
        hints->flags &= ~(USPosition | PPosition);
        XSetWMNormalHints(display, x_window, hints);
        XFlush(display);
    }
    XFree(hints);
}

}  // namespace trovix::shell
