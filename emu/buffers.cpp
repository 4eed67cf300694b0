// Buffer objects (dumb and omapdrm tiled) and framebuffers. Every buffer
// lives in the device's one memory file, at the offset mmap takes.

#include "emu.h"

#include <cerrno>

#include <drm_fourcc.h>
#include <unistd.h>

namespace omapemu {

namespace {

constexpr std::uint64_t kPage = 4096;
constexpr std::uint32_t kConsoleColour = 0x0000aa;  // XRGB8888
// omap_drv.c: omap_modeset_init's mode_config limits on framebuffers.
constexpr std::uint32_t kMinFbWidth = 8;
constexpr std::uint32_t kMinFbHeight = 2;
constexpr std::uint32_t kMaxFbSize = 8192;
// omap_drv.c: OMAP_BO_USER_MASK, the flags a client may set.
constexpr std::uint32_t kUserFlags = 0x00ffffff;

std::uint64_t page_align(std::uint64_t n) { return (n + kPage - 1) & ~(kPage - 1); }
// PAGE_ALIGN of a 32-bit quantity, which wraps to 0 past the last page.
std::uint32_t page_align32(std::uint32_t n) { return static_cast<std::uint32_t>(n + (kPage - 1)) & ~0xfffU; }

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

}  // namespace

// drm_gem.c: drm_gem_handle_create_tail, idr_alloc from 1: the lowest
// handle free, so a closed handle is given again.
std::uint32_t new_handle(File& file, std::uint32_t bo) {
    std::uint32_t handle = 1;
    for (const auto& entry : file.handles) {
        if (entry.first != handle) {
            break;
        }
        ++handle;
    }
    file.handles[handle] = bo;
    return handle;
}

int close_handle(Device& dev, File& file, std::uint32_t handle) {
    auto it = file.handles.find(handle);
    if (it == file.handles.end()) {
        return -EINVAL;
    }
    // drm_gem.c: drm_gem_handle_delete, drm_gem_remove_prime_handles.
    file.prime.erase(it->second);
    file.handles.erase(it);
    (void)dev;  // the object lives on while a framebuffer holds it
    return 0;
}

namespace {

struct LegacyFormat {
    std::uint32_t bpp;
    std::uint32_t depth;
    std::uint32_t format;
};

constexpr LegacyFormat kLegacyFormats[] = {
    {32, 24, DRM_FORMAT_XRGB8888}, {32, 32, DRM_FORMAT_ARGB8888}, {16, 16, DRM_FORMAT_RGB565},
    {16, 15, DRM_FORMAT_XRGB1555}, {24, 24, DRM_FORMAT_RGB888},
};

// omap_fb.c: formats[], the formats omapdrm makes framebuffers of, with
// what drm_format_info() says of their layout: bytes per pixel of the first
// plane (of a two-pixel block for YUYV and UYVY), and NV12's second plane.
struct FbFormat {
    std::uint32_t format;
    std::uint32_t cpp;
    bool two_planes;
};

constexpr FbFormat kFbFormats[] = {
    {DRM_FORMAT_RGB565, 2, false},   {DRM_FORMAT_RGBX4444, 2, false}, {DRM_FORMAT_XRGB4444, 2, false},
    {DRM_FORMAT_RGBA4444, 2, false}, {DRM_FORMAT_ARGB4444, 2, false}, {DRM_FORMAT_XRGB1555, 2, false},
    {DRM_FORMAT_ARGB1555, 2, false}, {DRM_FORMAT_RGB888, 3, false},   {DRM_FORMAT_RGBX8888, 4, false},
    {DRM_FORMAT_XRGB8888, 4, false}, {DRM_FORMAT_RGBA8888, 4, false}, {DRM_FORMAT_ARGB8888, 4, false},
    {DRM_FORMAT_NV12, 1, true},      {DRM_FORMAT_YUYV, 2, false},     {DRM_FORMAT_UYVY, 2, false},
};

const FbFormat* fb_format(std::uint32_t format) {
    for (const FbFormat& f : kFbFormats) {
        if (f.format == format) {
            return &f;
        }
    }
    return nullptr;
}

}  // namespace

std::uint32_t bytes_per_pixel(std::uint32_t format) {
    const FbFormat* f = fb_format(format);
    return f != nullptr ? f->cpp : 0;
}

namespace {

// The core's framebuffer checks (drm_framebuffer.c: drm_internal_framebuffer_create,
// framebuffer_check), then omapdrm's (omap_fb.c: omap_framebuffer_create,
// omap_framebuffer_init).
int add_framebuffer(Device& dev, File& file, const drm_mode_fb_cmd2& r, std::uint32_t* fb_id) {
    if (r.width < kMinFbWidth || r.width > kMaxFbSize || r.height < kMinFbHeight || r.height > kMaxFbSize) {
        return -EINVAL;
    }
    const FbFormat* format = fb_format(r.pixel_format);
    if (format == nullptr) {
        return -EINVAL;  // unknown to the core, or not one of omapdrm's
    }
    bool modifiers = (r.flags & DRM_MODE_FB_MODIFIERS) != 0;
    unsigned planes = format->two_planes ? 2 : 1;
    for (unsigned i = 0; i < planes; ++i) {
        // NV12's second plane: half as high, two bytes for each two pixels.
        std::uint32_t height = i == 0 ? r.height : (r.height + 1) / 2;
        std::uint64_t min_pitch =
            format->format == DRM_FORMAT_YUYV || format->format == DRM_FORMAT_UYVY
                ? (std::uint64_t{r.width} + 1) / 2 * 4
                : (i == 0 ? std::uint64_t{r.width} * format->cpp : (std::uint64_t{r.width} + 1) / 2 * 2);
        if (r.handles[i] == 0) {
            return -EINVAL;
        }
        if (std::uint64_t{height} * r.pitches[i] + r.offsets[i] > UINT32_MAX) {
            return -ERANGE;
        }
        if (r.pitches[i] < min_pitch) {
            return -EINVAL;
        }
        if ((r.modifier[i] != 0 && !modifiers) || (modifiers && r.modifier[i] != r.modifier[0])) {
            return -EINVAL;
        }
    }
    for (unsigned i = planes; i < 4; ++i) {
        if (r.modifier[i] != 0 || (modifiers && (r.handles[i] != 0 || r.pitches[i] != 0 || r.offsets[i] != 0))) {
            return -EINVAL;
        }
    }
    const BufferObject* bos[2] = {};
    for (unsigned i = 0; i < planes; ++i) {
        bos[i] = lookup_bo(dev, file, r.handles[i]);
        if (bos[i] == nullptr) {
            return -ENOENT;
        }
    }
    std::uint32_t pitch = r.pitches[0];
    if ((planes == 2 && pitch != r.pitches[1]) || pitch % format->cpp != 0) {
        return -EINVAL;
    }
    for (unsigned i = 0; i < planes; ++i) {
        // omap_framebuffer_init: within the mapped size less the offset, in
        // the kernel's 32-bit arithmetic (omapdrm runs on 32-bit ARM only),
        // so an offset past the object wraps the room around and passes.
        std::uint32_t size = pitch * r.height / (i == 0 ? 1 : 2);
        auto room = static_cast<std::uint32_t>(bos[i]->size - r.offsets[i]);
        if (size > room) {
            return -EINVAL;
        }
    }
    Framebuffer fb;
    fb.id = dev.new_id();
    fb.width = r.width;
    fb.height = r.height;
    fb.pitch = pitch;
    fb.offset = r.offsets[0];
    fb.format = r.pixel_format;
    fb.modifier = modifiers ? r.modifier[0] : DRM_FORMAT_MOD_LINEAR;
    fb.bo = bos[0]->id;
    fb.uv_bo = planes == 2 ? bos[1]->id : 0;
    fb.uv_offset = planes == 2 ? r.offsets[1] : 0;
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
    std::uint32_t linear_pitch = width * 4;
    if (dev.has_tiler()) {
        linear_pitch = static_cast<std::uint32_t>(page_align(linear_pitch));
    }
    std::uint32_t pitch = tiled ? 8192 * 4 : linear_pitch;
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

// drm_dumb_buffers.c: drm_mode_create_dumb (the flags are not looked at),
// then omap_gem.c: omap_gem_dumb_create, whose sizes are 32-bit and wrap.
int create_dumb(Device& dev, File& file, void* arg, Call& call) {
    auto* dumb = static_cast<drm_mode_create_dumb*>(arg);
    if (dumb->width == 0 || dumb->height == 0 || dumb->bpp == 0 || dumb->bpp > UINT32_MAX - 8) {
        return -EINVAL;
    }
    std::uint32_t cpp = (dumb->bpp + 7) / 8;
    if (cpp > UINT32_MAX / dumb->width) {
        return -EINVAL;
    }
    std::uint32_t stride = cpp * dumb->width;
    if (dumb->height > UINT32_MAX / stride || page_align32(dumb->height * stride) == 0) {
        return -EINVAL;
    }
    dumb->handle = 0;
    dumb->pitch = 0;
    dumb->size = 0;
    std::uint32_t pitch = (dumb->width * dumb->bpp + 7) / 8;
    std::uint32_t size = page_align32(pitch * dumb->height);
    std::uint32_t bo = allocate(dev, size, OMAP_BO_SCANOUT | OMAP_BO_WC, dumb->width, dumb->height, pitch);
    if (bo == 0) {
        return -ENOMEM;
    }
    dumb->handle = new_handle(file, bo);
    dumb->pitch = pitch;
    dumb->size = size;
    call.add("handle", dumb->handle);
    call.add("pitch", dumb->pitch);
    call.add("size", dumb->size);
    return 0;
}

int check_mmap(const Device& dev, const File& file, std::uint64_t offset, std::uint64_t length) {
    std::uint64_t pages = (length + kPage - 1) / kPage;
    for (const auto& [id, bo] : dev.bos) {
        // drm_vma_offset_exact_lookup_locked: from the object's first page,
        // within its mapped size.
        if (!bo.mappable || bo.offset != offset || bo.size == 0 || pages > bo.size / kPage) {
            continue;
        }
        // drm_vma_node_is_allowed: only a file holding a handle to it.
        for (const auto& [handle, held] : file.handles) {
            if (held == id) {
                return 0;
            }
        }
        return -EACCES;
    }
    return -EINVAL;
}

int map_dumb(Device& dev, File& file, void* arg, Call& call) {
    auto* map = static_cast<drm_mode_map_dumb*>(arg);
    const BufferObject* bo = lookup_bo(dev, file, map->handle);
    if (bo == nullptr) {
        return -ENOENT;
    }
    // omap_gem_dumb_map_offset: the offset is made now.
    dev.bos[bo->id].mappable = true;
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

namespace {

// omap_dmm_tiler.c: geom[], the TILER's slots of each tiled format.
struct TilerGeometry {
    std::uint32_t cpp;
    std::uint32_t slot_w;
    std::uint32_t slot_h;
};

const TilerGeometry* tiler_geometry(std::uint32_t flags) {
    static constexpr TilerGeometry k8{1, 64, 64};
    static constexpr TilerGeometry k16{2, 64, 32};
    static constexpr TilerGeometry k32{4, 32, 32};
    switch (flags & OMAP_BO_TILED_MASK) {
    case OMAP_BO_TILED_8:
        return &k8;
    case OMAP_BO_TILED_16:
        return &k16;
    case OMAP_BO_TILED_32:
        return &k32;
    default:
        return nullptr;
    }
}

// omap_gem.c: omap_gem_validate_flags. Cached, write-combined, or both
// cache bits, but not uncached alone; tiled only with the TILER.
bool valid_flags(const Device& dev, std::uint32_t flags) {
    std::uint32_t cache = flags & OMAP_BO_CACHE_MASK;
    if (cache != OMAP_BO_CACHED && cache != OMAP_BO_WC && cache != OMAP_BO_CACHE_MASK) {
        return false;
    }
    return (flags & OMAP_BO_TILED_MASK) == 0 || (dev.has_tiler() && tiler_geometry(flags) != nullptr);
}

// tiler_align's round_up of a 16-bit size, which wraps past 65535.
std::uint16_t round_up16(std::uint32_t n, std::uint32_t to) {
    return static_cast<std::uint16_t>((n + to - 1) / to * to);
}

}  // namespace

// omap_drv.c: ioctl_gem_new, omap_gem.c: omap_gem_new_handle, omap_gem_new.
// Every refusal is ENOMEM; the size field is left as it was sent.
int omap_gem_new(Device& dev, File& file, void* arg, Call& call) {
    auto* gem = static_cast<drm_omap_gem_new*>(arg);
    std::uint32_t flags = gem->flags & kUserFlags;
    if (!valid_flags(dev, flags)) {
        return -ENOMEM;
    }
    std::uint64_t size = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pitch = 0;
    if (const TilerGeometry* geom = tiler_geometry(flags); geom != nullptr) {
        // omap_dmm_tiler.c: tiler_align to whole slots; the CPU sees rows
        // of the width rounded up to a page (tiler_vsize, omap_gem_mmap_size).
        width = round_up16(gem->size.tiled.width, geom->slot_w);
        height = round_up16(gem->size.tiled.height, geom->slot_h);
        pitch = static_cast<std::uint32_t>(page_align(std::uint64_t{geom->cpp} * width));
        size = std::uint64_t{pitch} * height;
        // Tiled objects are never cached (tiler_get_cpu_cache_flags: WC on OMAP4).
        flags = (flags & ~static_cast<std::uint32_t>(OMAP_BO_CACHE_MASK)) | OMAP_BO_WC;
    } else {
        size = page_align32(gem->size.bytes);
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
    // ioctl_gem_info: the mapped size, omap_gem_mmap_size, and the offset, made now.
    dev.bos[bo->id].mappable = true;
    info->offset = bo->offset;
    info->size = static_cast<std::uint32_t>(bo->size);
    return 0;
}

// drm_framebuffer.c: drm_mode_addfb, the legacy form made into ADDFB2's.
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
    drm_mode_fb_cmd2 r{};
    r.width = fb->width;
    r.height = fb->height;
    r.pixel_format = format;
    r.handles[0] = fb->handle;
    r.pitches[0] = fb->pitch;
    int ret = add_framebuffer(dev, file, r, &fb->fb_id);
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
    int ret = add_framebuffer(dev, file, *fb, &fb->fb_id);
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
