#!/bin/sh
# The client scripts' bodies are single-quoted on purpose.
# shellcheck disable=SC2016
# Tests of the tiler-shim launcher and its man page. One line per case; the
# exit status is non-zero when a case fails.
#
#   launcher_test.sh GROUP LAUNCHER LIB_REL [SCRATCH]
#       GROUP: options | library | preload | program | exec
#       LAUNCHER: the launcher configured for the installed layout
#       LIB_REL: the library path it was configured with, relative to its
#       directory. The launcher is copied into SCRATCH/prefix/bin with an
#       empty file as the library, so no real library is ever preloaded.
#   launcher_test.sh build_tree LAUNCHER LIBRARY [SCRATCH]
#       the build-tree launcher must preload LIBRARY (the built one)
#   launcher_test.sh manpage MANPAGE
#       exits 77 (skipped) without groff
#
# TILER_SHIM_EXPECTED_VERSION, if set, is the version --version must print.
#
# The client programs are shell scripts. The loader of /bin/sh complains on
# standard error about the dummy (or foreign-architecture) library in
# LD_PRELOAD and goes on, so standard error is only searched, never compared.

# shellcheck source=SCRIPTDIR/../../tests/lib.sh
. "$(dirname -- "$0")/../../tests/lib.sh"
group=${1:?usage: launcher_test.sh GROUP ARGS...}
shift
ME=$group
set -f
unset LD_PRELOAD ROTATE_DEBUG ROTATE_ALL TILER_SHIM_LIBRARY
nl='
'
tab='	'

# run CMD...: runs CMD, keeping status, out (stdout without trailing
# newlines) and err.
run() {
    "$@" >"$scratch/stdout" 2>"$scratch/stderr" </dev/null
    status=$?
    out=$(cat "$scratch/stdout")
    err=$(cat "$scratch/stderr")
}

# check DESC STATUS STDOUT [STDERR_TEXTS [STDERR_TEXT_ABSENT]]: compares the
# last run. STDOUT is exact; each '+'-separated text of STDERR_TEXTS must
# appear in stderr, and STDERR_TEXT_ABSENT must not ('' checks nothing).
check() {
    check_why=
    [ "$status" = "$2" ] || check_why="status $status, expected $2"
    [ "$out" = "$3" ] || check_why="${check_why:+$check_why; }stdout differs"
    IFS=+
    for check_text in ${4-}; do
        case $err in
            *"$check_text"*) ;;
            *) check_why="${check_why:+$check_why; }stderr lacks: $check_text" ;;
        esac
    done
    IFS=" $tab$nl"
    if [ -n "${5-}" ]; then
        case $err in
            *"$5"*) check_why="${check_why:+$check_why; }stderr has: $5" ;;
        esac
    fi
    if [ -z "$check_why" ]; then
        pass "$1"
    else
        fail "$1" "$check_why" "expected stdout: $3" "actual stdout:   $out" "stderr: $err"
    fi
}

# physical FILE: FILE with its directories resolved, as the launcher must
# put it in LD_PRELOAD.
physical() {
    printf '%s/%s' "$(cd -P -- "$(dirname -- "$1")" && pwd -P)" "$(basename -- "$1")"
}

# program NAME BODY: a client script in $bin.
program() {
    printf '#!/bin/sh\n%s\n' "$2" >"$bin/$1"
    chmod 755 "$bin/$1"
}

# subst TEXT TOKEN=VALUE...: sets r to TEXT with every TOKEN replaced. The
# preload tokens: @L@ the library, @A@ another spelling of its path, @S@ a
# symlink to it, @G@ a pattern that matches files.
subst() {
    r=$1
    shift
    for subst_pair in "$@"; do
        subst_tok=${subst_pair%%=*}
        subst_val=${subst_pair#*=}
        while :; do
            case $r in
                *"$subst_tok"*) r=${r%%"$subst_tok"*}$subst_val${r#*"$subst_tok"} ;;
                *) break ;;
            esac
        done
    done
}

# Scratch tree for the launcher groups:
#   prefix/bin/tiler-shim, prefix/bin/LIB_REL (empty file), bin/ (clients)
setup_launcher() {
    launcher_src=${1:?launcher}
    lib_rel=${2:?library path relative to the launcher}
    scratch=${3:-}
    if [ -z "$scratch" ]; then
        scratch=$(mktemp -d "${TMPDIR:-/tmp}/launcher_test.XXXXXX") || fail_now "no scratch directory"
    else
        { rm -rf "$scratch" && mkdir -p "$scratch"; } || fail_now "no scratch directory $scratch"
    fi
    scratch=$(cd -P "$scratch" && pwd -P)
    case $lib_rel in
        /*) fail_now "LIB_REL must be relative: $lib_rel" ;;
    esac
    prefix=$scratch/prefix
    bin=$scratch/bin
    mkdir -p "$prefix/bin" "$bin"
    { cp "$launcher_src" "$prefix/bin/tiler-shim" && chmod 755 "$prefix/bin/tiler-shim"; } || fail_now "cannot copy $launcher_src"
    launcher=$prefix/bin/tiler-shim
    { mkdir -p "$(dirname -- "$prefix/bin/$lib_rel")" && : >"$prefix/bin/$lib_rel"; } ||
        fail_now "cannot make the dummy library"
    lib=$(physical "$prefix/bin/$lib_rel")
    lib_alt=$prefix/bin/../bin/$lib_rel
    lib_link=$scratch/link-to-lib.so
    ln -s "$lib" "$lib_link"

    program pre 'printf "%s\n" "${LD_PRELOAD-(unset)}"'
    program show 'printf "debug=%s\n" "${ROTATE_DEBUG-(unset)}"
for a; do printf "<%s>\n" "$a"; done'
    program showall 'printf "debug=%s all=%s\n" "${ROTATE_DEBUG-(unset)}" "${ROTATE_ALL-(unset)}"
for a; do printf "<%s>\n" "$a"; done'
}

group_options() {
    setup_launcher "$@"
    run "$launcher" --version
    if [ -n "${TILER_SHIM_EXPECTED_VERSION:-}" ]; then
        check "--version" 0 "tiler-shim $TILER_SHIM_EXPECTED_VERSION"
    else
        case $out in
            "tiler-shim "[0-9]*.[0-9]*) out="tiler-shim VERSION" ;;
        esac
        check "--version" 0 "tiler-shim VERSION"
    fi

    # args ; status ; first line of stdout ; stderr text
    while IFS=';' read -r o_args o_status o_out o_err; do
        [ -n "$o_args" ] || continue
        # shellcheck disable=SC2086 # the table's words are split on purpose
        set -- $o_args
        [ "$1" = '(none)' ] && set --
        run env TILER_SHIM_LIBRARY=/nonexistent/libtiler_shim.so "$launcher" "$@"
        # Usage continues after the first line.
        if [ -n "$o_out" ]; then
            case $out in
                "$o_out$nl"*) out=$o_out ;;
            esac
        fi
        check "$o_args (needs no library)" "$o_status" "$o_out" "$o_err"
    done <<'EOF'
--help;0;Usage: tiler-shim [-d|--debug] [-a|--all|--crtc-only] [--] PROGRAM [ARGS...];
-h;0;Usage: tiler-shim [-d|--debug] [-a|--all|--crtc-only] [--] PROGRAM [ARGS...];
-d --help;0;Usage: tiler-shim [-d|--debug] [-a|--all|--crtc-only] [--] PROGRAM [ARGS...];
-a --help;0;Usage: tiler-shim [-d|--debug] [-a|--all|--crtc-only] [--] PROGRAM [ARGS...];
--crtc-only --help;0;Usage: tiler-shim [-d|--debug] [-a|--all|--crtc-only] [--] PROGRAM [ARGS...];
(none);1;;Usage: tiler-shim
-x;1;;tiler-shim: unknown option: -x+Usage: tiler-shim
--bogus prog;1;;tiler-shim: unknown option: --bogus+Usage: tiler-shim
-dd;1;;tiler-shim: unknown option: -dd+Usage: tiler-shim
-ad;1;;tiler-shim: unknown option: -ad+Usage: tiler-shim
--all=1 prog;1;;tiler-shim: unknown option: --all=1+Usage: tiler-shim
--crtc-only=1 prog;1;;tiler-shim: unknown option: --crtc-only=1+Usage: tiler-shim
--crtc prog;1;;tiler-shim: unknown option: --crtc+Usage: tiler-shim
-a;1;;Usage: tiler-shim
--crtc-only;1;;Usage: tiler-shim
-d;1;;Usage: tiler-shim
--;1;;Usage: tiler-shim
-d --;1;;Usage: tiler-shim
EOF
    run "$launcher" --help
    case $err in
        '') pass "--help writes nothing on stderr" ;;
        *) fail "--help writes nothing on stderr" "stderr: $err" ;;
    esac

    # Options stop at PROGRAM; --debug sets ROTATE_DEBUG, else it is kept.
    # ROTATE_DEBUG before | args | stdout (\n between lines)
    while IFS='|' read -r d_env d_args d_out; do
        [ -n "$d_args" ] || continue
        # shellcheck disable=SC2086
        set -- $d_args
        if [ "$d_env" = '(unset)' ]; then
            run "$launcher" "$@"
        else
            run env ROTATE_DEBUG="$d_env" "$launcher" "$@"
        fi
        check "ROTATE_DEBUG=$d_env: $d_args" 0 "$(printf '%b' "$d_out")"
    done <<EOF
(unset)|$bin/show|debug=(unset)
(unset)|-d $bin/show|debug=1
(unset)|--debug $bin/show|debug=1
0|-d $bin/show|debug=1
7|$bin/show|debug=7
(unset)|$bin/show -d --help --|debug=(unset)\n<-d>\n<--help>\n<-->
(unset)|-d -- $bin/show --debug|debug=1\n<--debug>
EOF
    run "$launcher" -- -d
    check "-- -d runs a program called -d" 127 "" "tiler-shim: -d: command not found"

    # ROTATE_ALL is 1 unless the caller set it (kept, empty too); --all and
    # --crtc-only win over the caller, the later over the earlier; each
    # option touches only its own variable.
    # ROTATE_ALL before ((unset), (empty)) | args | stdout (\n between lines)
    while IFS='|' read -r a_env a_args a_out; do
        [ -n "$a_args" ] || continue
        # shellcheck disable=SC2086
        set -- $a_args
        case $a_env in
            '(unset)') run "$launcher" "$@" ;;
            '(empty)') run env ROTATE_ALL= "$launcher" "$@" ;;
            *) run env ROTATE_ALL="$a_env" "$launcher" "$@" ;;
        esac
        check "ROTATE_ALL=$a_env: $a_args" 0 "$(printf '%b' "$a_out")"
    done <<EOF
(unset)|$bin/showall|debug=(unset) all=1
(unset)|-a $bin/showall|debug=(unset) all=1
(unset)|--all $bin/showall|debug=(unset) all=1
(unset)|--crtc-only $bin/showall|debug=(unset) all=(unset)
0|$bin/showall|debug=(unset) all=0
7|$bin/showall|debug=(unset) all=7
(empty)|$bin/showall|debug=(unset) all=
0|--all $bin/showall|debug=(unset) all=1
1|--crtc-only $bin/showall|debug=(unset) all=(unset)
(empty)|--all $bin/showall|debug=(unset) all=1
(unset)|--all --crtc-only $bin/showall|debug=(unset) all=(unset)
(unset)|--crtc-only -a $bin/showall|debug=(unset) all=1
(unset)|-d --all $bin/showall|debug=1 all=1
(unset)|--crtc-only -d $bin/showall|debug=1 all=(unset)
(unset)|$bin/showall --crtc-only|debug=(unset) all=1\n<--crtc-only>
(unset)|-- $bin/showall --all|debug=(unset) all=1\n<--all>
(unset)|--crtc-only -- $bin/showall -a|debug=(unset) all=(unset)\n<-a>
EOF
}

group_library() {
    setup_launcher "$@"
    mkdir -p "$scratch/links" "$scratch/other" "$scratch/odd"
    ln -s "$launcher" "$scratch/links/ts"
    ln -s ts "$scratch/links/ts2"
    ln -s prefix "$scratch/alias"
    : >"$scratch/other/libtiler_shim.so"
    other=$scratch/other/libtiler_shim.so

    # The installed layout, however the launcher is reached.
    run "$launcher" "$bin/pre"
    check "beside the launcher, directories resolved" 0 "$lib"
    run "$scratch/links/ts" "$bin/pre"
    check "launcher reached by a symlink" 0 "$lib"
    run "$scratch/links/ts2" "$bin/pre"
    check "launcher reached by a chain of symlinks" 0 "$lib"
    run "$scratch/alias/bin/tiler-shim" "$bin/pre"
    check "launcher in a symlinked directory" 0 "$lib"
    run env PATH="$prefix/bin:$PATH" tiler-shim "$bin/pre"
    check "launcher found in PATH" 0 "$lib"
    run sh -c 'cd "$1" && shift && exec sh tiler-shim "$@"' sh "$prefix/bin" "$bin/pre"
    check "sh tiler-shim from its own directory" 0 "$lib"
    run env TILER_SHIM_LIBRARY= "$launcher" "$bin/pre"
    check "empty TILER_SHIM_LIBRARY is ignored" 0 "$lib"

    # Without readlink -f the launcher's own directory is still found.
    mkdir -p "$scratch/noreadlink"
    printf '#!/bin/sh\nexit 1\n' >"$scratch/noreadlink/readlink"
    chmod 755 "$scratch/noreadlink/readlink"
    run env PATH="$scratch/noreadlink:$PATH" "$launcher" "$bin/pre"
    check "no readlink -f: directory of the launcher" 0 "$lib"

    run env TILER_SHIM_LIBRARY="$other" "$launcher" "$bin/pre"
    check "TILER_SHIM_LIBRARY names the library" 0 "$other"
    run env TILER_SHIM_LIBRARY="$scratch/alias/bin/$lib_rel" "$launcher" "$bin/pre"
    check "TILER_SHIM_LIBRARY through a symlinked directory" 0 "$lib"

    # Refused paths: the program must not run (empty stdout), status 1.
    for odd in 'a:b' 'a b' "a${tab}b" "a${nl}b"; do
        : >"$scratch/odd/$odd.so"
    done
    # TILER_SHIM_LIBRARY value (\t, \n allowed) | stderr text
    while IFS='|' read -r l_raw l_err; do
        [ -n "$l_raw" ] || continue
        l_value=$(printf '%b.' "$l_raw")
        l_value=${l_value%.}
        run env TILER_SHIM_LIBRARY="$l_value" "$launcher" "$bin/pre"
        check "refused: TILER_SHIM_LIBRARY=$l_raw" 1 "" "$l_err"
    done <<EOF
libtiler_shim.so|TILER_SHIM_LIBRARY must be an absolute path
./libtiler_shim.so|TILER_SHIM_LIBRARY must be an absolute path
$scratch/nonexistent/libtiler_shim.so|cannot find the library
$scratch/other/missing.so|cannot find the library
$scratch/other|not a regular file
$scratch/odd/a:b.so|LD_PRELOAD cannot carry
$scratch/odd/a b.so|LD_PRELOAD cannot carry
$scratch/odd/a\tb.so|LD_PRELOAD cannot carry
$scratch/odd/a\nb.so|LD_PRELOAD cannot carry
EOF

    mkdir -p "$scratch/nolib/bin" "$scratch/pre fix/bin"
    cp "$launcher" "$scratch/nolib/bin/tiler-shim"
    run "$scratch/nolib/bin/tiler-shim" "$bin/pre"
    check "refused: installed library missing" 1 "" "set TILER_SHIM_LIBRARY"
    cp "$launcher" "$scratch/pre fix/bin/tiler-shim"
    mkdir -p "$(dirname -- "$scratch/pre fix/bin/$lib_rel")"
    : >"$scratch/pre fix/bin/$lib_rel"
    run "$scratch/pre fix/bin/tiler-shim" "$bin/pre"
    check "refused: installed under a directory with a space" 1 "" "LD_PRELOAD cannot carry"

    # Unreadable: root reads anything, so the case runs as nobody if it can.
    unreadable=$scratch/other/unreadable.so
    : >"$unreadable"
    chmod 000 "$unreadable"
    as_user=
    if [ "$(id -u)" = 0 ]; then
        as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
        if ! $as_user sh -c '[ -x "$1" ] && [ -r "$1" ] && [ -x "$2" ]' sh "$launcher" "$bin/pre" 2>/dev/null; then
            as_user=skip
        fi
    fi
    if [ "$as_user" = skip ]; then
        skip "refused: unreadable library (no unprivileged user can reach $scratch)"
    else
        # shellcheck disable=SC2086
        run env TILER_SHIM_LIBRARY="$unreadable" $as_user "$launcher" "$bin/pre"
        check "refused: unreadable library" 1 "" "cannot read the library"
    fi
}

group_preload() {
    setup_launcher "$@"
    # LD_PRELOAD before (\t allowed; (unset), (empty)) | after
    while IFS='|' read -r p_before p_after; do
        [ -n "$p_before" ] || continue
        set -- "@L@=$lib" "@A@=$lib_alt" "@S@=$lib_link" "@G@=$bin/*" "(empty)="
        subst "$(printf '%b.' "$p_before")" "$@"
        p_before_v=${r%.}
        subst "$(printf '%b' "$p_after")" "$@"
        p_after_v=$r
        if [ "$p_before" = '(unset)' ]; then
            run "$launcher" "$bin/pre"
        else
            run env LD_PRELOAD="$p_before_v" "$launcher" "$bin/pre"
        fi
        check "LD_PRELOAD=[$p_before] -> [$p_after]" 0 "$p_after_v"
    done <<'EOF'
(unset)|@L@
(empty)|@L@
 : :: |@L@
/a.so|@L@:/a.so
/a.so:/b.so|@L@:/a.so:/b.so
/a.so /b.so|@L@:/a.so:/b.so
:/a.so::/b.so:|@L@:/a.so:/b.so
  /a.so  /b.so  |@L@:/a.so:/b.so
 :/a.so: :/b.so : |@L@:/a.so:/b.so
libc-free.so|@L@:libc-free.so
@G@|@L@:@G@
/a\tb.so|@L@:/a\tb.so
@L@|@L@
/a.so:@L@|/a.so:@L@
/a.so @L@ /b.so|/a.so:@L@:/b.so
/a.so:@A@|/a.so:@A@
@S@:/a.so|@S@:/a.so
/libtiler_shim.so|@L@:/libtiler_shim.so
EOF
}

group_program() {
    setup_launcher "$@"
    pbin=$scratch/pbin
    # early/shadowed is a directory and early/denied-then-found is not
    # executable: the search goes on to late/.
    mkdir -p "$pbin" "$scratch/cwd/sub" "$scratch/cwd/-x" "$scratch/early/shadowed" "$scratch/late"
    # Names the shell knows as builtins or as the launcher's own functions.
    for name in echo true set tiler_shim_usage; do
        printf '#!/bin/sh\necho "script %s"\n' "$name" >"$pbin/$name"
        chmod 755 "$pbin/$name"
    done
    for path in "$pbin/-weird-name" "$scratch/cwd/here" "$scratch/cwd/sub/prog" "$scratch/cwd/-x/prog" \
        "$scratch/late/shadowed" "$scratch/late/denied-then-found"; do
        printf '#!/bin/sh\necho ran\n' >"$path"
        chmod 755 "$path"
    done
    printf '#!/bin/sh\necho ran\n' >"$scratch/early/denied-then-found"
    chmod 644 "$scratch/early/denied-then-found"
    printf '#!/bin/sh\necho ran\n' >"$pbin/not-executable"
    chmod 644 "$pbin/not-executable"
    mkdir -p "$pbin/a-directory"

    # PATH (@SYS@ = the system's) | working directory under scratch |
    # program ('' = empty) | status | stdout | stderr text
    while IFS='|' read -r g_path g_cwd g_prog g_status g_out g_err; do
        [ -n "$g_prog" ] || continue
        subst "$g_path" "@SYS@=$PATH" "@PBIN@=$pbin" "@EARLY@=$scratch/early" "@LATE@=$scratch/late"
        [ "$g_prog" = "''" ] && g_prog=
        run sh -c 'cd "$1" && PATH=$2 && shift 2 && exec "$@"' sh "$scratch/$g_cwd" "$r" \
            "$launcher" -- "$g_prog"
        check "PATH=$g_path, in $g_cwd: [$g_prog]" "$g_status" "$g_out" "$g_err"
    done <<'EOF'
@PBIN@:@SYS@|.|echo|0|script echo|
@PBIN@:@SYS@|.|true|0|script true|
@PBIN@:@SYS@|.|set|0|script set|
@PBIN@:@SYS@|.|tiler_shim_usage|0|script tiler_shim_usage|
@SYS@|.|tiler_shim_usage|127||tiler-shim: tiler_shim_usage: command not found
@SYS@|.|set|127||tiler-shim: set: command not found
@PBIN@:@SYS@|.|-weird-name|0|ran|
@SYS@|.|nosuch-program|127||tiler-shim: nosuch-program: command not found
@SYS@|.|''|127||command not found
@PBIN@|.|not-executable|126||Permission denied
@PBIN@|.|a-directory|127||command not found
@EARLY@:@LATE@|.|shadowed|0|ran|
@EARLY@:@LATE@|.|denied-then-found|0|ran|
:/nonexistent|cwd|here|0|ran|
/nonexistent:|cwd|here|0|ran|
/nonexistent::/nonexistent2|cwd|here|0|ran|
|cwd|here|0|ran|
@PBIN@|cwd|sub/prog|0|ran|
@PBIN@|cwd|-x/prog|0|ran|
@PBIN@|cwd|./here|0|ran|
@PBIN@|.|./nosuch|127||tiler-shim: ./nosuch: No such file or directory
@PBIN@|.|pbin/not-executable|126||tiler-shim: pbin/not-executable: Permission denied
@PBIN@|.|pbin/a-directory|126||tiler-shim: pbin/a-directory: Is a directory
EOF

    # Set-user-ID and set-group-ID programs: a warning, and they still run.
    printf '#!/bin/sh\necho ran\n' >"$bin/plain"
    chmod 755 "$bin/plain"
    run "$launcher" "$bin/plain"
    check "plain program: no privilege warning" 0 ran "" "set-user-ID"
    for mode in u+s g+s; do
        cp "$bin/plain" "$bin/priv-$mode"
        if chmod "$mode" "$bin/priv-$mode" 2>/dev/null && { [ -u "$bin/priv-$mode" ] || [ -g "$bin/priv-$mode" ]; }; then
            run "$launcher" "$bin/priv-$mode"
            check "chmod $mode program: warned, still run" 0 ran \
                "tiler-shim: warning: $bin/priv-$mode is set-user-ID or set-group-ID; the dynamic loader ignores LD_PRELOAD"
        else
            skip "chmod $mode program (cannot set the bit here)"
        fi
    done
}

group_exec() {
    setup_launcher "$@"
    program status 'exit "$1"'
    program selfkill 'kill -"$1" $$
sleep 5'
    program pid 'echo $$'
    program envdump 'export -p'

    for code in 0 1 42 255; do
        run "$launcher" "$bin/status" "$code"
        check "exit status $code is the program's" "$code" ""
    done
    for sig in TERM:143 KILL:137; do
        run "$launcher" "$bin/selfkill" "${sig%:*}"
        check "SIG${sig%:*} kills the program itself: status ${sig#*:}" "${sig#*:}" ""
    done

    "$launcher" "$bin/pid" >"$scratch/pid.out" 2>/dev/null &
    started=$!
    wait "$started"
    read -r reported <"$scratch/pid.out"
    if [ "$reported" = "$started" ]; then
        pass "the program keeps the launcher's process ID"
    else
        fail "the program keeps the launcher's process ID" "started $started, program reported ${reported:-nothing}"
    fi

    run "$launcher" "$bin/show" 'a b' '' '*' '-d' '--' '--help' "x${tab}y" "l1${nl}l2" "'\"\$HOME\\" "end${nl}"
    check "arguments reach the program verbatim" 0 "debug=(unset)
<a b>
<>
<*>
<-d>
<-->
<--help>
<x${tab}y>
<l1
l2>
<'\"\$HOME\\>
<end
>"

    # Nothing else in the environment changes, odd values included ($_ is
    # the shells' own); ROTATE_ALL=1 is added, as no caller's value is set.
    set -- env -u _ "tricky=a b${nl}c'd" "PATH=$PATH" "star=*" "empty="
    "$@" "$bin/envdump" 2>/dev/null | grep -v '^export _=' >"$scratch/env.direct"
    "$@" "$launcher" "$bin/envdump" 2>/dev/null >"$scratch/env.launched"
    grep -v -e '^export LD_PRELOAD=' -e '^export ROTATE_ALL=' -e '^export _=' "$scratch/env.launched" \
        >"$scratch/env.launched.rest"
    if grep -q "^export LD_PRELOAD='$lib'\$" "$scratch/env.launched" &&
        grep -q "^export ROTATE_ALL='1'\$" "$scratch/env.launched" &&
        cmp -s "$scratch/env.direct" "$scratch/env.launched.rest"; then
        pass "only LD_PRELOAD and ROTATE_ALL are added to the environment"
    else
        fail "only LD_PRELOAD and ROTATE_ALL are added to the environment" \
            "$(diff "$scratch/env.direct" "$scratch/env.launched" 2>&1)"
    fi
}

group_build_tree() {
    build_launcher=${1:?launcher}
    built=${2:?library}
    scratch=${3:-}
    if [ -z "$scratch" ]; then
        scratch=$(mktemp -d "${TMPDIR:-/tmp}/launcher_test.XXXXXX") || fail_now "no scratch directory"
    else
        { rm -rf "$scratch" && mkdir -p "$scratch"; } || fail_now "no scratch directory $scratch"
    fi
    bin=$scratch
    program pre 'printf "%s\n" "${LD_PRELOAD-(unset)}"'
    if [ ! -f "$built" ]; then
        fail "the built library exists" "$built"
        return
    fi
    # A cross-built library is only "ignored" by the build machine's loader.
    run "$build_launcher" "$bin/pre"
    check "the build-tree launcher preloads the built library" 0 "$(physical "$built")"
}

group_manpage() {
    page=${1:?man page}
    if ! command -v groff >/dev/null 2>&1; then
        skip_test "man page (groff not installed)"
    fi
    warnings=$(groff -man -ww -z "$page" 2>&1)
    if [ -z "$warnings" ]; then pass "groff -man -ww: no warnings"; else fail "groff -man -ww: no warnings" "$warnings"; fi
    if command -v man >/dev/null 2>&1; then
        warnings=$(MANWIDTH=80 man --warnings=w -l -Tutf8 "$page" 2>&1 >/dev/null)
        if [ -z "$warnings" ]; then pass "man --warnings: no warnings"; else fail "man --warnings: no warnings" "$warnings"; fi
    fi

    # Rendered as text, the trace lines keep their leading spaces relative
    # to the unindented ones, and options and examples keep ASCII '-'.
    rendered=$(GROFF_NO_SGR=1 groff -man -Tutf8 -P-cbou -rLL=100n "$page" 2>/dev/null)
    base=$(printf '%s\n' "$rendered" | sed -n 's/^\( *\)intercept create_dumb %ux%ux%u$/\1/p')
    if [ -z "$base" ]; then
        fail "the trace line 'intercept create_dumb %ux%ux%u' is rendered"
        return
    fi
    while IFS= read -r line; do
        [ -n "$line" ] || continue
        if printf '%s\n' "$rendered" | grep -qxF -- "$base$line"; then
            pass "rendered exactly: [$line]"
        else
            fail "rendered exactly: [$line]" "not found with the base indentation of ${#base} columns"
        fi
    done <<'EOF'
ioctl %d [%02x] %lu
unsupported bpp %d!
   created tiled buffer with handle %u
   found %d plane resources
        setting rotation for plane %d
rotate prop for plane %d: %d
rotate set for plane %d failed: %d %d
get_rotation_property_key DRM_IOCTL_MODE_OBJ_GETPROPERTIES failed: %d
get_rotation_property_key DRM_IOCTL_MODE_GETPROPERTY failed: %d
get_rotation_property_key: no rotation
mode_setcrtc: %dx%d %d %d
setcrtc refused: primary plane %d was at rotation %llu, turned to 270
setcrtc refused: turning primary plane %d to 270 failed: %d %d
mode_getcrtc: %dx%d %d %d
addfb [%d] %dx%d %d %d %d %d
get_property %s
mode_obj_get_property: [%d %llu %llu]
       %u: %llu
tiler-shim --debug modetest -M omapdrm
EOF
    for text in 'tiler-shim [-d|--debug] [-a|--all|--crtc-only] [--] program' '-d, --debug' '-a, --all' \
        '--crtc-only' '-h, --help' '--version' 'ROTATE_ALL'; do
        if printf '%s\n' "$rendered" | grep -qF -- "$text"; then
            pass "rendered with ASCII '-': $text"
        else
            fail "rendered with ASCII '-': $text"
        fi
    done
}

case $group in
    options) group_options "$@" ;;
    library) group_library "$@" ;;
    preload) group_preload "$@" ;;
    program) group_program "$@" ;;
    exec) group_exec "$@" ;;
    build_tree) group_build_tree "$@" ;;
    manpage) group_manpage "$@" ;;
    *) fail_now "unknown group: $group" ;;
esac
# A scratch tree that showed nothing wrong goes; a failing one is kept.
if passed && [ -n "${scratch:-}" ]; then
    rm -rf "$scratch"
fi
finish
