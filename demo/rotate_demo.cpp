// A small full-screen DRM/KMS client of the kind that draws into a dumb
// buffer: it finds a mode, draws a picture of that size whose orientation
// cannot be mistaken (a frame, four corners of distinct colours, an arrow
// pointing up), saves that picture as a PNG, and shows it. The road it takes
// is the one its kind of client takes:
//
//   crtc       the mode the display is in (GETCRTC), shown with SETCRTC
//   connector  the connector's preferred mode (GETCONNECTOR), shown with SETCRTC
//   atomic     the connector's preferred mode in a MODE_ID blob, shown by one
//              atomic modeset of the CRTC, the connector and the primary plane
//   lease      the atomic road, the buffer made on a lease of no objects and
//              brought to the display's descriptor through PRIME, as wlroots'
//              allocator makes its dumb buffers
//
// rotate_demo [-D DEVICE] [-o PICTURE.png] [-t SECONDS] [-r crtc|connector|atomic|lease]
//
// Progress goes to standard error as "rotate_demo: ..." lines.

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <png.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <xf86drm.h>
#include <xf86drmMode.h>

namespace {

// Colours are 0xRRGGBB in the low 24 bits with the top byte zero. The same words go unchanged into
// the 32-bit framebuffer and are split into bytes for the PNG, so a new colour must keep this
// layout.
constexpr std::uint32_t kBackground = 0x202020;
constexpr std::uint32_t kFrame = 0x808080;
constexpr std::uint32_t kArrow = 0xffffff;
// The four corners must stay different from each other. Together with the arrow they tell a
// quarter turn from a half turn, and a rotation from a mirror image.
constexpr std::uint32_t kTopLeft = 0xff0000;
constexpr std::uint32_t kTopRight = 0x00ff00;
constexpr std::uint32_t kBottomLeft = 0x0000ff;
constexpr std::uint32_t kBottomRight = 0xffff00;

// The attribute makes the compiler check the arguments against the format string, which is
// argument 1, with the values starting at argument 2.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("rotate_demo: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

// Reads errno, so it has to be called straight after the failing call, or after errno has been set
// by hand as the lookups below do. Because it never returns, callers can use a pointer or
// descriptor after the check without an else branch. The process exit closes whatever descriptors
// are still open.
[[noreturn]] void fail(const char* what) {
    say("%s: %s", what, std::strerror(errno));
    std::exit(1);
}

// The picture, one 0xRRGGBB value per pixel, row after row.
struct Picture {
    std::uint32_t width;
    std::uint32_t height;
    std::vector<std::uint32_t> pixels;

    // The width is widened before the multiplication so that the pixel count is computed in size_t
    // and not in 32 bits.
    Picture(std::uint32_t w, std::uint32_t h) : width(w), height(h), pixels(std::size_t{w} * h, kBackground) {}

    // Paints the half-open rectangle from (x0, y0) up to but not including (x1, y1), clipped to
    // the picture. Coordinates are signed, so a shape may start left of or above the picture. An
    // empty or inverted rectangle paints nothing.
    void fill(long x0, long y0, long x1, long y1, std::uint32_t colour) {
        for (long y = y0 < 0 ? 0 : y0; y < y1 && y < static_cast<long>(height); ++y) {
            for (long x = x0 < 0 ? 0 : x0; x < x1 && x < static_cast<long>(width); ++x) {
                pixels[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)] = colour;
            }
        }
    }
};

// Sizes derive from the shorter side s, so the shapes keep their proportions in landscape and
// portrait. For 1920x1080, s is 1080, the border is 1080 / 60 + 1 = 19 pixels and each corner
// square is 180 pixels wide.
Picture draw(std::uint32_t width, std::uint32_t height) {
    Picture p(width, height);
    const long w = static_cast<long>(width);
    const long h = static_cast<long>(height);
    const long s = w < h ? w : h;

    // The added 1 keeps the frame visible even when s is below 60 and the division gives zero.
    const long border = s / 60 + 1;
    p.fill(0, 0, w, border, kFrame);
    p.fill(0, h - border, w, h, kFrame);
    p.fill(0, 0, border, h, kFrame);
    p.fill(w - border, 0, w, h, kFrame);

    const long corner = s / 6;
    // The squares are inset by the border, so they touch the frame without covering it and a
    // cropped edge still shows up.
    p.fill(border, border, border + corner, border + corner, kTopLeft);
    p.fill(w - border - corner, border, w - border, border + corner, kTopRight);
    p.fill(border, h - border - corner, border + corner, h - border, kBottomLeft);
    p.fill(w - border - corner, h - border - corner, w - border, h - border, kBottomRight);

    // An arrow pointing up in the middle: a triangular head over a shaft.
    const long cx = w / 2;
    const long cy = h / 2;
    // For 1920x1080 the centre is (960, 540), the apex is at row 540 - 432 = 108 and the base at
    // row 540 - 54 = 486.
    const long apex = cy - s * 2 / 5;
    const long base = cy - s / 20;
    const long half = s / 4;
    for (long y = apex; y < base; ++y) {
        // The half-width grows linearly from 0 at the apex. With the numbers above, half is 270
        // and the last row, 485, reaches 270 * 377 / 378 = 269 pixels to each side. The loop body
        // runs only when apex is less than base, so the divisor cannot be zero.
        long reach = half * (y - apex) / (base - apex);
        p.fill(cx - reach, y, cx + reach + 1, y + 1, kArrow);
    }
    // The extra 1 makes the shaft symmetric about cx despite the exclusive right edge: at
    // 1920x1080 it covers columns 893 to 1027, 67 on each side of 960.
    p.fill(cx - s / 16, base, cx + s / 16 + 1, cy + s * 7 / 20, kArrow);
    return p;
}

// Writes the picture as 8-bit RGB and returns false if opening, encoding or closing fails. A
// failure after the open can leave an incomplete file behind.
bool save_png(const Picture& p, const std::string& path) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = p.width;
    image.height = p.height;
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(p.pixels.size() * 3);
    for (std::size_t i = 0; i < p.pixels.size(); ++i) {
        // The narrowing casts keep the low byte of each shift, so 0xffff00 becomes 255, 255, 0.
        rgb[i * 3] = static_cast<std::uint8_t>(p.pixels[i] >> 16);
        rgb[i * 3 + 1] = static_cast<std::uint8_t>(p.pixels[i] >> 8);
        rgb[i * 3 + 2] = static_cast<std::uint8_t>(p.pixels[i]);
    }
    // The first zero asks for no conversion to 8 bits, as the data already is. The second is the
    // row stride, where zero means rows packed without padding, as rgb is.
    bool ok = png_image_write_to_stdio(&image, out, 0, rgb.data(), 0, nullptr) != 0;
    // Buffered data may only reach the disk at the close, so its result counts too. The close
    // stands first so that it also runs when the encoding failed.
    return std::fclose(out) == 0 && ok;
}

struct Output {
    // Zero stands for "not found", since KMS object ids are never zero.
    std::uint32_t connector = 0;
    std::uint32_t crtc = 0;
};

// The connector's preferred mode, or its first.
drmModeModeInfo connector_mode(int fd, std::uint32_t connector) {
    drmModeConnector* conn = drmModeGetConnector(fd, connector);
    if (conn == nullptr || conn->count_modes < 1) {
        fail("drmModeGetConnector");
    }
    // The mode is copied by value, because the list it comes from is released with the connector
    // below.
    drmModeModeInfo mode = conn->modes[0];
    for (int i = 0; i < conn->count_modes; ++i) {
        if ((conn->modes[i].type & DRM_MODE_TYPE_PREFERRED) != 0) {
            mode = conn->modes[i];
            break;
        }
    }
    drmModeFreeConnector(conn);
    return mode;
}

// Atomic requests name properties by numeric ids that differ between drivers, so each id is looked
// up by its exact name on the object. A missing property ends the program with ENOENT, which means
// callers never see zero.
std::uint32_t property(int fd, std::uint32_t object, std::uint32_t type, const char* name) {
    drmModeObjectProperties* props = drmModeObjectGetProperties(fd, object, type);
    std::uint32_t found = 0;
    for (std::uint32_t i = 0; props != nullptr && i < props->count_props && found == 0; ++i) {
        drmModePropertyRes* prop = drmModeGetProperty(fd, props->props[i]);
        if (prop != nullptr && std::strcmp(prop->name, name) == 0) {
            found = prop->prop_id;
        }
        drmModeFreeProperty(prop);
    }
    drmModeFreeObjectProperties(props);
    if (found == 0) {
        errno = ENOENT;
        fail(name);
    }
    return found;
}

// The primary plane that can show the CRTC with index crtc_index.
std::uint32_t primary_plane(int fd, int crtc_index) {
    drmModePlaneRes* res = drmModeGetPlaneResources(fd);
    std::uint32_t found = 0;
    for (std::uint32_t i = 0; res != nullptr && i < res->count_planes && found == 0; ++i) {
        drmModePlane* plane = drmModeGetPlane(fd, res->planes[i]);
        // The mask is indexed by the CRTC's position in the resource list, not by its object id.
        // Index 2 tests bit value 4.
        if (plane != nullptr && (plane->possible_crtcs & (1U << crtc_index)) != 0) {
            drmModeObjectProperties* props = drmModeObjectGetProperties(fd, plane->plane_id, DRM_MODE_OBJECT_PLANE);
            for (std::uint32_t k = 0; props != nullptr && k < props->count_props; ++k) {
                drmModePropertyRes* prop = drmModeGetProperty(fd, props->props[k]);
                // The plane's kind is the value of its "type" property. Ids and values are
                // parallel arrays, so the same k indexes both.
                if (prop != nullptr && std::strcmp(prop->name, "type") == 0 &&
                    props->prop_values[k] == DRM_PLANE_TYPE_PRIMARY) {
                    found = plane->plane_id;
                }
                drmModeFreeProperty(prop);
            }
            drmModeFreeObjectProperties(props);
        }
        drmModeFreePlane(plane);
    }
    drmModeFreePlaneResources(res);
    if (found == 0) {
        errno = ENODEV;
        fail("no primary plane");
    }
    return found;
}

// Turns a CRTC object id into its position in the resource list, the form that possible_crtcs
// masks use.
int crtc_index(int fd, std::uint32_t crtc) {
    drmModeRes* res = drmModeGetResources(fd);
    int index = 0;
    for (int i = 0; res != nullptr && i < res->count_crtcs; ++i) {
        if (res->crtcs[i] == crtc) {
            index = i;
        }
    }
    drmModeFreeResources(res);
    return index;
}

// The mode, the connector and the primary plane showing fb, in one atomic
// modeset, as atomic clients set a display up.
void show_atomic(int fd, const Output& output, const drmModeModeInfo& mode, std::uint32_t fb) {
    std::uint32_t blob = 0;
    // The MODE_ID property takes the id of a blob holding the mode, not the mode itself, so the
    // blob has to exist before the request is filled.
    if (drmModeCreatePropertyBlob(fd, &mode, sizeof mode, &blob) != 0) {
        fail("drmModeCreatePropertyBlob");
    }
    std::uint32_t plane = primary_plane(fd, crtc_index(fd, output.crtc));
    drmModeAtomicReq* req = drmModeAtomicAlloc();
    // Looks up the property id at the moment of adding. A missing property therefore ends the
    // program before the commit, with the display still unchanged.
    auto add = [&](std::uint32_t object, std::uint32_t type, const char* name, std::uint64_t value) {
        drmModeAtomicAddProperty(req, object, property(fd, object, type, name), value);
    };
    add(output.crtc, DRM_MODE_OBJECT_CRTC, "ACTIVE", 1);
    add(output.crtc, DRM_MODE_OBJECT_CRTC, "MODE_ID", blob);
    add(output.connector, DRM_MODE_OBJECT_CONNECTOR, "CRTC_ID", output.crtc);
    add(plane, DRM_MODE_OBJECT_PLANE, "FB_ID", fb);
    add(plane, DRM_MODE_OBJECT_PLANE, "CRTC_ID", output.crtc);
    add(plane, DRM_MODE_OBJECT_PLANE, "CRTC_X", 0);
    add(plane, DRM_MODE_OBJECT_PLANE, "CRTC_Y", 0);
    add(plane, DRM_MODE_OBJECT_PLANE, "CRTC_W", mode.hdisplay);
    add(plane, DRM_MODE_OBJECT_PLANE, "CRTC_H", mode.vdisplay);
    add(plane, DRM_MODE_OBJECT_PLANE, "SRC_X", 0);
    add(plane, DRM_MODE_OBJECT_PLANE, "SRC_Y", 0);
    // Source coordinates are 16.16 fixed point while the CRTC ones are whole pixels, so 1920
    // becomes 1920 * 65536 = 125829120. Equal source and destination sizes mean no scaling. The
    // widening comes first so that the shift is done in 64 bits.
    add(plane, DRM_MODE_OBJECT_PLANE, "SRC_W", std::uint64_t{mode.hdisplay} << 16);
    add(plane, DRM_MODE_OBJECT_PLANE, "SRC_H", std::uint64_t{mode.vdisplay} << 16);
    // The kernel applies the whole request or none of it. Without the ALLOW_MODESET flag it
    // refuses a commit that needs a full modeset.
    if (drmModeAtomicCommit(fd, req, DRM_MODE_ATOMIC_ALLOW_MODESET, nullptr) != 0) {
        fail("drmModeAtomicCommit");
    }
    drmModeAtomicFree(req);
}

// The first connected connector and the CRTC its encoder drives.
Output find_output(int fd) {
    drmModeRes* res = drmModeGetResources(fd);
    if (res == nullptr) {
        fail("drmModeGetResources");
    }
    Output out;
    for (int i = 0; i < res->count_connectors && out.crtc == 0; ++i) {
        drmModeConnector* conn = drmModeGetConnector(fd, res->connectors[i]);
        if (conn == nullptr) {
            continue;
        }
        // A connector counts only if it is already routed through an encoder to a CRTC. A display
        // that is plugged in but not lit is passed over, and the search goes on.
        if (conn->connection == DRM_MODE_CONNECTED && conn->encoder_id != 0) {
            drmModeEncoder* enc = drmModeGetEncoder(fd, conn->encoder_id);
            if (enc != nullptr && enc->crtc_id != 0) {
                out.connector = conn->connector_id;
                out.crtc = enc->crtc_id;
            }
            drmModeFreeEncoder(enc);
        }
        drmModeFreeConnector(conn);
    }
    drmModeFreeResources(res);
    if (out.crtc == 0) {
        errno = ENODEV;
        fail("no connected output");
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const char* device = "/dev/dri/card0";
    std::string picture_path;
    unsigned hold = 0;
    std::string road = "crtc";
    int opt = 0;
    while ((opt = getopt(argc, argv, "D:o:t:r:h")) != -1) {
        switch (opt) {
        case 'D':
            device = optarg;
            break;
        case 'o':
            picture_path = optarg;
            break;
        case 't':
            // Text that is not a number gives 0, which means no wait after showing.
            hold = static_cast<unsigned>(std::strtoul(optarg, nullptr, 10));
            break;
        case 'r':
            road = optarg;
            if (road == "crtc" || road == "connector" || road == "atomic" || road == "lease") {
                break;
            }
            // An unknown road ends in the usage text with status 2, the same as an unknown option.
            // Only -h returns 0.
            [[fallthrough]];
        default:
            std::fprintf(
                stderr,
                "usage: rotate_demo [-D DEVICE] [-o PICTURE.png] [-t SECONDS] [-r crtc|connector|atomic|lease]\n");
            return opt == 'h' ? 0 : 2;
        }
    }

    int fd = open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fail(device);
    }
    // The lease road differs only in where the buffer is made. Its display part is the atomic one.
    const bool atomic = road == "atomic" || road == "lease";
    // This has to come before the plane and property lookups: the capability exposes the atomic
    // properties and also makes the primary planes appear in the plane list.
    if (atomic && drmSetClientCap(fd, DRM_CLIENT_CAP_ATOMIC, 1) != 0) {
        fail("drmSetClientCap(DRM_CLIENT_CAP_ATOMIC)");
    }
    Output output = find_output(fd);

    drmModeModeInfo mode{};
    if (road == "crtc") {
        drmModeCrtc* crtc = drmModeGetCrtc(fd, output.crtc);
        if (crtc == nullptr) {
            fail("drmModeGetCrtc");
        }
        // This road reuses the running mode, so it cannot light a CRTC that has none.
        if (crtc->mode_valid == 0) {
            errno = ENODEV;
            fail("the display has no mode set");
        }
        mode = crtc->mode;
        drmModeFreeCrtc(crtc);
    } else {
        mode = connector_mode(fd, output.connector);
    }
    say("mode %ux%u (%s)", mode.hdisplay, mode.vdisplay, mode.hdisplay >= mode.vdisplay ? "landscape" : "portrait");

    // The lease's descriptor holds no KMS object: only buffers are made there.
    int buffer_fd = fd;
    if (road == "lease") {
        // Zero initialisation leaves the object count and list empty, which makes it a lease of no
        // objects.
        drm_mode_create_lease lease{};
        lease.flags = O_CLOEXEC;
        if (drmIoctl(fd, DRM_IOCTL_MODE_CREATE_LEASE, &lease) != 0) {
            fail("DRM_IOCTL_MODE_CREATE_LEASE");
        }
        buffer_fd = static_cast<int>(lease.fd);
        say("buffers on lessee %u", lease.lessee_id);
    }

    // The kernel fills in handle, pitch and size. The handle is valid only on the descriptor that
    // made it, so the mapping below must use buffer_fd as well.
    drm_mode_create_dumb create{};
    create.width = mode.hdisplay;
    create.height = mode.vdisplay;
    create.bpp = 32;
    if (drmIoctl(buffer_fd, DRM_IOCTL_MODE_CREATE_DUMB, &create) != 0) {
        fail("DRM_IOCTL_MODE_CREATE_DUMB");
    }
    say("buffer handle %u pitch %u size %llu", create.handle, create.pitch,
        static_cast<unsigned long long>(create.size));

    drm_mode_map_dumb map{};
    map.handle = create.handle;
    if (drmIoctl(buffer_fd, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0) {
        fail("DRM_IOCTL_MODE_MAP_DUMB");
    }
    const auto length = static_cast<std::size_t>(create.size);
    // The offset from MAP_DUMB is a token for mmap on this descriptor, not a position in a file.
    // The mapping has to be shared for the writes to reach the buffer.
    void* pixels = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, buffer_fd, static_cast<off_t>(map.offset));
    if (pixels == MAP_FAILED) {
        fail("mmap");
    }

    // Row by row at the buffer's own pitch, which may be wider than the picture.
    Picture picture = draw(mode.hdisplay, mode.vdisplay);
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        // The step is in bytes, hence the byte pointer. For example, a 1366-pixel row holds 5464
        // bytes, and with a pitch of 5504 row 2 starts at byte 11008.
        auto* row =
            reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(pixels) + std::size_t{y} * create.pitch);
        std::memcpy(row, &picture.pixels[std::size_t{y} * picture.width], std::size_t{picture.width} * 4);
    }
    if (!picture_path.empty()) {
        if (!save_png(picture, picture_path)) {
            fail(picture_path.c_str());
        }
        say("picture %ux%u written to %s", picture.width, picture.height, picture_path.c_str());
    }

    // The framebuffer is created on fd, so a buffer made on the lease needs a handle of its own
    // there. PRIME carries it across: export to a file descriptor, then import on fd.
    std::uint32_t handle = create.handle;
    if (buffer_fd != fd) {
        int prime = -1;
        if (drmPrimeHandleToFD(buffer_fd, create.handle, DRM_CLOEXEC, &prime) != 0) {
            fail("drmPrimeHandleToFD");
        }
        if (drmPrimeFDToHandle(fd, prime, &handle) != 0) {
            fail("drmPrimeFDToHandle");
        }
        // The imported handle keeps its own reference to the buffer, so the descriptor was needed
        // only for the transfer.
        close(prime);
        say("buffer imported as handle %u", handle);
    }

    std::uint32_t fb = 0;
    // Depth 24 with 32 bits per pixel means the top byte is ignored, which matches the 0xRRGGBB
    // words copied in. The pitch must be the one the kernel returned, not width * 4.
    if (drmModeAddFB(fd, mode.hdisplay, mode.vdisplay, 24, 32, create.pitch, handle, &fb) != 0) {
        fail("drmModeAddFB");
    }
    if (atomic) {
        show_atomic(fd, output, mode, fb);
    } else if (drmModeSetCrtc(fd, output.crtc, fb, 0, 0, &output.connector, 1, &mode) != 0) {
        fail("drmModeSetCrtc");
    }
    say("showing framebuffer %u on CRTC %u", fb, output.crtc);
    // The framebuffer belongs to fd and is removed when fd is closed, so the picture stays up only
    // while the program waits here.
    if (hold > 0) {
        sleep(hold);
    }

    munmap(pixels, length);
    // On the other roads buffer_fd is fd itself, and the test keeps it from being closed twice.
    if (buffer_fd != fd) {
        close(buffer_fd);
    }
    close(fd);
    return 0;
}
