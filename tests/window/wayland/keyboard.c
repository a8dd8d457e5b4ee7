// Types on a Wayland compositor through a virtual keyboard, for the window
// tests: the headless compositor has no input devices of its own.
//
//   trovix-wl-keyboard 'key ctrl+l' 'type /tmp/pictures' 'key Return'
//   trovix-wl-keyboard 'layout ru' 'keycode 53'
//
// "key" takes xkb key names joined by "+", the last being the key and the
// others modifiers (shift, ctrl, alt); "type" types each character of the
// rest of the command; "keycode" presses the key of that X11 key code (53 is
// where a US keyboard has X), whatever it means on the layout; "sleep" waits
// the given milliseconds. Keys go to whichever window the compositor has
// focused. The keyboard has the US layout, or the one that a first command
// "layout NAME [VARIANT]" names (xkb names, as setxkbmap takes them: "ru",
// "us dvorak").
#define _GNU_SOURCE
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

static struct wl_seat* seat;
static struct zwp_virtual_keyboard_manager_v1* manager;
static struct zwp_virtual_keyboard_v1* keyboard;
static struct wl_display* display;
static struct xkb_keymap* keymap;

static void on_global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                      uint32_t version) {
    (void)data;
    (void)version;
    if (strcmp(interface, wl_seat_interface.name) == 0 && !seat)
        seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
    else if (strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
        manager = wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1);
}

static void on_global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

static void die(const char* message, const char* detail) {
    fprintf(stderr, "trovix-wl-keyboard: %s%s%s\n", message, detail ? ": " : "", detail ? detail : "");
    exit(2);
}

static uint32_t now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint32_t)(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

static void pause_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, NULL);
}

// Finds the key that gives `sym` on the first layout; *shifted tells whether
// it sits on the second level (Shift) of that key.
static int find_key(xkb_keysym_t sym, int* shifted) {
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
        for (xkb_level_index_t level = 0; level < 2; ++level) {
            const xkb_keysym_t* syms;
            int count = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
            if (count == 1 && syms[0] == sym) {
                *shifted = level == 1;
                return (int)code - 8;  // xkb key codes are evdev codes plus 8
            }
        }
    }
    return -1;
}

static void send_mods(uint32_t mods) {
    zwp_virtual_keyboard_v1_modifiers(keyboard, mods, 0, 0, 0);
    wl_display_roundtrip(display);
}

static void send_key(int code, uint32_t state) {
    zwp_virtual_keyboard_v1_key(keyboard, now_ms(), (uint32_t)code, state);
    wl_display_roundtrip(display);
}

// The modifiers that commands may name, with the key that holds each down.
static const struct {
    const char* command_name;
    const char* xkb_name;
    xkb_keysym_t key;
} modifiers[] = {
    {"shift", XKB_MOD_NAME_SHIFT, XKB_KEY_Shift_L},
    {"ctrl", XKB_MOD_NAME_CTRL, XKB_KEY_Control_L},
    {"alt", XKB_MOD_NAME_ALT, XKB_KEY_Alt_L},
};
enum { modifier_count = sizeof modifiers / sizeof modifiers[0] };

static uint32_t modifier_mask(int which) { return 1u << xkb_keymap_mod_get_index(keymap, modifiers[which].xkb_name); }

static int modifier_key(int which) {
    int shifted;
    return find_key(modifiers[which].key, &shifted);
}

// Presses and releases the key of evdev code `code` with the modifiers in
// `held` (bit i for modifiers[i]) held down. The modifier keys themselves are
// pressed too: toolkits differ in whether they follow the compositor's
// modifier state or the modifier keys' own events.
static void tap_code(int code, unsigned held) {
    uint32_t mods = 0;
    for (int i = 0; i < modifier_count; ++i) {
        if (!(held & (1u << i))) continue;
        mods |= modifier_mask(i);
        send_key(modifier_key(i), WL_KEYBOARD_KEY_STATE_PRESSED);
        send_mods(mods);
    }
    send_key(code, WL_KEYBOARD_KEY_STATE_PRESSED);
    pause_ms(30);
    send_key(code, WL_KEYBOARD_KEY_STATE_RELEASED);
    for (int i = modifier_count - 1; i >= 0; --i) {
        if (!(held & (1u << i))) continue;
        mods &= ~modifier_mask(i);
        send_key(modifier_key(i), WL_KEYBOARD_KEY_STATE_RELEASED);
        send_mods(mods);
    }
    pause_ms(30);
}

// The same for the key that gives `sym`, with Shift if it is on that level.
static void tap(xkb_keysym_t sym, unsigned held, const char* name) {
    int shifted = 0;
    int code = find_key(sym, &shifted);
    if (code < 0) die("no key on the layout for", name);
    if (shifted) held |= 1u;  // modifiers[0] is Shift
    tap_code(code, held);
}

static void press_combination(char* text) {
    unsigned held = 0;
    char* key = text;
    for (char* plus; (plus = strchr(key, '+')) && plus[1] != '\0'; key = plus + 1) {
        *plus = '\0';
        int which = 0;
        while (which < modifier_count && strcasecmp(key, modifiers[which].command_name) != 0) ++which;
        if (which == modifier_count) die("unknown modifier", key);
        held |= 1u << which;
    }
    xkb_keysym_t sym = xkb_keysym_from_name(key, XKB_KEYSYM_NO_FLAGS);
    if (sym == XKB_KEY_NoSymbol) sym = xkb_keysym_from_name(key, XKB_KEYSYM_CASE_INSENSITIVE);
    if (sym == XKB_KEY_NoSymbol) die("unknown key", key);
    tap(sym, held, key);
}

static void type_text(const char* text) {
    for (const char* c = text; *c; ++c) {
        if ((unsigned char)*c >= 0x80) die("only ASCII can be typed", text);
        char name[2] = {*c, '\0'};
        tap(xkb_utf32_to_keysym((uint32_t)(unsigned char)*c), 0, name);
    }
}

int main(int argc, char** argv) {
    display = wl_display_connect(NULL);
    if (!display) die("cannot connect to the Wayland display", getenv("WAYLAND_DISPLAY"));
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    wl_display_roundtrip(display);
    if (!seat || !manager) die("the compositor offers no seat or no virtual keyboard", NULL);

    // The layout's names: "layout ru" or "layout us dvorak" as the first command.
    char layout[64] = "us", variant[64] = "";
    int first = 1;
    if (argc > 1 && strncmp(argv[1], "layout ", 7) == 0) {
        if (sscanf(argv[1] + 7, "%63s %63s", layout, variant) < 1) die("no layout named in", argv[1]);
        first = 2;
    }
    struct xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    struct xkb_rule_names names = {"evdev", "pc105", layout, variant, ""};
    keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) die("cannot make the keymap of layout", argv[first - 1]);
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    size_t size = strlen(text) + 1;
    int fd = memfd_create("keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text, size) != (ssize_t)size) die("cannot write the keymap", NULL);

    keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, (uint32_t)size);
    wl_display_roundtrip(display);
    // The compositor hands the new keymap to the focused client; give it time
    // to arrive before the first key does.
    pause_ms(100);

    for (int i = first; i < argc; ++i) {
        char* command = argv[i];
        if (strncmp(command, "key ", 4) == 0)
            press_combination(command + 4);
        else if (strncmp(command, "keycode ", 8) == 0)
            tap_code(atoi(command + 8) - 8, 0);  // X11 key codes are evdev codes plus 8
        else if (strncmp(command, "type ", 5) == 0)
            type_text(command + 5);
        else if (strncmp(command, "sleep ", 6) == 0)
            pause_ms(atol(command + 6));
        else
            die("unknown command", command);
    }

    pause_ms(50);
    zwp_virtual_keyboard_v1_destroy(keyboard);
    wl_display_roundtrip(display);
    wl_display_disconnect(display);
    close(fd);
    free(text);
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    return 0;
}
