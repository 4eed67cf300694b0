#!/bin/sh
# What a turned picture costs a display client, against what a user would
# do instead: mpv playing testsrc2 at 1280x720 as fast as the emulated panel
# flips (--untimed), on a native landscape panel, on the portrait panel
# through tiler-shim, and on the portrait panel turning the picture itself
# (--video-rotate=90); and Qt's linuxfb with its own rotation where it runs.
# One table: the client's CPU time (user+sys of the child, from the shell's
# `times`, which reads the children's rusage), the flips the panel took,
# and whether the person's view of the panel is the native run's picture.
#
# display_cost.sh [BUILD] [FRAMES]   BUILD: a host build with the emulated
# device (build/host by default); FRAMES: 600 by default.
#
# The device runs inside the client, so its own work (the record, the flips)
# is in every row alike; the PNG pictures are not: they are written on every
# flip, so each case is run a second time, for 30 frames, to take its last
# picture, and that run is not timed.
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
trap 'rm -rf "$work"' EXIT
source_video="av://lavfi:testsrc2=size=1280x720"
mpv_args="--no-config --really-quiet --vo=drm --drm-device=/dev/dri/card0 --ao=null --untimed"

# run NAME PANEL FRAMES COMMAND...: the command on the panel, its record in
# $work/NAME.record, its pictures in $work/NAME.png and NAME-view.png when
# PICTURES is set; prints the children's user and system seconds.
run() {
    name=$1 panel=$2
    shift 2
    rm -f "$work/$name.record"
    (
        export OMAPEMU_PANEL="$panel" OMAPEMU_RECORD="$work/$name.record"
        if [ -n "${PICTURES:-}" ]; then
            export OMAPEMU_PNG="$work/$name.png" OMAPEMU_VIEW_PNG="$work/$name-view.png"
        fi
        LD_PRELOAD="$emu${LD_PRELOAD:+:$LD_PRELOAD}" "$@" >"$work/$name.out" 2>&1 || true
        times
    ) | sed -n 2p
}

# seconds "0m7.12s 0m0.50s": their sum, to two places.
seconds() {
    echo "$1" | awk '{ split($1, u, "m"); split($2, s, "m"); printf "%.2f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }'
}

flips() {
    grep -c '^MODE_PAGE_FLIP.*-> 0$' "$work/$1.record" || true
}

rows=""
# row NAME LABEL PANEL COMMAND...: the timed run, then the picture run.
row() {
    name=$1 label=$2 panel=$3
    shift 3
    cpu=$(seconds "$(run "$name" "$panel" "$@" "--frames=$frames")")
    shown=$(flips "$name")
    PICTURES=1 run "$name" "$panel" "$@" --frames=30 >/dev/null
    if [ "$name" = native ]; then
        check="the reference"
        [ -s "$work/native.png" ] || check="no picture"
    elif [ ! -s "$work/$name-view.png" ]; then
        check="no picture"
    elif cmp -s "$work/native.png" "$work/$name-view.png"; then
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
    row native "mpv, native landscape panel 1280x720" 1280x720 mpv $mpv_args "$source_video"
    row library "mpv through tiler-shim (ROTATE_ALL), portrait panel 720x1280" 720x1280 \
        "$launcher" mpv $mpv_args "$source_video"
    row mpv_rotate "mpv --video-rotate=90, portrait panel 720x1280" 720x1280 \
        mpv $mpv_args --video-rotate=90 "$source_video"
}

echo "$(uname -m), $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'); $frames frames of testsrc2 1280x720, mpv $(mpv --version | sed -n '1s/^mpv \([^ ]*\).*/\1/p')"
echo
echo "| case | CPU time of the client, s (user+sys) | flips taken | the person's view |"
echo "|---|--:|--:|---|"
printf '%s' "$rows"
