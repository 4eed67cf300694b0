# What the Wayland compositors' runners share (weston.sh, cage.sh, sway.sh),
# sourced after lib.sh. Busybox-compatible POSIX sh.

# weston in Debian has only its direct launcher, which takes a VT: the
# emulated panel has none to offer.
wl_bench_only() {
    [ "$APP_WHERE" = bench ] || app_skip "$1 takes a VT (its direct launcher), and the emulated panel has none"
}

# wl_runtime_dir OWNER: a private XDG_RUNTIME_DIR on /tmp (the bench's job
# folder is 9p, which takes no sockets), owned by OWNER.
wl_runtime_dir() {
    XDG_RUNTIME_DIR=$(mktemp -d /tmp/app-xdg.XXXXXX) || app_fail "no runtime directory"
    chown "$1" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
    export XDG_RUNTIME_DIR
}

# wl_unprivileged: cage and sway refuse to run as root. They run as nobody,
# with the node open to all and libseat's built-in seat (no VT, no seatd
# socket: in the guest /run is the host's, read-only; on the emulated panel
# the seat's server, a process of its own, opens the node and passes it
# on); shm_open needs /dev/shm, which the guest's devtmpfs lacks; the GEM
# stand-in in the program writes the picture into $APP_DIR.
wl_unprivileged() {
    chmod 777 "$APP_DIR"
    chmod 666 /dev/dri/card0
    mkdir -p /dev/shm
    chmod 1777 /dev/shm
    wl_runtime_dir 65534:65534
    LIBSEAT_BACKEND=builtin
    SEATD_VTBOUND=0
    export LIBSEAT_BACKEND SEATD_VTBOUND
}

# wl_start_unprivileged PROGRAM ARGS...: app_start, the program as nobody.
# On the emulated panel it keeps CAP_DAC_OVERRIDE, for the build tree's
# preloads and $APP_DIR wherever the tree is (a checkout in a folder only
# root may enter); without CAP_SETUID it still cannot get root back, which
# is what cage and sway check.
wl_start_unprivileged() {
    wl_caps=""
    [ "$APP_WHERE" != emulated ] || wl_caps="--inh-caps=+dac_override --ambient-caps=+dac_override"
    # shellcheck disable=SC2086 # wl_caps: no word, or two
    app_start setpriv --reuid=65534 --regid=65534 --clear-groups $wl_caps -- "$@"
}

# wl_wlroots: wlroots' software renderer, no input devices; its Xwayland is
# started only when an X client connects, and none does, but it must be
# found: any executable stands in where Xwayland is not installed.
wl_wlroots() {
    WLR_RENDERER=pixman
    WLR_LIBINPUT_NO_DEVICES=1
    export WLR_RENDERER WLR_LIBINPUT_NO_DEVICES
    if [ ! -x /usr/bin/Xwayland ]; then
        WLR_XWAYLAND=/bin/false
        export WLR_XWAYLAND
    fi
}

# wl_wait_drawn SECONDS: until a client has attached a buffer (its protocol
# log, WAYLAND_DEBUG=client, in the program's log), then the picture
# captured once it holds still.
wl_wait_drawn() {
    app_wait_for "$APP_DIR/program.log" 'wl_surface@[0-9]+\.attach\(wl_buffer@' "$1"
    sleep 2
    app_capture_settled 30
}
