// SPDX-License-Identifier: GPL-2.0+
// The kernel bench's panel for vkms: with panel=WxH the connector lists that
// one mode, preferred, in place of every DMT mode with 1024x768 preferred.
// Empty (the default) leaves vkms as it is. Writable while loaded: the
// connector's next probe, at the master's next GETCONNECTOR, lists the new
// mode, so one boot shows a portrait and a landscape panel in turn.
// tools/kernel-bench adds this file to the module and one call of it to
// vkms_output.c's vkms_conn_get_modes.

#include <linux/kernel.h>
#include <linux/moduleparam.h>

#include <drm/drm_connector.h>
#include <drm/drm_modes.h>

static char* panel = "";
module_param(panel, charp, 0644);
MODULE_PARM_DESC(panel, "The connector's only mode, WxH (default: empty, vkms's own modes)");

// The modes added (1), or 0 to leave the connector to vkms's own list.
int vkms_panel_get_modes(struct drm_connector* connector);

int vkms_panel_get_modes(struct drm_connector* connector) {
    struct drm_display_mode* mode;
    unsigned int width = 0, height = 0;
    int parsed;

    kernel_param_lock(THIS_MODULE);
    parsed = panel ? sscanf(panel, "%ux%u", &width, &height) : 0;
    kernel_param_unlock(THIS_MODULE);
    if (parsed != 2 || width == 0 || height == 0)
        return 0;
    mode = drm_cvt_mode(connector->dev, width, height, 60, false, false, false);
    if (!mode)
        return 0;
    mode->type |= DRM_MODE_TYPE_PREFERRED;
    drm_mode_probed_add(connector, mode);
    return 1;
}
