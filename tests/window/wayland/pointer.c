// Moves and clicks a virtual pointer on a Wayland compositor, for the window
// tests: the headless compositor has no input devices of its own.
//
//   trovix-wl-pointer 'move 120 40' 'click' 'sleep 200' 'click right'
//
// "move X Y" goes to the point X, Y in the first output's logical coordinates
// (what the compositor reports as a window's position); "click" presses and
// releases the left button (or "right", "middle"); "sleep" waits the given
// milliseconds.
#define _GNU_SOURCE
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <wayland-client.h>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

// Connects to the compositor, binds the globals it needs and then carries out the arguments in
// order as pointer requests. The registry and output callbacks fill these file-level variables,
// and they run only while main is inside a roundtrip, so main reads the results after its two
// opening roundtrips. Move and click commands send their requests, close them with a frame, and
// wait for the compositor before going on. Errors found along the way end the process through die.
static struct wl_seat* seat;
static struct wl_output* output;
static struct zwlr_virtual_pointer_manager_v1* manager;
static struct wl_display* display;
static int mode_width, mode_height, scale = 1;

// Ignored, but it has to exist: libwayland calls through the listener for each event that arrives,
// and a null entry aborts the client.
static void on_geometry(void* data, struct wl_output* o, int32_t x, int32_t y, int32_t physical_width,
                        int32_t physical_height, int32_t subpixel, const char* make, const char* model,
                        int32_t transform) {
    (void)data, (void)o, (void)x, (void)y, (void)physical_width, (void)physical_height;
    (void)subpixel, (void)make, (void)model, (void)transform;
}

static void on_mode(void* data, struct wl_output* o, uint32_t flags, int32_t width, int32_t height,
                    int32_t refresh) {
    (void)data, (void)o, (void)refresh;
    // An output may list several modes; those without the current flag are skipped. With none
    // flagged, both sizes stay 0 and main stops.
    if (flags & WL_OUTPUT_MODE_CURRENT) mode_width = width, mode_height = height;
}

static void on_done(void* data, struct wl_output* o) { (void)data, (void)o; }

static void on_scale(void* data, struct wl_output* o, int32_t factor) {
    (void)data, (void)o;
    // Without this event the scale keeps its initial 1, so the division in main leaves the mode as
    // it is.
    scale = factor;
}

static const struct wl_output_listener output_listener = {
    .geometry = on_geometry, .mode = on_mode, .done = on_done, .scale = on_scale};

static void on_global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                      uint32_t version) {
    (void)data, (void)version;
    if (strcmp(interface, wl_seat_interface.name) == 0 && !seat) {
        seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
    } else if (strcmp(interface, wl_output_interface.name) == 0 && !output) {
        // Version 2 is the first that sends scale and done. Binding version 4 or later would also
        // need name and description handlers in output_listener.
        output = wl_registry_bind(registry, name, &wl_output_interface, 2);
        wl_output_add_listener(output, &output_listener, NULL);
    } else if (strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0 && version >= 2) {
        // Creating a pointer tied to an output, as main does, is a version 2 request of this
        // protocol.
        manager = wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 2);
    }
}

static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data, (void)registry, (void)name;
}

static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

static void die(const char* message, const char* detail) {
    // A null detail, such as an unset WAYLAND_DISPLAY, drops the colon as well.
    fprintf(stderr, "trovix-wl-pointer: %s%s%s\n", message, detail ? ": " : "", detail ? detail : "");
    exit(2);
}

static uint32_t now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // The cast wraps about every 49.7 days, which suits Wayland's 32-bit millisecond timestamps.
    return (uint32_t)(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

static void pause_ms(long ms) {
    // nanosleep requires the nanoseconds to be below one second, hence the split: 1250 ms becomes
    // 1 s and 250000000 ns.
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
    display = wl_display_connect(NULL);
    if (!display) die("cannot connect to the Wayland display", getenv("WAYLAND_DISPLAY"));
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    // Delivers the globals, so on_global sends its binds during this call; the events of the bound
    // output can only follow in the next roundtrip.
    wl_display_roundtrip(display);
    wl_display_roundtrip(display);  // the output's mode and scale
    if (!seat || !output || !manager) die("the compositor offers no seat, output or virtual pointer", NULL);
    if (mode_width <= 0 || mode_height <= 0) die("the output reported no current mode", NULL);
    // Absolute motion is a fraction of the output's box in the layout, which
    // is its mode divided by its scale.
    uint32_t width = (uint32_t)(mode_width / scale), height = (uint32_t)(mode_height / scale);

    struct zwlr_virtual_pointer_v1* pointer =
        zwlr_virtual_pointer_manager_v1_create_virtual_pointer_with_output(manager, seat, output);
    wl_display_roundtrip(display);

    for (int i = 1; i < argc; ++i) {
        const char* command = argv[i];
        unsigned x, y;
        if (sscanf(command, "move %u %u", &x, &y) == 2) {
            // Valid points run from 0 to width - 1 and height - 1. A negative number is read by %u
            // as a huge unsigned one and is rejected here too.
            if (x >= width || y >= height) die("point outside the output", command);
            // A 3840x2160 mode at scale 2 gives extents of 1920x1080, so "move 960 540" lands in
            // the middle.
            zwlr_virtual_pointer_v1_motion_absolute(pointer, now_ms(), x, y, width, height);
            zwlr_virtual_pointer_v1_frame(pointer);
            wl_display_roundtrip(display);
            pause_ms(50);
        } else if (strncmp(command, "click", 5) == 0) {
            const char* which = command[5] == ' ' ? command + 6 : "left";
            // 0 marks an unknown name, as none of the three button codes is 0.
            uint32_t button = strcmp(which, "left") == 0     ? BTN_LEFT
                              : strcmp(which, "right") == 0  ? BTN_RIGHT
                              : strcmp(which, "middle") == 0 ? BTN_MIDDLE
                                                             : 0;
            if (!button) die("unknown button", which);
            zwlr_virtual_pointer_v1_button(pointer, now_ms(), button, WL_POINTER_BUTTON_STATE_PRESSED);
            zwlr_virtual_pointer_v1_frame(pointer);
            wl_display_roundtrip(display);
            // A press and its release in separate frames, as a hand makes them.
            pause_ms(60);
            zwlr_virtual_pointer_v1_button(pointer, now_ms(), button, WL_POINTER_BUTTON_STATE_RELEASED);
            zwlr_virtual_pointer_v1_frame(pointer);
            wl_display_roundtrip(display);
            pause_ms(50);
        } else if (strncmp(command, "sleep ", 6) == 0) {
            pause_ms(atol(command + 6));
        } else {
            // Commands are parsed as they are reached, so those before a bad one have already
            // taken effect.
            die("unknown command", command);
        }
    }

    zwlr_virtual_pointer_v1_destroy(pointer);
    // Disconnecting does not flush queued requests, so this roundtrip delivers the destroy first.
    wl_display_roundtrip(display);
    wl_display_disconnect(display);
    return 0;
}
