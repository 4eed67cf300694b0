# What the shell tests share: one way to report, one way to give up, and one
# way to run a program built for the target, natively or under its emulator.
# Sourced, not run:
#
#   . "$(dirname "$0")/../lib.sh"      (the path to tests/ from the test)
#
# Reports, one line each on standard output, which ctest keeps:
#   pass TEXT              ok   ME: TEXT
#   fail TEXT [DETAIL...]  FAIL ME: TEXT, each DETAIL indented below it; counted
#   skip TEXT              skip ME: TEXT (one case that cannot run here)
#   passed                 true while no case has failed
#   finish                 exits 1 when a case failed (saying how many, and
#                          where $scratch is kept when it is set), else 0
# Giving up:
#   fail_now TEXT [DETAIL...]  fail, then exit 1 at once: what follows needs
#                              what just failed
#   skip_test TEXT             SKIP ME: TEXT, exit 77: the whole test cannot
#                              run here (ctest's SKIP_RETURN_CODE)
# The target:
#   use_emulator [WORD...]     what runs the target's programs from now on:
#                              nothing (natively), or an emulator and its
#                              options (qemu-arm -L /), split on blanks
#   run_target PRELOAD PROGRAM [ARG...]
#                              runs PROGRAM that way, with PRELOAD (colon-
#                              separated; '' for none) as its LD_PRELOAD:
#                              under the emulator it goes to the guest (-E),
#                              never to the emulator itself
#
# ME, the name the lines carry, is the test's file name without .sh; a test
# may set it to something narrower.

ME=$(basename -- "$0" .sh)
tests_failures=0
tests_emulator=

pass() { printf 'ok   %s: %s\n' "$ME" "$1"; }

skip() { printf 'skip %s: %s\n' "$ME" "$1"; }

fail() {
    printf 'FAIL %s: %s\n' "$ME" "$1"
    shift
    for tests_line in "$@"; do
        printf '       %s\n' "$tests_line"
    done
    tests_failures=$((tests_failures + 1))
}

finish() {
    if [ "$tests_failures" -ne 0 ]; then
        printf '%s: %d case(s) failed%s\n' "$ME" "$tests_failures" "${scratch:+; scratch kept in $scratch}"
        exit 1
    fi
    printf '%s: passed\n' "$ME"
    exit 0
}

# True when no case has failed so far.
passed() { [ "$tests_failures" -eq 0 ]; }

fail_now() {
    fail "$@"
    finish
}

skip_test() {
    printf 'SKIP %s: %s\n' "$ME" "$1"
    exit 77
}

use_emulator() { tests_emulator=$*; }

# The emulator's words are split on purpose, and never globbed.
run_target() {
    tests_preload=$1
    shift
    if [ -z "$tests_emulator" ]; then
        if [ -n "$tests_preload" ]; then
            LD_PRELOAD=$tests_preload "$@"
        else
            "$@"
        fi
        return
    fi
    case $- in
        *f*) tests_noglob=yes ;;
        *) tests_noglob=no ;;
    esac
    set -f
    if [ -n "$tests_preload" ]; then
        # shellcheck disable=SC2086
        LD_PRELOAD='' $tests_emulator -E "LD_PRELOAD=$tests_preload" "$@"
    else
        # shellcheck disable=SC2086
        $tests_emulator "$@"
    fi
    tests_status=$?
    [ "$tests_noglob" = yes ] || set +f
    return "$tests_status"
}
