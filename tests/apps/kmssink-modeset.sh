# GStreamer's kmssink setting the mode itself (force-modesetting): a SETCRTC
# of its first buffer, then page flips, while it goes on allocating buffers
# on its second descriptor as the stream runs, so the library's rotation
# pass runs between two flips.
# shellcheck disable=SC2034 # read by kmssink.sh
kmssink_modeset=force-modesetting=true
# shellcheck source=kmssink.sh
. "$(dirname "$0")/kmssink.sh"
