# What the runners share (tests/apps/README.md), sourced by a runner:
#   . "$(dirname "$0")/lib.sh"
# Busybox-compatible POSIX sh.

app_pid=""

# app_start PROGRAM ARGS...: the program through $APP_LAUNCH in the
# background, its standard output and error in $APP_DIR/program.log.
app_start() {
    "$APP_LAUNCH" "$@" </dev/null >"$APP_DIR/program.log" 2>&1 &
    app_pid=$!
}

# app_stop: TERM, then KILL after 5 s; waits for the program.
app_stop() {
    [ -n "$app_pid" ] || return 0
    kill "$app_pid" 2>/dev/null
    i=0
    while kill -0 "$app_pid" 2>/dev/null && [ $i -lt 50 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    kill -9 "$app_pid" 2>/dev/null
    wait "$app_pid" 2>/dev/null
    app_pid=""
}

# app_fail MESSAGE...: the line on stderr, the program stopped, exit 1.
app_fail() {
    echo "$APP_RUN: $*" >&2
    app_stop
    exit 1
}

# app_skip MESSAGE...: this program cannot run here (not installed, or not
# on this panel): the line on stderr, exit 77, and the verdict skips.
app_skip() {
    echo "$*" >&2
    app_stop
    exit 77
}

# app_need PROGRAM...: each on PATH, or the runner skips.
app_need() {
    for p in "$@"; do
        command -v "$p" >/dev/null 2>&1 || app_skip "$p is not installed (tools/install-deps installs it)"
    done
}

# app_wait_for FILE PATTERN SECONDS: until a line of FILE matches the
# extended regular expression PATTERN; fails when SECONDS pass first or the
# program ends.
app_wait_for() {
    i=0
    while ! grep -Eq "$2" "$1" 2>/dev/null; do
        kill -0 "$app_pid" 2>/dev/null || app_fail "the program ended before '$2' in $1: $(tail -3 "$APP_DIR/program.log")"
        [ $i -lt $(($3 * 10)) ] || app_fail "no '$2' in $1 after $3 s: $(tail -3 "$APP_DIR/program.log")"
        sleep 0.1
        i=$((i + 1))
    done
}

# app_capture: the picture shown now, in $APP_DIR/panel.png.
app_capture() {
    "$APP_CAPTURE" "$APP_DIR/panel.png" || app_fail "no picture"
}

# app_mask X Y W H WHY: a rectangle of the native landscape picture that
# moves by itself, left out of the comparison (and said, with WHY).
app_mask() {
    echo "$1 $2 $3 $4 $5" >>"$APP_DIR/mask.txt"
}

# app_finish: the program stopped; the runner exits 0.
app_finish() {
    app_stop
    exit 0
}

# app_capture_settled SECONDS: as app_capture, once two pictures half a
# second apart are the same (for a program that says nothing when it has
# drawn); fails when SECONDS pass first.
app_capture_settled() {
    "$APP_CAPTURE" "$APP_DIR/panel.png" || app_fail "no picture"
    i=0
    while :; do
        sleep 0.5
        "$APP_CAPTURE" "$APP_DIR/settled.png" || app_fail "no picture"
        cmp -s "$APP_DIR/panel.png" "$APP_DIR/settled.png" && break
        mv "$APP_DIR/settled.png" "$APP_DIR/panel.png"
        i=$((i + 1))
        [ $i -lt $(($1 * 2)) ] || app_fail "the picture did not settle in $1 s"
    done
    rm -f "$APP_DIR/settled.png"
}

# app_find_device: a program that finds its DRM device through udev or a
# seat. On the emulated panel the rest of the runner runs again in a mount
# namespace where the emulated node has a sysfs entry and a path
# (emu/omapemu-sysfs); it skips where no namespace can be made.
app_find_device() {
    [ "$APP_WHERE" = emulated ] || return 0
    [ -z "${OMAPEMU_SYSFS:-}" ] || return 0
    app_sysfs_tool=$(cd "$(dirname "$0")/../../emu" && pwd)/omapemu-sysfs
    "$app_sysfs_tool" --check 2>/dev/null ||
        app_skip "$(basename "$0" .sh) finds its device through udev: emu/omapemu-sysfs cannot make a mount namespace here (it needs root)"
    # shellcheck disable=SC2086 # APP_SH is a command and its arguments
    exec "$app_sysfs_tool" $APP_SH "$0"
}
