#!/bin/sh
# The emulated device's answers to core_probe's questions against the real
# DRM core's, as the kernel bench recorded them (core_answers.txt), but
# where a rule is omapdrm's own (omapdrm_rules.txt: CASE|ANSWER|WHY), whose
# answer the device must give instead. A fast check in every build; the
# kernel bench asks the real core itself.
#
# check_core_answers.sh PROBE DEVICE ANSWERS RULES PRELOAD_FIRST [EMULATOR...]
set -u
probe=$1 device=$2 answers=$3 rules=$4 first=$5
shift 5
preload="${first:+$first }$device"
failed=0
while IFS= read -r line; do
    q=${line%%:*}
    expected=$line
    rule=$(grep "^$q|" "$rules" | cut -d'|' -f2)
    [ -n "$rule" ] && expected="$q: $rule"
    if [ $# -gt 0 ]; then
        got=$(OMAPEMU_CONSOLE=none ASAN_OPTIONS=detect_leaks=0 "$@" -E "LD_PRELOAD=$preload" "$probe" "$q" 2>&1)
    else
        got=$(OMAPEMU_CONSOLE=none ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD=$preload "$probe" "$q" 2>&1)
    fi
    if [ "$got" = "$expected" ]; then
        echo "same: $got"
    else
        echo "DIFFERENT: $q: the real core '${expected#*: }', the emulated device '$got'"
        failed=1
    fi
done <"$answers"
exit $failed
