#pragma once
// Grouping the window's events into frames.

#include <SDL.h>

#include "screen/frame.h"

namespace trovix::shell {

// What one batch of events (those that arrived together) asks of the shell.
struct EventBatch {
    // `button_action_event` is the event type by which a screen reader's
    // action on a button reaches the loop; 0 for none.
    explicit EventBatch(Uint32 button_action_event = 0) : button_action_event_(button_action_event) {}

    bool needs_frame = false;     // at least one event that changes what is drawn
    bool close_requested = false;
    // The batch's frame cannot show all of it, so the shell draws one more
    // frame at once rather than leave the window wrong until the next event:
    // - A button went down and up again within the batch. Dear ImGui sees the
    //   press in the batch's frame and the release only in a later one.
    // - The window changed size. The OpenGL driver (Mesa's, on X11 and on
    //   Wayland) takes the next back buffer, at the window's size of that
    //   moment, with the first command after a swap. The shell issues one
    //   right after each swap (and when it gives memory back while idle),
    //   before the resize is known: the batch's frame is drawn into a buffer
    //   of the old size, and only its swap lets the driver take one of the
    //   new size.
    bool needs_follow_up = false;
    PressedKeys keys;
    ButtonActions actions;

    void add(const SDL_Event& event);

private:
    Uint32 button_action_event_;
    bool button_went_down_ = false;
};

}  // namespace trovix::shell
