#!/bin/sh
# Builds the Debian package of a build tree with cpack and checks it: its
# control fields, that it holds exactly the library, the launcher and the
# man page, that the launcher preloads the packaged library, and that the
# libc6 it depends on provides the newest glibc symbol version the library
# binds to (printed, for the README's statement).
#
# package_test.sh BUILD_DIR DEB_ARCH BINDIR LIBDIR MANDIR OBJDUMP SCRATCH
# (the directories as installed, e.g. /usr/lib/arm-linux-gnueabihf)
set -eu

build=$1
arch=$2
bindir=$3
libdir=$4
mandir=$5
objdump=$6
scratch=$7

fail() {
    printf 'package_test: %s\n' "$*" >&2
    exit 1
}

rm -rf "$scratch"
mkdir -p "$scratch"
cpack --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
set -- "$scratch"/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "expected one .deb in $scratch, found: $*"
deb=$1
printf 'package: %s\n' "$deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tiler-shim ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture), expected $arch"
depends=$(field Depends)
printf 'Depends: %s\n' "$depends"
libc_version=$(printf '%s\n' "$depends" | sed -n 's/.*libc6 (>= \([^)]*\)).*/\1/p')
[ -n "$libc_version" ] || fail "no computed libc6 dependency in '$depends'"

# Exactly these files; directories aside.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected=$(printf '%s\n' ".$bindir/tiler-shim" ".$libdir/libtiler_shim.so" ".$mandir/man1/tiler-shim.1.gz" | sort)
if [ "$files" != "$expected" ]; then
    printf 'package holds:\n%s\nexpected:\n%s\n' "$files" "$expected" >&2
    fail "unexpected contents"
fi
dpkg-deb -c "$deb" | grep -q "^-rwxr-xr-x .* \\.$bindir/tiler-shim\$" || fail "the launcher is not executable"

# Unpacked anywhere, the launcher preloads the library beside it. (A library
# of another architecture is only ignored by the loader that runs env.)
dpkg-deb -x "$deb" "$scratch/root"
preload=$(LD_PRELOAD='' sh "$scratch/root$bindir/tiler-shim" env 2>/dev/null | sed -n 's/^LD_PRELOAD=//p')
[ "$preload" = "$scratch/root$libdir/libtiler_shim.so" ] || fail "the launcher preloads '$preload'"

# The newest GLIBC_ version among the library's dynamic symbols is the
# oldest glibc it runs with; the computed dependency must ask for no less.
needed=$("$objdump" -T "$scratch/root$libdir/libtiler_shim.so" | grep -o 'GLIBC_[0-9.]*' |
    sed 's/GLIBC_//' | sort -uV | tail -n 1)
[ -n "$needed" ] || fail "no GLIBC_ symbol versions in the library"
printf 'the %s library needs glibc %s or later (highest GLIBC_ symbol version)\n' "$arch" "$needed"
dpkg --compare-versions "$libc_version" ge "$needed" ||
    fail "Depends asks for libc6 >= $libc_version, the library needs $needed"
printf '%s\n' "package_test: ok"
