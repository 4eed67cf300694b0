# sway 1.7 (wlroots 0.15, pixman) with a config of ours: no bar, and as the
# background tests/apps/scene.png stretched by swaybg, so that a wrong turn
# shows. Run as nobody (sway refuses root).
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=wayland-common.sh
. "$(dirname "$0")/wayland-common.sh"
app_need sway swaybg setpriv
app_find_device
wl_unprivileged
wl_wlroots
echo "output * bg $(cd "$(dirname "$0")" && pwd)/scene.png stretch" >"$APP_DIR/sway.cfg"
chmod 644 "$APP_DIR/sway.cfg"
WAYLAND_DEBUG=client
export WAYLAND_DEBUG
wl_start_unprivileged sway -c "$APP_DIR/sway.cfg"
wl_wait_drawn 90
app_finish
