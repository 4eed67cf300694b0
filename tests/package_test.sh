#!/bin/sh
# Builds the Debian package for the architecture of a build tree with
# tools/package (dpkg-buildpackage), checks it with lintian and dpkg-deb, and
# runs its launcher with its library on the emulated device: the demonstration
# client must come out rotated. Prints the lintian output, the control fields
# and the oldest glibc the library needs.
#
# package_test.sh SOURCE_DIR DEB_ARCH VERSION NM BUILT_LIBRARY EMU_LIBRARY CLIENT SCRATCH [EMULATOR...]
#   BUILT_LIBRARY: the build tree's library, which the package must ship as is
#   EMULATOR: runs CLIENT (qemu-arm -L / for armhf)
set -eu
# shellcheck source=SCRIPTDIR/lib.sh
. "$(dirname -- "$0")/lib.sh"

src=$1
arch=$2
version=$3
nm=$4
built=$5
emu=$6
client=$7
scratch=$8
shift 8

rm -rf "$scratch"
mkdir -p "$scratch"
deb=$("$src/tools/package" "$arch" "$scratch") || fail_now "tools/package $arch failed"
printf 'package: %s\n' "$deb"

# Debian's own checks, at their default level: not a single error or
# warning, on the upload as a whole (the package, its debug symbols package
# and the .changes).
command -v lintian >/dev/null || fail_now "lintian is not installed (tools/install-deps)"
changes=${deb%.deb}.changes
[ -f "$changes" ] || fail_now "no $changes"
lintian_out=$(lintian --fail-on error,warning "$changes" 2>"$scratch/lintian.err") || {
    printf '%s\n' "$lintian_out" >&2
    cat "$scratch/lintian.err" >&2
    fail_now "lintian reports errors or warnings"
}
printf 'lintian: %s\n' "${lintian_out:-(nothing)}"

dpkg-deb -f "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tiler-shim ] || fail_now "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail_now "Version: $(field Version), the project's is $version (debian/changelog)"
[ "$(field Architecture)" = "$arch" ] || fail_now "Architecture: $(field Architecture), expected $arch"
depends=$(field Depends)
libc_version=$(printf '%s\n' "$depends" | sed -n 's/^libc6 (>= \([^)]*\))$/\1/p')
[ -n "$libc_version" ] || fail_now "Depends: '$depends', expected only libc6, as dpkg-shlibdeps computes it"

# Exactly these files, directories aside; no maintainer scripts (no ldconfig).
multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
moddir=/usr/lib/$multiarch/tiler-shim
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected=$(printf '%s\n' ./usr/bin/tiler-shim ".$moddir/libtiler_shim.so" ./usr/share/man/man1/tiler-shim.1.gz \
    ./usr/share/doc/tiler-shim/changelog.gz ./usr/share/doc/tiler-shim/copyright | sort)
if [ "$files" != "$expected" ]; then
    printf 'package holds:\n%s\nexpected:\n%s\n' "$files" "$expected" >&2
    fail_now "unexpected contents"
fi
dpkg-deb -c "$deb" | grep -q '^-rwxr-xr-x .* \./usr/bin/tiler-shim$' || fail_now "the launcher is not executable"
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tf - | sed 's,^\./,,' | grep -v '^$' | sort | tr '\n' ' ')
[ "$control" = "control md5sums " ] || fail_now "control members: $control"

dpkg-deb -x "$deb" "$scratch/root"
lib=$scratch/root$moddir/libtiler_shim.so

# A preload module: no soname. And the library the presets build and test,
# not one the package build changed: the same dynamic symbols and versions.
dynamic=$(LC_ALL=C readelf -d "$lib")
case $dynamic in *SONAME*) fail_now "the packaged library has a soname" ;; esac
symbols() { "$nm" -D "$1" | awk '{ print $NF, $(NF - 1) }' | sort; }
symbols "$built" >"$scratch/built.syms"
symbols "$lib" >"$scratch/packaged.syms"
diff -u "$scratch/built.syms" "$scratch/packaged.syms" >&2 ||
    fail_now "the packaged library's dynamic symbols differ from $built's"

# The newest GLIBC_ version among the library's symbols is the oldest glibc
# it runs with; the computed dependency must ask for no less.
needed=$(grep -o 'GLIBC_[0-9.]*' "$scratch/packaged.syms" | sed 's/GLIBC_//' | sort -uV | tail -n 1)
[ -n "$needed" ] || fail_now "no GLIBC_ symbol versions in the library"
printf 'the %s library needs glibc %s or later (highest GLIBC_ symbol version)\n' "$arch" "$needed"
dpkg --compare-versions "$libc_version" ge "$needed" ||
    fail_now "Depends asks for libc6 >= $libc_version, the library needs $needed"

# Unpacked anywhere, the launcher preloads the library of its own package.
# (The loader that runs env only ignores one of another architecture.)
preload=$(LD_PRELOAD='' sh "$scratch/root/usr/bin/tiler-shim" env 2>/dev/null | sed -n 's/^LD_PRELOAD=//p')
[ "$preload" = "$lib" ] || fail_now "the launcher preloads '$preload', not $lib"

# The packaged launcher and library on the emulated device, the device
# preloaded after the library. Under an emulator the launcher runs it with
# the client as its program: qemu-arm hands LD_PRELOAD to the guest (the
# host's loader says it ignores the armhf libraries).
status=0
OMAPEMU_RECORD=$scratch/record LD_PRELOAD=$emu "$scratch/root/usr/bin/tiler-shim" "$@" "$client" \
    -o "$scratch/client.png" >"$scratch/trace" 2>"$scratch/stderr" || status=$?
show() {
    printf -- '-- trace:\n' >&2
    cat "$scratch/trace" >&2
    printf -- '-- stderr:\n' >&2
    cat "$scratch/stderr" >&2
    printf -- '-- record:\n' >&2
    cut -c1-160 "$scratch/record" >&2 || true
    fail_now "$*"
}
[ "$status" -eq 0 ] || show "the client run by the packaged launcher ended with status $status"
trace_has() { grep -qx -- "$1" "$scratch/trace" || show "no trace line '$1'"; }
record_count() { grep -c -- "$1" "$scratch/record" || true; }
trace_has 'intercept create_dumb 1280x720x32'
trace_has '   created tiled buffer with handle 1'
trace_has 'mode_setcrtc: 1280x720 780 1300'
# The device, freshly booted with its console on: a tiled buffer, the
# primary, which showed the console's linear buffer, taken off and turned
# 270 degrees before the SETCRTC (the launcher's ROTATE_ALL turns a plane
# where it is shown, and leaves the overlays, which show nothing, as they
# were), the panel's own portrait mode set, and a scan-out rotated by 270
# degrees.
trace_has 'plane [0-9]* turned from rotation 1 to 8 before it is shown'
[ "$(record_count '^OMAP_GEM_NEW .* -> 0$')" -eq 1 ] || show "no tiled buffer allocated on the device"
planes=$(record_count '^plane id=')
rotations=$(($(record_count '^MODE_ATOMIC .* values=8 -> 0$') + $(record_count '^MODE_OBJ_SETPROPERTY .* value=8 -> 0$')))
if [ "$planes" -eq 0 ] || [ "$rotations" -ne 1 ]; then
    show "$rotations rotations of $planes planes, where the one shown is turned"
fi
grep -q '^MODE_SETCRTC .* hdisplay=720 vdisplay=1280 .* -> 0$' "$scratch/record" || show "the mode set is not the panel's"
grep -q '^scanout .* rotation=0x8\( \|$\)' "$scratch/record" || show "the scan-out is not rotated by 270 degrees"
printf 'the packaged launcher ran %s with the packaged library: the plane shown of %s rotated\n' "${client##*/}" "$planes"
finish
