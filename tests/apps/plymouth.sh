# Plymouth's boot splash through its DRM renderer, the spinfinity theme: a
# gradient and the logo, still, and a throbber that turns for as long as
# the splash is shown, masked. Settled once the daemon has answered a ping
# after show-splash (it answers its requests in turn, and draws the whole
# splash before it answers show-splash).
#
# The daemon is given its kernel command line: the theme, no udev (no
# udev daemon runs, so no device is ever tagged for a seat: it opens
# /dev/dri/card0 itself) and no serial console (it would get the text
# splash). Its DRM renderer takes only a VT for its terminal (plymouth's
# drm plugin, open_device): tty1, as at boot. The emulated panel's host has
# none to give it: its VTs are the machine's own.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
app_need plymouthd plymouth
[ "$APP_WHERE" = bench ] || app_skip "plymouthd's DRM renderer needs a VT of its own, which only the bench's guest has"
[ -f /usr/share/plymouth/themes/spinfinity/spinfinity.plymouth ] ||
    app_skip "the spinfinity theme is not installed (tools/install-deps installs plymouth-themes)"

app_start plymouthd --no-daemon --tty=/dev/tty1 --no-boot-log --ignore-serial-consoles \
    --kernel-command-line="splash plymouth.ignore-udev plymouth.splash=spinfinity" \
    --debug --debug-file="$APP_DIR/debug.txt" --pid-file="$APP_DIR/plymouthd.pid"
# A minute at most: a guest under TCG is slow to start it.
i=0
until plymouth --ping 2>/dev/null; do
    kill -0 "$app_pid" 2>/dev/null || app_fail "plymouthd ended before it took requests: $(tail -3 "$APP_DIR/program.log")"
    [ $i -lt 600 ] || app_fail "plymouthd took no requests in 60 s"
    sleep 0.1
    i=$((i + 1))
done
plymouth show-splash || app_fail "plymouth show-splash failed"
plymouth --ping || app_fail "plymouthd did not answer after show-splash"
# 82x71, centred at half the width and 0.55 of the height of the picture,
# with two pixels round it.
app_mask 597 358 86 75 "the throbber"
app_capture

# quit, as at the end of a boot, before TERM and KILL.
plymouth quit || app_fail "plymouth quit failed"
i=0
while kill -0 "$app_pid" 2>/dev/null && [ $i -lt 50 ]; do
    sleep 0.1
    i=$((i + 1))
done
app_finish
