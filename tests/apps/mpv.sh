# mpv's drm output: lavfi's testsrc2 for one frame at 1280x720, held with
# --keep-open, so that both runs show the same still picture. The on-screen
# controller and messages are off; mpv takes the connector's mode.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
app_need mpv
app_start mpv --no-config --vo=drm --drm-device=/dev/dri/card0 --ao=null --no-osc --osd-level=0 \
    --keep-open=yes --log-file="$APP_DIR/mpv.log" 'av://lavfi:testsrc2=size=1280x720:rate=1:duration=1'
# The one frame shown for its second, then held.
app_wait_for "$APP_DIR/mpv.log" 'video EOF reached' 60
app_capture
app_finish
