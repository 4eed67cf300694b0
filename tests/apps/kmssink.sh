# GStreamer's kmssink: videotestsrc's 75% colour bars at 1280x720 (still,
# without the noise of its smpte pattern), shown by kmssink on the mode the
# console left (its default: a plane set with SETPLANE, vblank waits).
# kmssink finds the device by its driver's name. kmssink-modeset.sh runs
# this with kmssink_modeset set: the same pipeline setting the mode itself.
# shellcheck disable=SC2086 # kmssink_modeset: no word, or one
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
app_need gst-launch-1.0
driver=omapdrm
[ "$APP_WHERE" = bench ] && driver=vkms
# Only the three plugins the pipeline uses, and a registry of their own:
# scanning every plugin installed takes most of a minute in the bench's guest.
plugins=$APP_DIR/plugins
mkdir -p "$plugins"
for name in coreelements videotestsrc kms; do
    found=""
    for dir in /usr/lib/*/gstreamer-1.0 /usr/lib/gstreamer-1.0; do
        [ -f "$dir/libgst$name.so" ] && found=$dir/libgst$name.so && break
    done
    [ -n "$found" ] || app_skip "no GStreamer plugin libgst$name.so (gstreamer1.0-plugins-base, -bad)"
    ln -s "$found" "$plugins/"
done
GST_PLUGIN_SYSTEM_PATH_1_0=$plugins GST_PLUGIN_PATH_1_0="" GST_REGISTRY_1_0=$APP_DIR/registry.bin
export GST_PLUGIN_SYSTEM_PATH_1_0 GST_PLUGIN_PATH_1_0 GST_REGISTRY_1_0
app_start gst-launch-1.0 videotestsrc pattern=smpte75 is-live=true ! video/x-raw,width=1280,height=720,framerate=10/1 ! \
    kmssink driver-name=$driver ${kmssink_modeset:-}
app_wait_for "$APP_DIR/program.log" 'Setting pipeline to PLAYING' 60
app_capture_settled 30
app_finish
