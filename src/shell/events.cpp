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

// Letters of the Latin script, as SDL gives a key's meaning: its Unicode code
// point, lower case.
bool is_latin_letter(SDL_Keycode key) {
    const bool basic = key >= SDLK_a && key <= SDLK_z;
    const bool accented = key >= 0xC0 && key <= 0x24F && key != 0xD7 && key != 0xF7;
    return basic || accented;
}

// X and C by the letter the layout gives. Where the key gives no Latin letter
// (Cyrillic, Greek, Hebrew, Arabic layouts), the user still has X and C printed
// on it: the key is taken by its place, where a US keyboard has them.
void add_review_key(const SDL_Keysym& key, PressedKeys& keys) {
    if (key.sym == SDLK_x) keys.x = true;
    if (key.sym == SDLK_c) keys.c = true;
    if (is_latin_letter(key.sym)) return;
    if (key.scancode == SDL_SCANCODE_X) keys.x = true;
    if (key.scancode == SDL_SCANCODE_C) keys.c = true;
}

// Tab, Shift+Tab, Return, keypad Enter, space and Escape move and use the
// focus. Tab held with Ctrl, Alt or the logo key is the desktop's. A held
// Return or space presses the button once, not once per repeat.
void add_focus_key(const SDL_KeyboardEvent& event, PressedKeys& keys) {
    const SDL_Keycode key = event.keysym.sym;
    if (key == SDLK_TAB && (event.keysym.mod & (KMOD_CTRL | KMOD_ALT | KMOD_GUI)) == 0) {
        keys.focus_steps += (event.keysym.mod & KMOD_SHIFT) != 0 ? -1 : 1;
    }
    if ((key == SDLK_RETURN || key == SDLK_KP_ENTER || key == SDLK_SPACE) && event.repeat == 0) keys.activate = true;
    if (key == SDLK_ESCAPE) keys.escape = true;
}

}  // namespace

void EventBatch::add(const SDL_Event& event) {
    if (button_action_event_ != 0 && event.type == button_action_event_) {
        (static_cast<FolderButton>(event.user.code) == FolderButton::source ? actions.source : actions.destination) =
            true;
        needs_frame = true;
        return;
    }
    switch (event.type) {
    case SDL_QUIT:
        close_requested = true;
        break;
    case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_CLOSE) close_requested = true;
        needs_frame |= window_event_needs_frame(event.window.event);
        if (event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) needs_follow_up = true;
        break;
    case SDL_KEYDOWN:
        // Repeats included, whatever the modifiers.
        add_review_key(event.key.keysym, keys);
        add_focus_key(event.key, keys);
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
