#!/bin/sh
# The library on an older glibc: Debian bullseye's (2.31), unpacked by
# tools/fetch-bullseye, with bullseye's own modetest. armhf runs under
# qemu-arm -L SYSROOT, amd64 through the sysroot's own loader.
#
#   old_glibc_test.sh ARCH SYSROOT LIBRARY DEVICE PROBE CONTROL [QEMU]
#
# CONTROL is a library that needs GLIBC_2.34: it must be refused, or what
# runs is not the old glibc (qemu-arm -L falls back to the machine's own file
# for any path the sysroot lacks). The library runs alone first, so nothing
# else has loaded libdl for it, then behind PROBE, which makes a request
# through it, then with the emulated DEVICE. Exit 77: no sysroot, skipped.
set -u
# shellcheck source=SCRIPTDIR/../lib.sh
. "$(dirname -- "$0")/../lib.sh"
arch=$1 root=$2 library=$3 device=$4 probe=$5 control=$6 qemu=${7:-qemu-arm}

if [ ! -e "$root/.complete" ]; then
    skip_test "no bullseye sysroot in $root: run tools/fetch-bullseye (it needs deb.debian.org)"
fi
if [ "$arch" = armhf ]; then
    use_emulator "$qemu" -L "$root"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run PRELOAD ARGS...: modetest with PRELOAD (colon-separated), output in
# $work/out and $work/err, status in $status.
run() {
    preload=$1
    shift
    if [ "$arch" = armhf ]; then
        run_target "$preload" "$root/usr/bin/modetest" "$@" >"$work/out" 2>"$work/err"
    else
        # The sysroot's own loader, not an emulator: it takes the preload itself.
        libs="$root/usr/lib/x86_64-linux-gnu"
        "$libs/ld-2.31.so" --inhibit-cache --library-path "$libs:$root/usr/lib" \
            --preload "$(echo "$preload" | tr ':' ' ')" "$root/usr/bin/modetest" "$@" >"$work/out" 2>"$work/err"
    fi
    status=$?
}

has() {
    if grep -qF -- "$2" "$work/$1"; then
        pass "$1 has '$2'"
    else
        fail "no '$2' in $1" "$(cat "$work/$1")"
    fi
}

echo "== the control library, which needs GLIBC_2.34, is refused"
run "$control" -h
[ "$status" -ne 0 ] || fail_now "the control library was loaded: this is not the old glibc"
has err "version \`GLIBC_2.34' not found"

echo "== the library alone"
# Bound at load (-z now): a dlsym without libdl.so.2 in NEEDED fails here.
run "$library" -M omapdrm
has err "failed to open device 'omapdrm'"
if grep -q "error" "$work/err"; then
    fail "the library alone did not load" "$(cat "$work/err")"
fi

echo "== the library making a request, with a probe ahead of it"
run "$probe:$library" -M omapdrm
has err "probe: fionread=0 pending=1 init_done=1"
if [ "$arch" = armhf ]; then
    # __ioctl_time64 is the library's, but this glibc has none to go on to.
    has err "time64=-1/38"
fi
has err "failed to open device 'omapdrm'"

echo "== the library with the emulated device: modetest -a -r"
# The device as a client leaves it (nothing shown), so every rotation commit is
# the pass's own to win.
export OMAPEMU_RECORD="$work/record" OMAPEMU_CONSOLE=none ROTATE_DEBUG=1
run "$library:$device" -M omapdrm -a -r
# Its own commit at the end centres a portrait plane in the landscape mode
# the library hands it, reaching past the panel's mode: omapdrm refuses
# that, and so does the device. The library's part is what is looked at.
[ "$status" -eq 1 ] || fail "modetest exited with $status, not 1" "$(cat "$work/err")"
has err "Atomic Commit failed"
has out " [a1] 3228066977"
has out "intercept create_dumb 720x1280x32"
has out "rotate prop for plane 47: 49"
has out "rotate prop for plane 53: 55"
has out "rotate prop for plane 61: 63"
has out "rotate prop for plane 69: 71"
has record "req=0xc03864bc flags=0x200 count_objs=1 objs=47 count_props=1 props=49 values=8 -> 0"
has record "req=0xc03864bc flags=0x200 count_objs=1 objs=53 count_props=1 props=55 values=8 -> 0"
has record "req=0xc03864bc flags=0x200 count_objs=1 objs=61 count_props=1 props=63 values=8 -> 0"
has record "req=0xc03864bc flags=0x200 count_objs=1 objs=69 count_props=1 props=71 values=8 -> 0"

finish
