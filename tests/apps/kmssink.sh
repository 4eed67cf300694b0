# GStreamer's kmssink: videotestsrc's 75% colour bars at 1280x720 (still,
# without the noise of its smpte pattern), shown by kmssink with the
# connector's mode set for it (force-modesetting). kmssink finds the device by its driver's name.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
app_need gst-launch-1.0
driver=omapdrm
[ "$APP_WHERE" = bench ] && driver=vkms
gst-inspect-1.0 kmssink >/dev/null 2>&1 || app_skip "GStreamer has no kmssink (gstreamer1.0-plugins-bad)"
app_start gst-launch-1.0 videotestsrc pattern=smpte75 is-live=true ! video/x-raw,width=1280,height=720,framerate=10/1 ! \
    kmssink driver-name=$driver force-modesetting=true
app_wait_for "$APP_DIR/program.log" 'Setting pipeline to PLAYING' 60
app_capture_settled 30
app_finish
