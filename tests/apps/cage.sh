# cage 0.1.4 (wlroots 0.15, pixman) with one client of a still picture:
# weston-image showing tests/apps/scene.png, which cage makes fill the
# display. Run as nobody (cage refuses root).
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
# shellcheck source=wayland-common.sh
. "$(dirname "$0")/wayland-common.sh"
app_need cage weston-image setpriv
app_find_device
wl_unprivileged
wl_wlroots
WAYLAND_DEBUG=client
export WAYLAND_DEBUG
wl_start_unprivileged cage -- weston-image "$(cd "$(dirname "$0")" && pwd)/scene.png"
wl_wait_drawn 90
app_finish
