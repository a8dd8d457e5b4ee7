# Helpers for the real-window tests of the folder rows, the folder chooser and
# the review, on top of lib.sh. Source it from a test instead of lib.sh.
#
# Positions are given in points and turned into pixels with SCALE (2 when the
# test sets Xft.dpi 192). The rows: the source button's centre is near
# (20, 18) and the destination button's near (20, 42) points.

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SCALE=${SCALE:-1}
pt() { echo $(($1 * SCALE)); }
shots() { "$PYTHON" "$WINDOW_LIB_DIR/screen_shots.py" "$@"; }

CHOOSER_TITLE="Select Folder"
# chooser_window (lib.sh) gives the viewable dialog, if one is open.
chooser_viewable() { chooser_window >/dev/null; }
chooser_gone() { ! chooser_window >/dev/null; }

# rest_pointer WINDOW: gives the window the focus and puts the pointer where
# it hovers nothing, so that screenshots compare equal; the motion draws a frame.
rest_pointer() {
    xdotool windowactivate --sync "$1" 2>/dev/null || xdotool windowfocus --sync "$1"
    xdotool mousemove --window "$1" "$(pt 330)" "$(pt 470)"
    xdotool mousemove --window "$1" "$(pt 331)" "$(pt 470)"
}

# open_chooser WINDOW source|destination: clicks the row's button and waits
# for the dialog, focused.
open_chooser() {
    local y
    case $2 in source) y=18 ;; destination) y=42 ;; *) fail "no row $2" ;; esac
    xdotool mousemove --window "$1" "$(pt 20)" "$(pt "$y")" click 1
    poll 15 chooser_viewable || fail "the folder chooser did not open from the $2 row"
    local dialog
    dialog=$(chooser_window)
    [ "$(xdotool getwindowname "$dialog")" = "$CHOOSER_TITLE" ] || fail "dialog title"
    xdotool windowactivate --sync "$dialog" 2>/dev/null || xdotool windowfocus --sync "$dialog"
    # GTK takes keys only once it has mapped its widgets.
    sleep 0.3
}

# chooser_accept PATH: types the path into the location bar and selects it.
chooser_accept() {
    xdotool key alt+Home
    sleep 0.1
    xdotool key ctrl+l
    sleep 0.2
    xdotool type --delay 5 "$1"
    sleep 0.3
    xdotool key Return
    poll 15 chooser_gone || fail "the folder chooser stayed open after Return"
}

chooser_escape() {
    xdotool key Escape
    poll 15 chooser_gone || fail "the folder chooser stayed open after Escape"
}

# chooser_close: the window manager's close, as the dialog's title bar offers.
chooser_close() {
    wmctrl -c "$CHOOSER_TITLE"
    poll 15 chooser_gone || fail "the folder chooser stayed open after a close request"
}

# choose WINDOW source|destination PATH: the whole sequence, then the pointer at rest.
choose() {
    open_chooser "$1" "$2"
    chooser_accept "$3"
    rest_pointer "$1"
}

# await_shot WINDOW FILE SECONDS CHECK...: takes screenshots into FILE until
# CHECK (a command, given FILE as its last argument) succeeds on one of them.
await_shot() {
    local window=$1 file=$2 seconds=$3
    shift 3
    local deadline=$((SECONDS + seconds))
    while :; do
        screenshot "$window" "$file"
        "$@" "$file" && return 0
        [ "$SECONDS" -lt "$deadline" ] || return 1
        trovix_running || return 1
        sleep 0.1
    done
}

# Region checks for await_shot.
region_same_as() { shots same "$1" "$6" "$2" "$3" "$4" "$5"; }            # REF X Y W H FILE
region_differs_from() { ! shots same "$1" "$6" "$2" "$3" "$4" "$5"; }     # REF X Y W H FILE
# panel_same_as REF FILE: the same panel apart from the buttons, whose
# hover colour depends on where the pointer last was seen: the source row right
# of its button, the destination row right of its button, and all below.
panel_same_as() {
    shots same "$1" "$2" "$(pt 140)" 0 "$(pt 360)" "$(pt 29)" &&
        shots same "$1" "$2" "$(pt 170)" "$(pt 30)" "$(pt 330)" "$(pt 26)" &&
        shots same "$1" "$2" 0 "$(pt 58)" "$(pt 500)" "$(pt 442)"
}
# text_reaches X0 Y W MIN_RIGHT MAX_RIGHT FILE: the rightmost drawn column in
# the band at Y, W wide starting at X0, lies within [MIN_RIGHT, MAX_RIGHT].
text_reaches() {
    local span
    span=$(shots extent "$6" "$1" "$2" "$3" "$(pt 14)")
    [ "$span" != none ] || return 1
    local right=${span#* }
    [ "$right" -ge "$4" ] && [ "$right" -le "$5" ]
}

# With TROVIX_KEEP_SHOTS=DIR a failing test leaves its screenshots there.
if [ -n "${TROVIX_KEEP_SHOTS:-}" ]; then
    eval "lib_$(declare -f fail)"
    fail() {
        mkdir -p "$TROVIX_KEEP_SHOTS" && cp "$TEST_OUT"/*.png "$TROVIX_KEEP_SHOTS"/ 2>/dev/null || true
        lib_fail "$@"
    }
fi
