/*
 * Builds SDL events by hand, folds them into an EventBatch and checks the flags and counters the
 * batch ends up with. No window or event queue takes part: the helpers make single events,
 * batch_of adds them in the order given, and the tests read the result. That order is part of the
 * input, since a press followed by a release means something other than the reverse. Most tests
 * use a batch built without an action event type; the action test passes one to the constructor.
 */
#include "shell/events.h"

#include <initializer_list>

#include <gtest/gtest.h>

namespace trovix::shell {
namespace {

// The keycode carries what the layout says a key means and the scancode where the key sits. With
// the scancode left at its unknown default, a case can match by meaning only, so cases about a
// key's place must pass one.
SDL_Event key(Uint32 type, SDL_Keycode sym, Uint8 repeat = 0, Uint16 mod = KMOD_NONE,
              SDL_Scancode scancode = SDL_SCANCODE_UNKNOWN) {
    SDL_Event event{};
    event.type = type;
    event.key.keysym.sym = sym;
    event.key.keysym.scancode = scancode;
    event.key.keysym.mod = mod;
    event.key.repeat = repeat;
    // Keeps the state field in agreement with the event type, as SDL delivers it; any type other
    // than SDL_KEYDOWN counts as released.
    event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    return event;
}

SDL_Event window_event(Uint8 what) {
    SDL_Event event{};
    event.type = SDL_WINDOWEVENT;
    event.window.event = what;
    return event;
}

// Nothing but the type is set, so this suits only events whose other fields don't matter to the
// check.
SDL_Event of_type(Uint32 type) {
    SDL_Event event{};
    event.type = type;
    return event;
}

// The batch is default-constructed and therefore knows no action event type. Events go in one by
// one, first to last, so a test can rely on their order.
EventBatch batch_of(std::initializer_list<SDL_Event> events) {
    EventBatch batch;
    for (const SDL_Event& event : events) batch.add(event);
    return batch;
}

// The meaning of a key decides first, and its place is used only where the layout gives no Latin
// meaning. So 0x447 on the X key counts as x, and so does an unknown keycode there, while SDLK_w
// or 0xE7 on the same key does not. Auto-repeat counts as a press here; a release never does.
TEST(EventBatchKeys, PressesCountByMeaningWhateverTheModifiers) {
    struct Case {
        const char* name;
        // Filled while the table is being built, so the loop below only compares finished results.
        EventBatch batch;
        bool x;
        bool c;
    };
    const Case cases[] = {
        {"press", batch_of({key(SDL_KEYDOWN, SDLK_x)}), true, false},
        {"press_and_release_together", batch_of({key(SDL_KEYDOWN, SDLK_c), key(SDL_KEYUP, SDLK_c)}), false, true},
        {"release_alone", batch_of({key(SDL_KEYUP, SDLK_x)}), false, false},
        {"auto_repeat", batch_of({key(SDL_KEYDOWN, SDLK_x, 1)}), true, false},
        {"several_presses_and_both_keys",
         batch_of({key(SDL_KEYDOWN, SDLK_x), key(SDL_KEYDOWN, SDLK_x, 1), key(SDL_KEYDOWN, SDLK_c)}), true, true},
        {"with_shift_and_ctrl", batch_of({key(SDL_KEYDOWN, SDLK_c, 0, KMOD_LSHIFT | KMOD_LCTRL)}), false, true},
        // On an AZERTY-like layout the key in X's place means something else.
        {"place_of_x_other_meaning", batch_of({key(SDL_KEYDOWN, SDLK_w, 0, KMOD_NONE, SDL_SCANCODE_X)}), false,
         false},
        {"meaning_x_other_place", batch_of({key(SDL_KEYDOWN, SDLK_x, 0, KMOD_NONE, SDL_SCANCODE_B)}), true, false},
        {"other_keys", batch_of({key(SDL_KEYDOWN, SDLK_v), key(SDL_KEYDOWN, SDLK_RETURN)}), false, false},
        // Layouts without Latin letters: the keys where a US keyboard has X and C.
        {"cyrillic_by_place", batch_of({key(SDL_KEYDOWN, 0x447, 0, KMOD_NONE, SDL_SCANCODE_X)}), true, false},
        {"greek_by_place", batch_of({key(SDL_KEYDOWN, 0x3C8, 0, KMOD_NONE, SDL_SCANCODE_C)}), false, true},
        {"hebrew_by_place_with_ctrl", batch_of({key(SDL_KEYDOWN, 0x5D1, 0, KMOD_LCTRL, SDL_SCANCODE_C)}), false,
         true},
        {"no_meaning_by_place", batch_of({key(SDL_KEYDOWN, SDLK_UNKNOWN, 0, KMOD_NONE, SDL_SCANCODE_X)}), true,
         false},
        {"cyrillic_elsewhere", batch_of({key(SDL_KEYDOWN, 0x441, 0, KMOD_NONE, SDL_SCANCODE_V)}), false, false},
        // A Latin letter in that place is the layout's own key, not X.
        {"accented_latin_in_place_of_x", batch_of({key(SDL_KEYDOWN, 0xE7, 0, KMOD_NONE, SDL_SCANCODE_X)}), false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.batch.keys.x, c.x);
        EXPECT_EQ(c.batch.keys.c, c.c);
        // Holds for every row, including a lone release and keys that mean nothing here: a key
        // event asks for a frame whether or not it sets a flag.
        EXPECT_TRUE(c.batch.needs_frame);
    }
}

// Focus steps are a signed sum over the batch: Tab adds one, a repeated Tab adds another, and
// Shift turns the step into -1. Tab with Alt or Ctrl adds nothing. Activation differs in that a
// repeat is ignored, so holding Space does not press a button again and again.
TEST(EventBatchKeys, TabReturnSpaceAndEscapeMoveAndUseTheFocus) {
    struct Case {
        const char* name;
        EventBatch batch;
        int focus_steps;
        bool activate;
        bool escape;
    };
    const Case cases[] = {
        {"tab", batch_of({key(SDL_KEYDOWN, SDLK_TAB)}), 1, false, false},
        {"two_tabs_and_a_repeat", batch_of({key(SDL_KEYDOWN, SDLK_TAB), key(SDL_KEYDOWN, SDLK_TAB, 1)}), 2, false,
         false},
        {"shift_tab", batch_of({key(SDL_KEYDOWN, SDLK_TAB, 0, KMOD_RSHIFT)}), -1, false, false},
        {"desktop_tabs", batch_of({key(SDL_KEYDOWN, SDLK_TAB, 0, KMOD_LALT), key(SDL_KEYDOWN, SDLK_TAB, 0, KMOD_LCTRL)}),
         0, false, false},
        {"return", batch_of({key(SDL_KEYDOWN, SDLK_RETURN)}), 0, true, false},
        {"keypad_enter", batch_of({key(SDL_KEYDOWN, SDLK_KP_ENTER)}), 0, true, false},
        {"space", batch_of({key(SDL_KEYDOWN, SDLK_SPACE)}), 0, true, false},
        {"held_space_repeats", batch_of({key(SDL_KEYDOWN, SDLK_SPACE, 1)}), 0, false, false},
        {"release", batch_of({key(SDL_KEYUP, SDLK_RETURN), key(SDL_KEYUP, SDLK_TAB)}), 0, false, false},
        {"escape", batch_of({key(SDL_KEYDOWN, SDLK_ESCAPE)}), 0, false, true},
        {"other_keys", batch_of({key(SDL_KEYDOWN, SDLK_x), key(SDL_KEYDOWN, SDLK_a), key(SDL_KEYDOWN, SDLK_DOWN)}), 0,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.batch.keys.focus_steps, c.focus_steps);
        EXPECT_EQ(c.batch.keys.activate, c.activate);
        EXPECT_EQ(c.batch.keys.escape, c.escape);
    }
}

TEST(EventBatchFrames, InputDrawsAFrameAndAMoveAloneDoesNot) {
    // Mouse motion is input and draws a frame by itself; the move that does not is the window's,
    // checked further down.
    for (Uint32 type : {SDL_MOUSEMOTION, SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP, SDL_MOUSEWHEEL, SDL_TEXTINPUT,
                        SDL_KEYUP, SDL_DROPFILE, SDL_DROPBEGIN}) {
        SCOPED_TRACE(type);
        EXPECT_TRUE(batch_of({of_type(type)}).needs_frame);
    }
    for (Uint8 what : {SDL_WINDOWEVENT_LEAVE, SDL_WINDOWEVENT_ENTER, SDL_WINDOWEVENT_FOCUS_GAINED,
                       SDL_WINDOWEVENT_FOCUS_LOST, SDL_WINDOWEVENT_SIZE_CHANGED, SDL_WINDOWEVENT_RESIZED,
                       SDL_WINDOWEVENT_EXPOSED, SDL_WINDOWEVENT_DISPLAY_CHANGED}) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(batch_of({window_event(what)}).needs_frame);
    }
    EXPECT_FALSE(batch_of({window_event(SDL_WINDOWEVENT_MOVED)}).needs_frame);
    // Two events that each need no frame must not add up to one, whereas in the next check a
    // single mouse motion is enough for the whole batch.
    EXPECT_FALSE(batch_of({window_event(SDL_WINDOWEVENT_MOVED), of_type(SDL_KEYMAPCHANGED)}).needs_frame);
    EXPECT_TRUE(batch_of({window_event(SDL_WINDOWEVENT_MOVED), of_type(SDL_MOUSEMOTION)}).needs_frame);
}

TEST(EventBatchActions, AScreenReadersActionPressesItsButtonInTheNextFrame) {
    // SDL_USEREVENT is the first type in the range SDL leaves to applications; the batch
    // recognises an action by comparing with the type it was constructed with.
    constexpr Uint32 action_event = SDL_USEREVENT;
    SDL_Event source{};
    source.type = action_event;
    source.user.code = static_cast<Sint32>(FolderButton::source);
    SDL_Event destination = source;
    destination.user.code = static_cast<Sint32>(FolderButton::destination);

    EventBatch batch(action_event);
    // Destination goes in first so that the checks can tell the two codes apart: the source flag
    // has to stay false until its own event arrives.
    batch.add(destination);
    EXPECT_TRUE(batch.needs_frame);
    EXPECT_FALSE(batch.actions.source);
    EXPECT_TRUE(batch.actions.destination);
    batch.add(source);
    EXPECT_TRUE(batch.actions.source);

    // Without the bridge no event type means an action.
    EventBatch without;
    without.add(source);
    EXPECT_FALSE(without.actions.source);
}

TEST(EventBatchClose, CloseRequestsAreSeenInAnyBatch) {
    EXPECT_TRUE(batch_of({window_event(SDL_WINDOWEVENT_CLOSE)}).close_requested);
    EXPECT_TRUE(batch_of({of_type(SDL_MOUSEMOTION), of_type(SDL_QUIT)}).close_requested);
    // Hiding the window is not a request to close it.
    EXPECT_FALSE(batch_of({of_type(SDL_MOUSEMOTION), window_event(SDL_WINDOWEVENT_HIDDEN)}).close_requested);
}

TEST(EventBatchClicks, AClickWithinOneBatchAsksForAFollowUpFrame) {
    EXPECT_TRUE(batch_of({of_type(SDL_MOUSEBUTTONDOWN), of_type(SDL_MOUSEBUTTONUP)}).needs_follow_up);
    EXPECT_FALSE(batch_of({of_type(SDL_MOUSEBUTTONDOWN)}).needs_follow_up);
    // The press was served by an earlier frame; this release is seen at once.
    EXPECT_FALSE(batch_of({of_type(SDL_MOUSEBUTTONUP)}).needs_follow_up);
    // Here the release ends an earlier press and the new press is still held, so no click is
    // complete within this batch. Merely checking that both types occur would fail this case.
    EXPECT_FALSE(batch_of({of_type(SDL_MOUSEBUTTONUP), of_type(SDL_MOUSEBUTTONDOWN)}).needs_follow_up);
}

TEST(EventBatchFrames, ASizeChangeAsksForAFollowUpFrame) {
    // As a window manager's maximize arrives: all in one batch.
    EXPECT_TRUE(batch_of({window_event(SDL_WINDOWEVENT_MAXIMIZED), window_event(SDL_WINDOWEVENT_MOVED),
                          window_event(SDL_WINDOWEVENT_SIZE_CHANGED), window_event(SDL_WINDOWEVENT_RESIZED),
                          window_event(SDL_WINDOWEVENT_EXPOSED)})
                    .needs_follow_up);
    // SDL_SetWindowSize reports the new size alone.
    EXPECT_TRUE(batch_of({window_event(SDL_WINDOWEVENT_SIZE_CHANGED)}).needs_follow_up);
    // Events that keep the size draw one frame only.
    for (Uint8 what : {SDL_WINDOWEVENT_MAXIMIZED, SDL_WINDOWEVENT_RESTORED, SDL_WINDOWEVENT_EXPOSED,
                       SDL_WINDOWEVENT_MOVED, SDL_WINDOWEVENT_ENTER, SDL_WINDOWEVENT_FOCUS_GAINED}) {
        SCOPED_TRACE(what);
        // A maximize or restore event asks for nothing extra by itself; in the batch above it is
        // the size change that does. A window move is listed too, although alone it does not even
        // ask for a first frame.
        EXPECT_FALSE(batch_of({window_event(what)}).needs_follow_up);
    }
}

}  // namespace
}  // namespace trovix::shell
