# The kernel bench's job in the guest, run by busybox sh under the host's
# root (tests/kernel/init): every row of cases.txt for this architecture,
# each leaving its files in $kbench_job/NAME/ for the judges. From the
# kernel's command line, through the init:
#   kbench_top   the source tree          kbench_build    this architecture's build tree
#   kbench_job   the folder to write in   kbench_busybox  busybox for this architecture
#   kbench_arch  the bench's name of the architecture (x86_64, armhf)
# shellcheck disable=SC2154 # kbench_* from the init, prog_* from the list
# shellcheck disable=SC2086 # fields and lists split on purpose, with no globbing
set -u
set -f
job=$kbench_job
# What the job did, step by step, for a case that hangs.
exec 2>"$job/job.log"
set -x
echo "case uname: $(uname -m)"
# busybox's applets run by exec: forked without an exec they crash in the
# ARM guest (SIGSEGV).
bb=$kbench_busybox
# The build's programs by name (prog_library, prog_rotate_demo...); the
# judges read the same list, and the copy tells them which build ran.
"$bb" cp "$kbench_build/tests/kernel/bench-programs.txt" "$job/programs.txt"
present=""
while read -r name path; do
    eval "prog_$name=\$path"
    [ ! -f "$path" ] || present="$present $path"
done <"$job/programs.txt"
# What exactly ran: a program built anew after this is not what was judged.
"$bb" md5sum $present >"$job/programs.md5"
console_pid=""

# console none|linear [WxH]: the display as a boot console leaves it (the
# mode's size WxH, 720x1280 by default). The previous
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
    rm -f "$job/console.ready"
    "$prog_console" "$1" "$job/console.ready" ${2:-} &
    console_pid=$!
    i=0
    while [ ! -f "$job/console.ready" ] && [ $i -lt 100 ]; do
        "$bb" sleep 0.1
        i=$((i + 1))
    done
    [ -f "$job/console.ready" ]
}

# demo DIR CONSOLE PRELOAD ALL CLIENT ARGS...: a client on the console's
# display, through PRELOAD with ROTATE_ALL=ALL, with the kernel's picture
# of what it showed.
demo() {
    dir=$1
    if ! console "$2"; then
        echo "the console could not set its mode" >"$dir/stderr.txt"
        echo 99 >"$dir/status"
        return
    fi
    preload=$3
    all=$4
    shift 4
    KBENCH_CAPTURE=$dir/panel.png KBENCH_RECORD=$dir/record ROTATE_ALL=$all LD_PRELOAD=$preload "$bb" timeout 60 "$@" \
        -o "$dir/client.png" >"$dir/trace.txt" 2>"$dir/stderr.txt"
    echo "$?" >"$dir/status"
}

# program DIR CONSOLE PROGRAM ARGS...: one of libdrm's programs through the
# library and without it, with the stand-in's record of what reached the kernel.
program() {
    dir=$1
    on=$2
    shift 2
    for run in with without; do
        if ! console "$on"; then
            echo 99 >"$dir/status.$run"
            continue
        fi
        preload=$prog_standin
        [ $run = with ] && preload="$prog_library $prog_standin"
        KBENCH_RECORD=$dir/record.$run LD_PRELOAD=$preload "$bb" timeout 60 "$@" >"$dir/out.$run" 2>"$dir/err.$run"
        echo "$?" >"$dir/status.$run"
    done
}

# app DIR CONSOLE RUNNER: a real program's runner (tests/apps/README.md),
# natively on a landscape 1280x720 panel, then through the launcher on the
# portrait 720x1280 one: vkms's connector lists that one mode
# (tests/kernel/vkms_panel.c) from its next probe on, and the console sets
# it, as a console on that panel would. Its own modes again after, for the
# rows that follow.
app() {
    dir=$1
    on=$2
    runner=$3
    for run in native with; do
        panel=1280x720
        [ $run = with ] && panel=720x1280
        echo "$panel" >/sys/module/vkms/parameters/panel
        if ! console "$on" "$panel"; then
            "$bb" mkdir -p "$dir/$run"
            echo "the console could not set its mode" >"$dir/$run/err.txt"
            echo 99 >"$dir/$run/status"
            continue
        fi
        APP_WHERE=bench APP_PRELOAD=$prog_standin APP_LAUNCHER=$prog_launcher APP_LIBRARY=$prog_library \
            APP_SH="$bb sh" "$bb" sh "$kbench_top/tests/apps/run-one" "$run" "$runner" "$dir/$run"
    done
    echo >/sys/module/vkms/parameters/panel
}

# core DIR CONSOLE PROBE: each of the probe's questions to the DRM core,
# from the console's display each time.
core() {
    dir=$1
    on=$2
    probe=$3
    for q in $("$probe"); do
        if console "$on"; then
            "$bb" timeout 30 "$probe" "$q" >>"$dir/answers.txt" 2>>"$dir/stderr.txt" ||
                echo "$q: exit $?" >>"$dir/answers.txt"
        else
            echo "$q: no console" >>"$dir/answers.txt"
        fi
    done
}

# The table is read whole, so that no client inherits it as its input.
default_ifs=$IFS
table=$("$bb" cat "$kbench_top/tests/kernel/cases.txt")
IFS='
'
for row in $table; do
    IFS=$default_ifs
    set -- $row
    case ${1:-#} in '#'*) continue ;; esac
    IFS='|'
    set -- $row
    IFS=$default_ifs
    command=$7
    set -- $1 $2 $3 $4 $5 $6
    name=$1 kind=$2 on=$3 arches=$4 library=$5 all=$6
    [ "$arches" = all ] || [ "$arches" = "$kbench_arch" ] || continue
    set -- $command
    prog=${1%%@*}
    as=${1#"$prog"}
    eval "client=\${prog_$prog:-}"
    # app: the command is a runner, tests/apps/NAME.sh.
    [ "$kind" = app ] && client=$kbench_top/tests/apps/$prog.sh
    shift
    # A program this build does not have: the judge says so.
    case $kind in
    app) [ -f "$client" ] ;;
    *) [ -x "$client" ] ;;
    esac || continue
    dir=$job/$name
    "$bb" mkdir -p "$dir"
    # PROGRAM@NAME: the process is named NAME, after a link of that name.
    if [ -n "$as" ]; then
        "$bb" ln -s "$client" "$dir/${as#@}"
        client=$dir/${as#@}
    fi
    preload=$prog_standin
    [ "$library" = yes ] && preload="$prog_library $prog_standin"
    case $kind in
    demo | refused | recovered) demo "$dir" "$on" "$preload" "$all" "$client" "$@" ;;
    program) program "$dir" "$on" "$client" "$@" ;;
    core) core "$dir" "$on" "$client" ;;
    app) app "$dir" "$on" "$client" ;;
    *) echo "no kind $kind" >"$dir/job-error" ;;
    esac
done
[ -n "$console_pid" ] && kill "$console_pid"
echo "cases done"
