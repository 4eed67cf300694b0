// What the panel shows: the checks a framebuffer must pass to be shown, and
// the picture composed from the primary plane whenever what is shown
// changes, written as PNG files.
//
// The panel's raster is what the panel's own rows and columns receive. The
// panel sits in the device turned a quarter turn counter-clockwise (its top
// edge at the left of a person holding the device in landscape), so the
// person sees the raster turned back by a quarter turn counter-clockwise.

#include "emu.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <utility>

#include <drm_fourcc.h>
#include <png.h>
#include <sys/mman.h>

namespace omapemu {

namespace {

bool quarter_turn(std::uint64_t rotation) { return (rotation & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270)) != 0; }

// 0xRRGGBB rows, top to bottom.
struct Raster {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint32_t> pixels;

    Raster(std::uint32_t w, std::uint32_t h) : width(w), height(h), pixels(std::size_t{w} * h, 0) {}
    std::uint32_t& at(std::uint32_t x, std::uint32_t y) { return pixels[std::size_t{y} * width + x]; }
    std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return pixels[std::size_t{y} * width + x]; }
};

std::uint32_t expand(std::uint32_t value, unsigned bits) {
    // Scale a BITS-wide channel to 8 bits, filling the low bits as hardware does.
    value <<= 8 - bits;
    return value | (value >> bits);
}

std::uint32_t clamp8(std::int32_t v) { return static_cast<std::uint32_t>(std::min(255, std::max(0, v))); }

// BT.601 full range, the colour properties' defaults (drm_plane_create_color_properties
// as omap_plane_init calls it).
std::uint32_t from_yuv(std::int32_t y, std::int32_t u, std::int32_t v) {
    u -= 128;
    v -= 128;
    return clamp8(y + (1402 * v) / 1000) << 16 | clamp8(y - (344 * u + 714 * v) / 1000) << 8 |
           clamp8(y + (1772 * u) / 1000);
}

// One pixel of an RGB format, as 0xRRGGBB; formats are the little-endian
// words drm_fourcc.h describes.
std::uint32_t decode(std::uint32_t format, const std::uint8_t* p) {
    std::uint32_t v16 = std::uint32_t{p[1]} << 8 | p[0];
    std::uint32_t v32 = std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
    switch (format) {
    case DRM_FORMAT_XRGB8888:
    case DRM_FORMAT_ARGB8888:
    case DRM_FORMAT_RGB888:
        return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
    case DRM_FORMAT_RGBX8888:
    case DRM_FORMAT_RGBA8888:
        return v32 >> 8;
    case DRM_FORMAT_RGB565:
        return expand(v16 >> 11, 5) << 16 | expand((v16 >> 5) & 0x3f, 6) << 8 | expand(v16 & 0x1f, 5);
    case DRM_FORMAT_XRGB1555:
    case DRM_FORMAT_ARGB1555:
        return expand((v16 >> 10) & 0x1f, 5) << 16 | expand((v16 >> 5) & 0x1f, 5) << 8 | expand(v16 & 0x1f, 5);
    case DRM_FORMAT_XRGB4444:
    case DRM_FORMAT_ARGB4444:
        return expand((v16 >> 8) & 0xf, 4) << 16 | expand((v16 >> 4) & 0xf, 4) << 8 | expand(v16 & 0xf, 4);
    case DRM_FORMAT_RGBX4444:
    case DRM_FORMAT_RGBA4444:
        return expand(v16 >> 12, 4) << 16 | expand((v16 >> 8) & 0xf, 4) << 8 | expand((v16 >> 4) & 0xf, 4);
    default:
        return 0;
    }
}

// Where the pixel the panel shows at (x, y) of a W x H picture comes from in
// the plane's source rectangle of SW x SH, for the kernel's meaning of the
// rotation property: the source is reflected first (reflect-x mirrors its
// columns, reflect-y its rows), then turned counter-clockwise by the angle.
std::pair<std::uint32_t, std::uint32_t> source_of(std::uint64_t rotation, std::uint32_t x, std::uint32_t y,
                                                  std::uint32_t sw, std::uint32_t sh) {
    std::uint32_t sx = x;
    std::uint32_t sy = y;
    switch (rotation & DRM_MODE_ROTATE_MASK) {
    case DRM_MODE_ROTATE_90:
        // The source's right column becomes the top row.
        sx = sw - 1 - y;
        sy = x;
        break;
    case DRM_MODE_ROTATE_180:
        sx = sw - 1 - x;
        sy = sh - 1 - y;
        break;
    case DRM_MODE_ROTATE_270:
        // The source's left column becomes the top row, read bottom to top.
        sx = y;
        sy = sh - 1 - x;
        break;
    default:
        break;
    }
    if ((rotation & DRM_MODE_REFLECT_X) != 0) {
        sx = sw - 1 - sx;
    }
    if ((rotation & DRM_MODE_REFLECT_Y) != 0) {
        sy = sh - 1 - sy;
    }
    return {sx, sy};
}

// A buffer object as the client wrote it: a plain mapping of the memory file.
class Mapping {
public:
    Mapping(const Device& dev, std::uint32_t bo_id) {
        auto bo = dev.bos.find(bo_id);
        if (bo == dev.bos.end() || bo->second.size == 0) {
            return;
        }
        length_ = static_cast<std::size_t>(bo->second.size);
        void* map =
            next_mmap(nullptr, length_, PROT_READ, MAP_SHARED, dev.memfd, static_cast<off_t>(bo->second.offset));
        if (map == MAP_FAILED) {
            warn("cannot map buffer object %u: %s", bo_id, std::strerror(errno));
            length_ = 0;
            return;
        }
        base_ = static_cast<const std::uint8_t*>(map);
    }
    ~Mapping() {
        if (base_ != nullptr) {
            ::munmap(const_cast<std::uint8_t*>(base_), length_);
        }
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    // n bytes at `at`, or nullptr where the object ends: what lies past it
    // is no picture of the client's, shown black.
    const std::uint8_t* bytes(std::uint64_t at, std::uint64_t n) const {
        return base_ != nullptr && at + n <= length_ ? base_ + at : nullptr;
    }

private:
    const std::uint8_t* base_ = nullptr;
    std::size_t length_ = 0;
};

// Where pixel (x, y) of the framebuffer lies in its buffer object. A tiled
// object is fetched through the TILER (omap_fb.c:
// omap_framebuffer_update_scanout): its pixel (x, y) whatever the
// framebuffer's pitch and offset said, the CPU's rows a page-rounded stride
// apart; past the object's own width or height nothing of it. A linear
// one at the framebuffer's offset and pitch (get_linear_addr).
struct Addressing {
    bool tiled = false;
    std::uint64_t pitch = 0;
    std::uint64_t offset = 0;
    std::uint32_t width = 0;  // tiled: the object's
    std::uint32_t height = 0;

    bool at(std::uint32_t x, std::uint32_t y, std::uint32_t cpp, std::uint64_t* where) const {
        if (tiled && (x >= width || y >= height)) {
            return false;
        }
        *where = offset + std::uint64_t{y} * pitch + std::uint64_t{x} * cpp;
        return true;
    }
};

Addressing addressing(const Device& dev, const Framebuffer& fb, std::uint32_t bo_id, std::uint32_t offset) {
    Addressing a;
    auto bo = dev.bos.find(bo_id);
    if (bo != dev.bos.end() && bo->second.tiled()) {
        a.tiled = true;
        a.pitch = bo->second.pitch;
        a.width = bo->second.width;
        a.height = bo->second.height;
        return a;
    }
    a.pitch = fb.pitch;
    a.offset = offset;
    return a;
}

// One pixel (x, y) of a framebuffer, as 0xRRGGBB.
std::uint32_t fetch(const Framebuffer& fb, const Mapping& map, const Addressing& a, const Mapping& uv_map,
                    const Addressing& uv, std::uint32_t x, std::uint32_t y) {
    std::uint64_t where = 0;
    const std::uint8_t* p = nullptr;
    switch (fb.format) {
    case DRM_FORMAT_YUYV:
    case DRM_FORMAT_UYVY: {
        // Two pixels share one four-byte block and its U and V.
        if (!a.at(x & ~1U, y, 2, &where) || (p = map.bytes(where, 4)) == nullptr) {
            return 0;
        }
        bool yuyv = fb.format == DRM_FORMAT_YUYV;
        std::int32_t luma = p[(yuyv ? 0 : 1) + (x & 1) * 2];
        return from_yuv(luma, p[yuyv ? 1 : 0], p[yuyv ? 3 : 2]);
    }
    case DRM_FORMAT_NV12: {
        const std::uint8_t* c = nullptr;
        if (!a.at(x, y, 1, &where) || (p = map.bytes(where, 1)) == nullptr || !uv.at(x & ~1U, y / 2, 1, &where) ||
            (c = uv_map.bytes(where, 2)) == nullptr) {
            return 0;
        }
        return from_yuv(p[0], c[0], c[1]);
    }
    default: {
        // Copied out, so that a pixel at the very end of an object reads no further.
        std::uint32_t cpp = bytes_per_pixel(fb.format);
        std::uint8_t pixel[4] = {};
        if (cpp == 0 || cpp > sizeof pixel || !a.at(x, y, cpp, &where) || (p = map.bytes(where, cpp)) == nullptr) {
            return 0;
        }
        std::memcpy(pixel, p, cpp);
        return decode(fb.format, pixel);
    }
    }
}

// One plane's framebuffer onto the panel: each pixel of its CRTC rectangle
// takes the nearest pixel of its source rectangle, as the rotation turns
// the source and the scaling stretches it.
void draw_plane(const Device& dev, Raster& panel, const PlaneRects& r) {
    const Framebuffer* fb = lookup_fb(dev, r.fb);
    if (fb == nullptr || r.crtc_w == 0 || r.crtc_h == 0) {
        return;
    }
    auto src_x = static_cast<std::uint32_t>(r.src_x >> 16);
    auto src_y = static_cast<std::uint32_t>(r.src_y >> 16);
    auto sw = static_cast<std::uint32_t>(r.src_w >> 16);
    auto sh = static_cast<std::uint32_t>(r.src_h >> 16);
    if (sw == 0 || sh == 0 || src_x + std::uint64_t{sw} > fb->width || src_y + std::uint64_t{sh} > fb->height) {
        return;  // the plane checks keep this from happening
    }
    // The source as the rotation shows it.
    std::uint32_t tw = quarter_turn(r.rotation) ? sh : sw;
    std::uint32_t th = quarter_turn(r.rotation) ? sw : sh;

    Mapping map(dev, fb->bo);
    Mapping uv_map(dev, fb->uv_bo);
    Addressing a = addressing(dev, *fb, fb->bo, fb->offset);
    Addressing uv = addressing(dev, *fb, fb->uv_bo, fb->uv_offset);
    std::int64_t x0 = std::max<std::int64_t>(r.crtc_x, 0);
    std::int64_t y0 = std::max<std::int64_t>(r.crtc_y, 0);
    std::int64_t x1 = std::min<std::int64_t>(r.crtc_x + static_cast<std::int64_t>(r.crtc_w),
                                             std::min<std::uint32_t>(panel.width, dev.crtc_mode.hdisplay));
    std::int64_t y1 = std::min<std::int64_t>(r.crtc_y + static_cast<std::int64_t>(r.crtc_h),
                                             std::min<std::uint32_t>(panel.height, dev.crtc_mode.vdisplay));
    for (std::int64_t y = y0; y < y1; ++y) {
        auto ty = static_cast<std::uint32_t>((y - r.crtc_y) * th / static_cast<std::int64_t>(r.crtc_h));
        for (std::int64_t x = x0; x < x1; ++x) {
            auto tx = static_cast<std::uint32_t>((x - r.crtc_x) * tw / static_cast<std::int64_t>(r.crtc_w));
            auto [sx, sy] = source_of(r.rotation, tx, ty, sw, sh);
            panel.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)) =
                fetch(*fb, map, a, uv_map, uv, src_x + sx, src_y + sy);
        }
    }
}

// What the panel shows: the planes on the CRTC, bottom first, over black.
Raster compose(const Device& dev) {
    Raster panel(dev.panel_mode.hdisplay, dev.panel_mode.vdisplay);
    if (!dev.crtc_active) {
        return panel;
    }
    if (!dev.planes.empty()) {
        for (const PlaneRects& r : shown_planes(dev)) {
            draw_plane(dev, panel, r);
        }
        return panel;
    }
    // No planes: the CRTC's framebuffer from (x, y), as legacy drivers show it.
    const Framebuffer* fb = lookup_fb(dev, dev.primary_fb);
    if (fb == nullptr) {
        return panel;
    }
    PlaneRects r;
    r.fb = fb->id;
    r.crtc_w = dev.crtc_mode.hdisplay;
    r.crtc_h = dev.crtc_mode.vdisplay;
    r.src_x = std::uint64_t{dev.crtc_x} << 16;
    r.src_y = std::uint64_t{dev.crtc_y} << 16;
    r.src_w = (quarter_turn(dev.primary_rotation) ? r.crtc_h : r.crtc_w) << 16;
    r.src_h = (quarter_turn(dev.primary_rotation) ? r.crtc_w : r.crtc_h) << 16;
    r.rotation = dev.primary_rotation;
    draw_plane(dev, panel, r);
    return panel;
}

// What a person holding the device sees: the raster turned back by the
// mounting, a quarter turn counter-clockwise.
Raster person_view(const Raster& panel) {
    Raster view(panel.height, panel.width);
    for (std::uint32_t y = 0; y < view.height; ++y) {
        for (std::uint32_t x = 0; x < view.width; ++x) {
            view.at(x, y) = panel.at(panel.width - 1 - y, x);
        }
    }
    return view;
}

bool write_png_file(std::FILE* out, const Raster& raster, std::vector<png_bytep>& rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // Everything this function owns exists before the jump target.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, out);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, raster.width, raster.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Written beside the target and renamed over it, so a reader never sees a
// half-written picture.
void write_png(const std::string& path, const Raster& raster) {
    if (path.empty()) {
        return;
    }
    std::vector<std::uint8_t> rgb(std::size_t{raster.width} * raster.height * 3);
    std::vector<png_bytep> rows(raster.height);
    for (std::size_t i = 0; i < raster.pixels.size(); ++i) {
        rgb[i * 3] = static_cast<std::uint8_t>(raster.pixels[i] >> 16);
        rgb[i * 3 + 1] = static_cast<std::uint8_t>(raster.pixels[i] >> 8);
        rgb[i * 3 + 2] = static_cast<std::uint8_t>(raster.pixels[i]);
    }
    for (std::uint32_t y = 0; y < raster.height; ++y) {
        rows[y] = rgb.data() + std::size_t{y} * raster.width * 3;
    }
    std::string temporary = path + ".part";
    std::FILE* out = std::fopen(temporary.c_str(), "wbe");
    bool written = out != nullptr && write_png_file(out, raster, rows);
    if (out != nullptr && std::fclose(out) != 0) {
        written = false;
    }
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        warn("cannot write %s", path.c_str());
        std::remove(temporary.c_str());
    }
}

// The pictures of what the panel shows now, where the settings ask for them.
void show(const Device& dev) {
    if (dev.settings.png.empty() && dev.settings.view_png.empty()) {
        return;
    }
    Raster panel = compose(dev);
    write_png(dev.settings.png, panel);
    if (!dev.settings.view_png.empty()) {
        write_png(dev.settings.view_png, person_view(panel));
    }
}

}  // namespace

int check_viewport(const Device& dev, const Framebuffer& fb, const drm_mode_modeinfo& mode, std::uint32_t x,
                   std::uint32_t y) {
    std::uint64_t width = mode.hdisplay;
    std::uint64_t height = mode.vdisplay;
    if (quarter_turn(dev.primary_rotation)) {
        std::swap(width, height);
    }
    if (x + width > fb.width || y + height > fb.height) {
        return -ENOSPC;
    }
    return 0;
}

// Any value but rotate-0 alone, a reflection included, needs the TILER.
int check_rotated_fb(const Device& dev, const Framebuffer& fb, std::uint64_t rotation) {
    if (rotation == DRM_MODE_ROTATE_0) {
        return 0;
    }
    auto bo = dev.bos.find(fb.bo);
    if (bo == dev.bos.end() || !bo->second.tiled()) {
        return -EINVAL;
    }
    return 0;
}

void scanout_started(Device& dev) { show(dev); }

// A client that drew into a framebuffer after showing it says so (a panel
// that updates only when told, as DSI command-mode panels do, needs it).
int dirty_fb(Device& dev, File&, void* arg, Call&) {
    auto* dirty = static_cast<drm_mode_fb_dirty_cmd*>(arg);
    if (lookup_fb(dev, dirty->fb_id) == nullptr) {
        return -ENOENT;
    }
    if ((dirty->flags & ~static_cast<std::uint32_t>(DRM_MODE_FB_DIRTY_FLAGS)) != 0 ||
        dirty->num_clips > DRM_MODE_FB_DIRTY_MAX_CLIPS ||
        ((dirty->flags & DRM_MODE_FB_DIRTY_ANNOTATE_COPY) != 0 && dirty->num_clips % 2 != 0) ||
        (dirty->num_clips != 0 && dirty->clips_ptr == 0)) {
        return -EINVAL;
    }
    if (dirty->fb_id == dev.primary_fb && dev.crtc_active) {
        return scanout_changed(dev);
    }
    return 0;
}

int scanout_changed(Device& dev) {
    char line[96];
    std::snprintf(line, sizeof line, "scanout fb=%u active=%d rotation=0x%llx", dev.primary_fb, dev.crtc_active ? 1 : 0,
                  static_cast<unsigned long long>(dev.primary_rotation));
    // And the planes the DSS shows, bottom first, each with its overlays.
    std::string shown;
    for (const PlaneRects& r : dev.crtc_active ? shown_planes(dev) : std::vector<PlaneRects>{}) {
        for (const Plane& plane : dev.planes) {
            if (plane.id == r.plane) {
                shown += (shown.empty() ? "" : ",") + std::to_string(plane.id) + ":" +
                         dss_overlays(dev)[static_cast<std::size_t>(plane.overlay)].name;
                if (plane.r_overlay >= 0) {
                    shown += std::string("+") + dss_overlays(dev)[static_cast<std::size_t>(plane.r_overlay)].name;
                }
            }
        }
    }
    write_record(dev, std::string(line) + (shown.empty() ? "" : " planes=" + shown));
    show(dev);
    return 0;
}

}  // namespace omapemu
