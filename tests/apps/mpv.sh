# mpv's drm output: lavfi's SMPTE HD colour bars at 1280x720, a still
# pattern in frames of their own twice a second, so that the picture shown
# at any moment is the same in both runs. The on-screen controller and
# messages are off, and so are its scripts (their start is seconds in the
# bench's guest); mpv takes the connector's mode.
# (A single frame held with --keep-open showed black on vkms, without the
# library too, though not on the emulated panel.)
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
app_need mpv
app_start mpv --no-config --vo=drm --drm-device=/dev/dri/card0 --ao=null --no-osc --osd-level=0 \
    --load-stats-overlay=no --load-osd-console=no --load-auto-profiles=no --ytdl=no --load-scripts=no \
    --log-file="$APP_DIR/mpv.log" 'av://lavfi:smptehdbars=size=1280x720:rate=2'
app_wait_for "$APP_DIR/mpv.log" 'first video frame after restart shown' 60
app_capture_settled 30
app_finish
