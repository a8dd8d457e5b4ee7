#include "shell/events.h"

namespace trovix::shell {
namespace {

bool window_event_needs_frame(Uint8 event) {
    switch (event) {
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_EXPOSED:  // the system lost the window's content
    case SDL_WINDOWEVENT_RESIZED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_MAXIMIZED:
    case SDL_WINDOWEVENT_RESTORED:
    case SDL_WINDOWEVENT_ENTER:
    case SDL_WINDOWEVENT_LEAVE:
    case SDL_WINDOWEVENT_FOCUS_GAINED:
    case SDL_WINDOWEVENT_FOCUS_LOST:
    case SDL_WINDOWEVENT_DISPLAY_CHANGED:  // the scale factor may differ there
        return true;
    default:  // moved, hidden, minimized, close, take focus, hit test, ICC profile
        return false;
    }
}

}  // namespace

void EventBatch::add(const SDL_Event& event) {
    switch (event.type) {
    case SDL_QUIT:
        close_requested = true;
        break;
    case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_CLOSE) close_requested = true;
        needs_frame |= window_event_needs_frame(event.window.event);
        break;
    case SDL_KEYDOWN:
        // By the key's meaning on the layout (keycode), not its place (scancode),
        // repeats included, whatever the modifiers.
        if (event.key.keysym.sym == SDLK_x) keys.x = true;
        if (event.key.keysym.sym == SDLK_c) keys.c = true;
        needs_frame = true;
        break;
    case SDL_MOUSEBUTTONDOWN:
        button_went_down_ = true;
        needs_frame = true;
        break;
    case SDL_MOUSEBUTTONUP:
        if (button_went_down_) needs_follow_up = true;
        needs_frame = true;
        break;
    case SDL_KEYUP:
    case SDL_TEXTINPUT:
    case SDL_TEXTEDITING:
    case SDL_MOUSEMOTION:
    case SDL_MOUSEWHEEL:
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
    case SDL_DROPBEGIN:
    case SDL_DROPCOMPLETE:
        needs_frame = true;
        break;
    default:
        break;
    }
}

}  // namespace trovix::shell
