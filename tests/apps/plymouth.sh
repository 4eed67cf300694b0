#!/bin/sh
# Plymouth's boot splash (its DRM renderer, the spinfinity theme: a
# gradient, the logo, and a throbber that turns for as long as it runs,
# masked). Settled once the daemon has answered a ping after show-splash.
#
# The daemon is told its kernel command line: the splash theme, no udev
# (nothing runs udev's daemon, so no device would ever be tagged for a seat;
# it opens /dev/dri/card0 itself) and no serial console (the bench's console
# would get the text splash). Its DRM renderer takes only a VT as its
# terminal: tty1, as at boot.
set -u
dir=${APP_DIR:?}

fail() {
    echo "plymouth: $*" >&2
    [ -z "${pid:-}" ] || stop
    exit 1
}

# quit, then TERM, then KILL, each given five seconds.
stop() {
    for how in quit TERM KILL; do
        case $how in
        quit) plymouth quit 2>>"$dir/stderr.txt" ;;
        *) kill "-$how" "$pid" 2>/dev/null ;;
        esac
        i=0
        while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do
            sleep 0.1
            i=$((i + 1))
        done
        kill -0 "$pid" 2>/dev/null || break
    done
    wait "$pid" 2>/dev/null
    pid=
}

# The throbber: 82x71, centred at half the width and 0.55 of the height of
# the 1280x720 picture, with two pixels round it.
echo "597 358 86 75" >"$dir/mask.txt"

"$APP_LAUNCH" plymouthd --no-daemon --tty=/dev/tty1 --no-boot-log --ignore-serial-consoles \
    --kernel-command-line="splash plymouth.ignore-udev plymouth.splash=spinfinity" \
    --debug --debug-file="$dir/debug.txt" --pid-file="$dir/plymouthd.pid" \
    </dev/null >"$dir/stdout.txt" 2>"$dir/stderr.txt" &
pid=$!

# The daemon takes requests: a minute at most (a guest under TCG is slow).
i=0
until plymouth --ping 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || fail "the daemon ended before it took requests (see $dir/debug.txt)"
    [ $i -lt 600 ] || fail "the daemon took no requests in 60 s (see $dir/debug.txt)"
    sleep 0.1
    i=$((i + 1))
done
plymouth show-splash 2>>"$dir/stderr.txt" || fail "show-splash refused"
# The daemon answers requests in turn: a ping after show-splash is answered
# once the splash was drawn.
plymouth --ping 2>>"$dir/stderr.txt" || fail "no answer after show-splash"
"$APP_CAPTURE" "$dir/panel.png" || fail "no capture"
kill -0 "$pid" 2>/dev/null || fail "the daemon ended before the capture"
stop
