#!/bin/sh
# A short fuzzing session: FUZZ_SECONDS (60 by default) from the regression
# corpus. New inputs go to WORK/new and a failing one to WORK/artifacts,
# where a developer takes it into fuzz/corpus once the fault is fixed.
#
# session.sh FUZZER CORPUS WORK
set -eu
fuzzer=$1
corpus=$2
work=$3
mkdir -p "$work/new" "$work/artifacts"
exec "$fuzzer" -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/new" "$corpus"
