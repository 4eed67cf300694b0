// Buffer objects (dumb and omapdrm tiled) and framebuffers. Every buffer
// lives in the device's one memory file, at the offset mmap takes.

#include "emu.h"

#include <cerrno>

#include <drm_fourcc.h>
#include <unistd.h>

namespace omapemu {

namespace {

constexpr std::uint64_t kPage = 4096;
constexpr std::uint32_t kMaxFbSize = 8192;
constexpr std::uint32_t kConsoleColour = 0x0000aa;  // XRGB8888

std::uint64_t page_align(std::uint64_t n) { return (n + kPage - 1) & ~(kPage - 1); }

// Returns the new object's id, 0 when the memory file cannot grow.
std::uint32_t allocate(Device& dev, std::uint64_t size, std::uint32_t flags, std::uint32_t width, std::uint32_t height,
                       std::uint32_t pitch) {
    BufferObject bo;
    bo.id = dev.next_bo++;
    bo.offset = dev.mem_used;
    bo.size = page_align(size);
    bo.flags = flags;
    bo.width = width;
    bo.height = height;
    bo.pitch = pitch;
    if (::ftruncate(dev.memfd, static_cast<off_t>(bo.offset + bo.size)) != 0) {
        return 0;
    }
    dev.mem_used = bo.offset + bo.size;
    dev.bos[bo.id] = bo;
    return bo.id;
}

std::uint32_t new_handle(File& file, std::uint32_t bo) {
    std::uint32_t handle = file.next_handle++;
    file.handles[handle] = bo;
    return handle;
}

int close_handle(Device& dev, File& file, std::uint32_t handle) {
    auto it = file.handles.find(handle);
    if (it == file.handles.end()) {
        return -EINVAL;
    }
    file.handles.erase(it);
    (void)dev;  // the object lives on while a framebuffer holds it
    return 0;
}

struct LegacyFormat {
    std::uint32_t bpp;
    std::uint32_t depth;
    std::uint32_t format;
};

constexpr LegacyFormat kLegacyFormats[] = {
    {32, 24, DRM_FORMAT_XRGB8888}, {32, 32, DRM_FORMAT_ARGB8888}, {16, 16, DRM_FORMAT_RGB565},
    {16, 15, DRM_FORMAT_XRGB1555}, {24, 24, DRM_FORMAT_RGB888},
};

}  // namespace

// 0 for a format the kernel has no information on: drm_format_info() knows
// none, and the core refuses a framebuffer of it (EINVAL).
std::uint32_t bytes_per_pixel(std::uint32_t format) {
    switch (format) {
    case DRM_FORMAT_XRGB8888:
    case DRM_FORMAT_ARGB8888:
    case DRM_FORMAT_XBGR8888:
    case DRM_FORMAT_ABGR8888:
        return 4;
    case DRM_FORMAT_RGB888:
        return 3;
    case DRM_FORMAT_RGB565:
    case DRM_FORMAT_XRGB1555:
        return 2;
    default:
        return 0;
    }
}

namespace {

int add_framebuffer(Device& dev, File& file, std::uint32_t width, std::uint32_t height, std::uint32_t format,
                    std::uint32_t handle, std::uint32_t pitch, std::uint32_t offset, std::uint32_t* fb_id) {
    std::uint32_t cpp = bytes_per_pixel(format);
    if (cpp == 0 || width < 1 || height < 1 || width > kMaxFbSize || height > kMaxFbSize) {
        return -EINVAL;
    }
    const BufferObject* bo = lookup_bo(dev, file, handle);
    if (bo == nullptr) {
        return -ENOENT;
    }
    if (pitch < std::uint64_t{width} * cpp ||
        std::uint64_t{offset} + std::uint64_t{pitch} * (height - 1) + std::uint64_t{width} * cpp > bo->size) {
        return -EINVAL;
    }
    Framebuffer fb;
    fb.id = dev.new_id();
    fb.width = width;
    fb.height = height;
    fb.pitch = pitch;
    fb.offset = offset;
    fb.format = format;
    fb.bo = bo->id;
    fb.owner = &file;
    dev.fbs[fb.id] = fb;
    *fb_id = fb.id;
    return 0;
}

}  // namespace

const BufferObject* lookup_bo(const Device& dev, const File& file, std::uint32_t handle) {
    auto it = file.handles.find(handle);
    if (it == file.handles.end()) {
        return nullptr;
    }
    auto bo = dev.bos.find(it->second);
    return bo == dev.bos.end() ? nullptr : &bo->second;
}

const Framebuffer* lookup_fb(const Device& dev, std::uint32_t id) {
    auto it = dev.fbs.find(id);
    return it == dev.fbs.end() ? nullptr : &it->second;
}

void setup_console(Device& dev) {
    const std::string& console = dev.settings.console;
    if (console != "linear" && console != "tiled") {
        return;
    }
    std::uint32_t width = dev.panel_mode.hdisplay;
    std::uint32_t height = dev.panel_mode.vdisplay;
    bool tiled = console == "tiled";
    // omap_fbdev.c:omap_fbdev_driver_fbdev_probe: with the TILER (ywrap) the
    // console's pitch is page-aligned, 4096 for 720 pixels.
    std::uint32_t pitch = tiled ? 8192 * 4 : static_cast<std::uint32_t>(page_align(std::uint64_t{width} * 4));
    std::uint32_t flags = OMAP_BO_SCANOUT | OMAP_BO_WC | (tiled ? OMAP_BO_TILED_32 : 0);
    std::uint32_t bo = allocate(dev, std::uint64_t{pitch} * height, flags, tiled ? 8192 : width, height, pitch);
    if (bo == 0) {
        return;
    }
    // The console's picture: a plain screen of the console's blue.
    std::vector<std::uint32_t> row(width, kConsoleColour);
    for (std::uint32_t y = 0; y < height; ++y) {
        auto at = static_cast<off_t>(dev.bos[bo].offset + std::uint64_t{y} * pitch);
        if (::pwrite(dev.memfd, row.data(), row.size() * sizeof row[0], at) < 0) {
            break;
        }
    }
    Framebuffer fb;
    fb.id = dev.new_id();
    fb.width = width;
    fb.height = height;
    fb.pitch = pitch;
    fb.format = DRM_FORMAT_XRGB8888;
    fb.bo = bo;
    dev.fbs[fb.id] = fb;
    dev.primary_fb = fb.id;
    set_primary_rects(dev, dev.crtc_mode, 0, 0);
}

void release_file(Device& dev, const File& file) {
    release_blobs(dev, file);
    // Closing a file removes its framebuffers, and with them whatever they showed.
    for (auto it = dev.fbs.begin(); it != dev.fbs.end();) {
        if (it->second.owner == &file) {
            detach_fb(dev, it->first);
            it = dev.fbs.erase(it);
        } else {
            ++it;
        }
    }
}

int create_dumb(Device& dev, File& file, void* arg, Call& call) {
    auto* dumb = static_cast<drm_mode_create_dumb*>(arg);
    if (dumb->width == 0 || dumb->height == 0 || dumb->bpp == 0 || dumb->flags != 0) {
        return -EINVAL;
    }
    std::uint64_t pitch = (std::uint64_t{dumb->width} * dumb->bpp + 7) / 8;
    std::uint64_t size = page_align(pitch * dumb->height);
    if (pitch > UINT32_MAX || size > (std::uint64_t{1} << 31)) {
        return -EINVAL;
    }
    std::uint32_t bo =
        allocate(dev, size, OMAP_BO_SCANOUT | OMAP_BO_WC, dumb->width, dumb->height, static_cast<std::uint32_t>(pitch));
    if (bo == 0) {
        return -ENOMEM;
    }
    dumb->handle = new_handle(file, bo);
    dumb->pitch = static_cast<std::uint32_t>(pitch);
    dumb->size = size;
    call.add("handle", dumb->handle);
    call.add("pitch", dumb->pitch);
    call.add("size", dumb->size);
    return 0;
}

int map_dumb(Device& dev, File& file, void* arg, Call& call) {
    auto* map = static_cast<drm_mode_map_dumb*>(arg);
    const BufferObject* bo = lookup_bo(dev, file, map->handle);
    if (bo == nullptr) {
        return -ENOENT;
    }
    map->offset = bo->offset;
    call.add("offset", map->offset);
    return 0;
}

int destroy_dumb(Device& dev, File& file, void* arg, Call&) {
    auto* destroy = static_cast<drm_mode_destroy_dumb*>(arg);
    return close_handle(dev, file, destroy->handle);
}

int gem_close(Device& dev, File& file, void* arg, Call&) {
    auto* close = static_cast<drm_gem_close*>(arg);
    return close_handle(dev, file, close->handle);
}

int omap_gem_new(Device& dev, File& file, void* arg, Call& call) {
    auto* gem = static_cast<drm_omap_gem_new*>(arg);
    std::uint32_t flags = gem->flags;
    std::uint64_t size = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pitch = 0;
    if ((flags & OMAP_BO_TILED_MASK) != 0) {
        width = gem->size.tiled.width;
        height = gem->size.tiled.height;
        std::uint32_t cpp = 0;
        switch (flags & OMAP_BO_TILED_MASK) {
        case OMAP_BO_TILED_8:
            cpp = 1;
            break;
        case OMAP_BO_TILED_16:
            cpp = 2;
            break;
        case OMAP_BO_TILED_32:
            cpp = 4;
            break;
        default:
            return -EINVAL;
        }
        // Tiled objects are scan-out objects in the TILER's 8192-wide space.
        if (width == 0 || height == 0 || width > 8192 || (flags & OMAP_BO_SCANOUT) == 0) {
            return -EINVAL;
        }
        pitch = width * cpp;
        size = std::uint64_t{pitch} * height;
    } else {
        size = gem->size.bytes;
        if (size == 0) {
            return -EINVAL;
        }
    }
    if ((flags & OMAP_BO_CACHE_MASK) == OMAP_BO_CACHE_MASK) {
        return -EINVAL;
    }
    std::uint32_t bo = allocate(dev, size, flags, width, height, pitch);
    if (bo == 0) {
        return -ENOMEM;
    }
    gem->handle = new_handle(file, bo);
    call.add("handle", gem->handle);
    return 0;
}

int omap_gem_info(Device& dev, File& file, void* arg, Call&) {
    auto* info = static_cast<drm_omap_gem_info*>(arg);
    const BufferObject* bo = lookup_bo(dev, file, info->handle);
    if (bo == nullptr) {
        return -ENOENT;
    }
    info->offset = bo->offset;
    info->size = static_cast<std::uint32_t>(bo->size);
    return 0;
}

int add_fb(Device& dev, File& file, void* arg, Call& call) {
    auto* fb = static_cast<drm_mode_fb_cmd*>(arg);
    std::uint32_t format = 0;
    for (const LegacyFormat& f : kLegacyFormats) {
        if (f.bpp == fb->bpp && f.depth == fb->depth) {
            format = f.format;
        }
    }
    if (format == 0) {
        return -EINVAL;
    }
    int ret = add_framebuffer(dev, file, fb->width, fb->height, format, fb->handle, fb->pitch, 0, &fb->fb_id);
    if (ret == 0) {
        call.add("new_fb_id", fb->fb_id);
    }
    return ret;
}

int add_fb2(Device& dev, File& file, void* arg, Call& call) {
    auto* fb = static_cast<drm_mode_fb_cmd2*>(arg);
    if ((fb->flags & ~static_cast<std::uint32_t>(DRM_MODE_FB_INTERLACED | DRM_MODE_FB_MODIFIERS)) != 0) {
        return -EINVAL;
    }
    int ret = add_framebuffer(dev, file, fb->width, fb->height, fb->pixel_format, fb->handles[0], fb->pitches[0],
                              fb->offsets[0], &fb->fb_id);
    if (ret == 0) {
        call.add("new_fb_id", fb->fb_id);
    }
    return ret;
}

// The legacy description of a framebuffer, with a new handle of the caller's
// for its buffer (a root client may have one).
int get_fb(Device& dev, File& file, void* arg, Call& call) {
    auto* fb = static_cast<drm_mode_fb_cmd*>(arg);
    const Framebuffer* found = lookup_fb(dev, fb->fb_id);
    if (found == nullptr) {
        return -ENOENT;
    }
    const LegacyFormat* legacy = nullptr;
    for (const LegacyFormat& f : kLegacyFormats) {
        if (f.format == found->format && legacy == nullptr) {
            legacy = &f;
        }
    }
    fb->width = found->width;
    fb->height = found->height;
    fb->pitch = found->pitch;
    fb->bpp = legacy != nullptr ? legacy->bpp : bytes_per_pixel(found->format) * 8;
    fb->depth = legacy != nullptr ? legacy->depth : fb->bpp;
    fb->handle = new_handle(file, found->bo);
    call.add("out_handle", fb->handle);
    return 0;
}

int rm_fb(Device& dev, File& file, void* arg, Call&) {
    auto* id = static_cast<std::uint32_t*>(arg);
    auto it = dev.fbs.find(*id);
    if (it == dev.fbs.end() || it->second.owner != &file) {
        return -ENOENT;
    }
    dev.fbs.erase(it);
    // drm_framebuffer.c:atomic_remove_fb turns the planes off; omapdrm takes
    // a CRTC without a primary, so the CRTC keeps its mode.
    return detach_fb(dev, *id) ? scanout_changed(dev) : 0;
}

}  // namespace omapemu
