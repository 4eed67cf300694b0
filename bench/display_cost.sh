#!/bin/sh
# What a turned picture costs a display client, against what a user would
# do instead: mpv playing testsrc2 at 1280x720 as fast as the emulated panel
# flips (--untimed), on a native landscape panel, on the portrait panel
# through tiler-shim, and on the portrait panel turning the picture itself
# (--video-rotate=90); then the same mpv as the one client of a Wayland
# compositor, cage (wlroots, pixman), on the native panel, through
# tiler-shim, and turning its output itself (cage -r -r -r), where cage runs (root,
# for emu/omapemu-sysfs's mount namespace).
# One table: the client's CPU time (user+sys of the child, from the shell's
# `times`, which reads the children's rusage), the flips the panel took,
# and whether the person's view of the panel is the native run's picture.
#
# display_cost.sh [BUILD] [FRAMES]   BUILD: a host build with the emulated
# device (build/host by default); FRAMES: 600 by default.
#
# The device runs inside the client, so its own work (the record, the flips)
# is in every row alike; the PNG pictures are not: they are written on every
# flip, so each case is run a second time, for 30 frames (1.2 s of the
# source), to take the picture of its last frame while it is shown, and that
# run is not timed.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/host}" && pwd)
frames=${2:-600}
emu=$build/emu/libomapemu.so
launcher=$build/launcher/tiler-shim
for f in "$emu" "$launcher"; do
    [ -e "$f" ] || { echo "display_cost: $f missing: build the host preset first" >&2; exit 1; }
done
command -v mpv >/dev/null || { echo "display_cost: mpv missing: tools/install-deps" >&2; exit 1; }
work=$(mktemp -d /tmp/tiler-shim-display.XXXXXX)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
source_video="av://lavfi:testsrc2=size=1280x720"
mpv_args="--no-config --really-quiet --vo=drm --drm-device=/dev/dri/card0 --ao=null --untimed"

# run NAME PANEL COMMAND...: the command on the panel, its record in
# $work/NAME.record; prints the children's user and system seconds.
run() {
    name=$1 panel=$2
    shift 2
    rm -f "$work/$name.record"
    (
        export OMAPEMU_PANEL="$panel" OMAPEMU_RECORD="$work/$name.record"
        LD_PRELOAD="$emu${LD_PRELOAD:+:$LD_PRELOAD}" "$@" >"$work/$name.out" 2>&1 || true
        times
    ) | sed -n 2p
}

# pictures NAME PANEL COMMAND...: the command on the panel, its pictures
# NAME.png and NAME-view.png taken while it shows its last frame (mpv keeps
# it: --keep-open), once the frames have stopped coming; then it is stopped.
# The pictures after it leaves would be what it puts back, not what it showed.
pictures() {
    name=$1 panel=$2
    shift 2
    rm -f "$work/$name.record" "$work/$name.png" "$work/$name-view.png"
    OMAPEMU_PANEL="$panel" OMAPEMU_RECORD="$work/$name.record" OMAPEMU_PNG="$work/$name.shown.png" \
        OMAPEMU_VIEW_PNG="$work/$name-view.shown.png" LD_PRELOAD="$emu${LD_PRELOAD:+:$LD_PRELOAD}" \
        "$@" >"$work/$name.out" 2>&1 &
    pid=$!
    last=-1 still=0 waited=0
    while kill -0 "$pid" 2>/dev/null && [ $still -lt 10 ] && [ $waited -lt 300 ]; do
        sleep 0.1
        now=$(flips "$name")
        if [ "$now" -gt 0 ] && [ "$now" = "$last" ]; then still=$((still + 1)); else still=0; fi
        last=$now waited=$((waited + 1))
    done
    if [ $still -ge 10 ]; then
        cp "$work/$name.shown.png" "$work/$name.png" 2>/dev/null || true
        cp "$work/$name-view.shown.png" "$work/$name-view.png" 2>/dev/null || true
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# seconds "0m7.12s 0m0.50s": their sum, to two places.
seconds() {
    echo "$1" | awk '{ split($1, u, "m"); split($2, s, "m"); printf "%.2f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }'
}

# Page flips, and atomic commits that ask for the flip's event (not a test):
# a frame each.
flips() {
    legacy=$(grep -c '^MODE_PAGE_FLIP.*-> 0$' "$work/$1.record" || true)
    atomic=$(sed -n 's/^MODE_ATOMIC .*flags=\(0x[0-9a-f]*\) .*-> 0$/\1/p' "$work/$1.record" |
        while read -r f; do
            [ $((f & 0x1)) -eq 1 ] && [ $((f & 0x100)) -eq 0 ] && echo
        done | wc -l)
    echo $((legacy + atomic))
}

rows=""
# row NAME LABEL PANEL REFERENCE COMMAND...: the timed run, then the picture
# run; REFERENCE is the row whose picture this one's view must be (its own
# name: this row is the reference).
row() {
    name=$1 label=$2 panel=$3 reference=$4
    shift 4
    cpu=$(seconds "$(run "$name" "$panel" "$@" "--frames=$frames")")
    shown=$(flips "$name")
    pictures "$name" "$panel" "$@" --end=1.2 --keep-open=always
    if [ "$name" = "$reference" ]; then
        check="the reference"
        [ -s "$work/$name.png" ] || check="no picture"
    elif [ ! -s "$work/$name-view.png" ]; then
        check="no picture"
    elif cmp -s "$work/$reference.png" "$work/$name-view.png"; then
        check="upright: the same picture, pixel for pixel"
    else
        check="differs from the native picture"
    fi
    echo "display_cost: $label: $cpu s, $shown flips, $check" >&2
    rows="$rows| $label | $cpu | $shown | $check |
"
}

# shellcheck disable=SC2086 # mpv_args is a list of words
{
    row native "mpv, native landscape panel 1280x720" 1280x720 native mpv $mpv_args "$source_video"
    row library "mpv through tiler-shim (ROTATE_ALL), portrait panel 720x1280" 720x1280 native \
        "$launcher" mpv $mpv_args "$source_video"
    row mpv_rotate "mpv --video-rotate=90, portrait panel 720x1280" 720x1280 native \
        mpv $mpv_args --video-rotate=90 "$source_video"
}

# cage refuses root: it runs as nobody, with libseat's own seat server, in a
# mount namespace where udev and the seat find the emulated node.
sysfs=$root/emu/omapemu-sysfs
cage_note=""
if ! command -v cage >/dev/null || ! command -v setpriv >/dev/null; then
    cage_note="cage is not installed (tools/install-deps)"
elif [ "$(id -u)" -ne 0 ] || ! "$sysfs" --check 2>/dev/null; then
    cage_note="cage needs root here, for emu/omapemu-sysfs's mount namespace"
else
    chmod 777 "$work"
    mkdir -m 700 "$work/xdg"
    chown 65534:65534 "$work/xdg"
    wayland_mpv="mpv --no-config --really-quiet --vo=wlshm --ao=null --untimed --fs"
    # CAP_DAC_OVERRIDE kept for the build's preloads wherever the tree is;
    # without CAP_SETUID cage still cannot get root back.
    as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=+dac_override --ambient-caps=+dac_override --"
    cage_env="env XDG_RUNTIME_DIR=$work/xdg LIBSEAT_BACKEND=builtin SEATD_VTBOUND=0 WLR_RENDERER=pixman
        WLR_LIBINPUT_NO_DEVICES=1 WLR_XWAYLAND=/bin/false OMAPEMU_CONSOLE=none"
    # shellcheck disable=SC2086 # lists of words
    {
        row cage "cage and mpv --vo=wlshm, native landscape panel 1280x720" 1280x720 cage \
            "$sysfs" $cage_env $as_nobody cage -- $wayland_mpv "$source_video"
        row cage_library "cage and mpv through tiler-shim (ROTATE_ALL), portrait panel 720x1280" 720x1280 cage \
            "$sysfs" $cage_env "$launcher" $as_nobody cage -- $wayland_mpv "$source_video"
        row cage_rotate "cage -r -r -r (270 degrees) and mpv, portrait panel 720x1280" 720x1280 cage \
            "$sysfs" $cage_env $as_nobody cage -r -r -r -- $wayland_mpv "$source_video"
    }
fi

echo "$(uname -m), $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'); $frames frames of testsrc2 1280x720, mpv $(mpv --version | sed -n '1s/^mpv \([^ ]*\).*/\1/p')"
echo
echo "| case | CPU time of the client, s (user+sys) | flips taken | the person's view |"
echo "|---|--:|--:|---|"
printf '%s' "$rows"
[ -z "$cage_note" ] || printf '\nNo cage rows: %s.\n' "$cage_note"
