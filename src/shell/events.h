#pragma once
// Grouping the window's events into frames.

#include <SDL.h>

#include "screen/frame.h"

namespace trovix::shell {

// What one batch of events (those that arrived together) asks of the shell.
struct EventBatch {
    bool needs_frame = false;     // at least one event that changes what is drawn
    bool close_requested = false;
    // A button went down and up again within the batch. Dear ImGui sees the
    // press in the batch's frame and the release only in a later one, so the
    // shell draws one more frame at once rather than leave the click hanging
    // until the next event.
    bool needs_follow_up = false;
    PressedKeys keys;

    void add(const SDL_Event& event);

private:
    bool button_went_down_ = false;
};

}  // namespace trovix::shell
