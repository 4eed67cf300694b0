# A Qt 5 program on Qt's linuxfb platform through DRM dumb buffers
# (QT_QPA_FB_DRM=1): qtbase5-examples' rasterwindow, a still gradient with
# a word of text, full screen. Qt says nothing once it has drawn: its
# screen is set up (a line of its qt.qpa.fb log), then the picture is taken
# once it no longer changes.
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
example=/usr/lib/x86_64-linux-gnu/qt5/examples/gui/rasterwindow/rasterwindow
[ -x "$example" ] || app_skip "no $example (qtbase5-examples)"
XDG_RUNTIME_DIR=$APP_DIR QT_QPA_FB_DRM=1 QT_QPA_FB_HIDECURSOR=1 QT_LOGGING_RULES='qt.qpa.fb=true' \
    app_start "$example" -platform linuxfb
app_wait_for "$APP_DIR/program.log" 'QImage::Format_' 60
app_capture_settled 30
app_finish
