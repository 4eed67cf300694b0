# weston 10: the DRM backend with the pixman renderer, desktop-shell drawing
# tests/apps/scene.png scaled as the background, no panel (no clock), no
# input devices (no cursor). Weston in Debian has no libseat launcher: as
# root it takes the direct one, with a VT of the guest's.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=wayland-common.sh
. "$(dirname "$0")/wayland-common.sh"
app_need weston
wl_bench_only weston
wl_runtime_dir 0:0
cat >"$APP_DIR/weston.ini" <<INI
[core]
shell=desktop-shell.so
idle-time=0

[shell]
background-image=$(cd "$(dirname "$0")" && pwd)/scene.png
background-type=scale
panel-position=none
locking=false
animation=none
startup-animation=none
INI
WAYLAND_DEBUG=client
export WAYLAND_DEBUG
app_start weston --tty=2 --backend=drm-backend.so --use-pixman --continue-without-input \
    --config="$APP_DIR/weston.ini" --socket=app-weston
wl_wait_drawn 90
app_finish
