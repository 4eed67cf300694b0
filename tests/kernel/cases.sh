# The kernel bench's cases in the guest, run by busybox sh from the job
# folder (tools/kernel-bench writes the variables below ahead of this file).
# Each case leaves its files in $JOB/CASE/; the host judges them, beside the
# emulated panel's answers to the same runs.
#   BUILD  this architecture's build tree     JOB  the job folder (writable)
#   CASES  the cases to run, in order
#   MODETEST, PROPTEST  libdrm's programs for this architecture
set -u
# What the job did, step by step, for a case that hangs.
exec 2>"$JOB/job.log"
set -x
echo "case uname: $(uname -m)"
# busybox's applets run by exec: forked without an exec they crash in the
# ARM guest (SIGSEGV).
bb=$JOB/busybox
library=$BUILD/libtiler_shim.so
standin=$BUILD/tests/kernel/libkbench_gem.so
console_pid=""

# console none|linear: the display as a boot console leaves it. The previous
# console goes first: closing its descriptor takes its framebuffer away.
console() {
    if [ -n "$console_pid" ]; then
        kill "$console_pid"
        i=0
        while kill -0 "$console_pid" 2>/dev/null && [ $i -lt 50 ]; do
            "$bb" sleep 0.1
            i=$((i + 1))
        done
        kill -9 "$console_pid" 2>/dev/null
        wait "$console_pid" 2>/dev/null
    fi
    rm -f "$JOB/console.ready"
    "$BUILD/tests/kernel/kms_console" "$1" "$JOB/console.ready" &
    console_pid=$!
    i=0
    while [ ! -f "$JOB/console.ready" ] && [ $i -lt 100 ]; do
        "$bb" sleep 0.1
        i=$((i + 1))
    done
    [ -f "$JOB/console.ready" ]
}

# demo CASE CONSOLE PRELOAD ALL CLIENT ARGS...: the demonstration client on
# the console's display, through PRELOAD with ROTATE_ALL=ALL, with the
# kernel's picture of what it showed.
demo() {
    dir=$JOB/$1
    rm -rf "$dir"
    mkdir -p "$dir"
    if ! console "$2"; then
        echo "the console could not set its mode" >"$dir/stderr.txt"
        echo 99 >"$dir/status"
        return
    fi
    preload=$3
    all=$4
    client=$5
    shift 5
    KBENCH_CAPTURE=$dir/panel.png KBENCH_RECORD=$dir/record ROTATE_ALL=$all LD_PRELOAD=$preload "$bb" timeout 60 \
        "$client" "$@" -o "$dir/client.png" >"$dir/trace.txt" 2>"$dir/stderr.txt"
    echo "$?" >"$dir/status"
}

# program CASE CONSOLE PROGRAM ARGS...: one of libdrm's programs through the
# library and without it, with the stand-in's record of what reached the kernel.
program() {
    dir=$JOB/$1
    rm -rf "$dir"
    mkdir -p "$dir"
    on=$2
    shift 2
    for run in with without; do
        if ! console "$on"; then
            echo 99 >"$dir/status.$run"
            continue
        fi
        preload=$standin
        [ $run = with ] && preload="$library $standin"
        KBENCH_RECORD=$dir/record.$run LD_PRELOAD=$preload "$bb" timeout 60 "$@" >"$dir/out.$run" 2>"$dir/err.$run"
        echo "$?" >"$dir/status.$run"
    done
}

# core: each of the probe's questions to the DRM core, from the console's
# display each time.
core() {
    dir=$JOB/core
    rm -rf "$dir"
    mkdir -p "$dir"
    for q in $("$BUILD/tests/kernel/core_probe"); do
        if console none; then
            "$bb" timeout 30 "$BUILD/tests/kernel/core_probe" "$q" >>"$dir/answers.txt" 2>>"$dir/stderr.txt" ||
                echo "$q: exit $?" >>"$dir/answers.txt"
        else
            echo "$q: no console" >>"$dir/answers.txt"
        fi
    done
}

for c in $CASES; do
    case $c in
    demo) demo demo none "$library $standin" 0 "$BUILD/demo/rotate_demo" ;;
    demo-time64) demo demo-time64 none "$library $standin" 0 "$BUILD/tests/kernel/rotate_demo_time64" ;;
    without) demo without none "$standin" 0 "$BUILD/demo/rotate_demo" ;;
    console) demo console linear "$library $standin" 0 "$BUILD/demo/rotate_demo" ;;
    x-process)
        # The process's name is its program's file name: a link named like
        # an X server, to which the core refuses the atomic cap.
        "$bb" ln -sf "$BUILD/demo/rotate_demo" "$JOB/Xrotate_demo"
        demo x-process none "$library $standin" 0 "$JOB/Xrotate_demo"
        ;;
    all-crtc | all-connector | all-atomic) demo "$c" none "$library $standin" 1 "$BUILD/demo/rotate_demo" -r "${c#all-}" ;;
    core) core ;;
    proptest) program proptest none "$PROPTEST" -M vkms ;;
    modetest) program modetest linear "$MODETEST" -M vkms ;;
    modetest-c) program modetest-c none "$MODETEST" -M vkms -c ;;
    modetest-e) program modetest-e none "$MODETEST" -M vkms -e ;;
    modetest-p) program modetest-p linear "$MODETEST" -M vkms -p ;;
    modetest-a-p) program modetest-a-p none "$MODETEST" -M vkms -a -p ;;
    modetest-f) program modetest-f linear "$MODETEST" -M vkms -f ;;
    esac
done
[ -n "$console_pid" ] && kill "$console_pid"
echo "cases done"
