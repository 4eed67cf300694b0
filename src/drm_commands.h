// Kernel display requests, structures and constants the library uses.
//
// Everything comes from the kernel's published user-space headers; the
// asserts below pin the numbers and layouts the library depends on, so a
// wrong header or an ABI mismatch (32-bit pointers, packing) fails the build
// on whichever architecture it happens.
#pragma once

#include <cstddef>
#include <cstdint>

#include <drm.h>
#include <drm_mode.h>
#include <omap/omap_drm.h>

namespace drm_commands {

// Request encoding: bits 8-15 carry the type byte, 'd' for DRM.
constexpr unsigned long kTypeShift = 8;
// Used after the shift by kTypeShift, so it keeps one byte and drops the direction and size bits
// that lie above it.
constexpr unsigned long kTypeMask = 0xffUL;
constexpr unsigned long kDrmType = DRM_IOCTL_BASE;
constexpr unsigned long kCommandMask = 0xffUL;

// Driver-private command 0x40 written with 28 bytes: never traced.
constexpr unsigned long kUntracedRequest = 0x401C6440UL;

// The header macros encode direction, argument size, type and command in one number. kAddFb,
// 0xC01C64AE, has size 0x1C (28 bytes), type 0x64 and command 0xAE, so a structure of another size
// gives another request.
constexpr unsigned long kAddFb = DRM_IOCTL_MODE_ADDFB;
constexpr unsigned long kCreateDumb = DRM_IOCTL_MODE_CREATE_DUMB;
// Driver-private: its command is DRM_COMMAND_BASE plus an offset the driver chooses (0x40 + 3 =
// 0x43), so the same number can mean something else on a device that omapdrm does not drive.
constexpr unsigned long kOmapGemNew = DRM_IOCTL_OMAP_GEM_NEW;
constexpr unsigned long kSetClientCap = DRM_IOCTL_SET_CLIENT_CAP;
constexpr unsigned long kGetPlaneResources = DRM_IOCTL_MODE_GETPLANERESOURCES;
constexpr unsigned long kObjGetProperties = DRM_IOCTL_MODE_OBJ_GETPROPERTIES;
constexpr unsigned long kGetProperty = DRM_IOCTL_MODE_GETPROPERTY;
constexpr unsigned long kAtomic = DRM_IOCTL_MODE_ATOMIC;
constexpr unsigned long kSetCrtc = DRM_IOCTL_MODE_SETCRTC;
constexpr unsigned long kGetCrtc = DRM_IOCTL_MODE_GETCRTC;
constexpr unsigned long kGetConnector = DRM_IOCTL_MODE_GETCONNECTOR;
constexpr unsigned long kGetPropBlob = DRM_IOCTL_MODE_GETPROPBLOB;
constexpr unsigned long kCreatePropBlob = DRM_IOCTL_MODE_CREATEPROPBLOB;
constexpr unsigned long kGetPlane = DRM_IOCTL_MODE_GETPLANE;
constexpr unsigned long kSetPlane = DRM_IOCTL_MODE_SETPLANE;
constexpr unsigned long kObjSetProperty = DRM_IOCTL_MODE_OBJ_SETPROPERTY;
constexpr unsigned long kGetResources = DRM_IOCTL_MODE_GETRESOURCES;
constexpr unsigned long kPageFlip = DRM_IOCTL_MODE_PAGE_FLIP;
constexpr unsigned long kRmFb = DRM_IOCTL_MODE_RMFB;
constexpr unsigned long kDestroyPropBlob = DRM_IOCTL_MODE_DESTROYPROPBLOB;
constexpr unsigned long kSetMaster = DRM_IOCTL_SET_MASTER;
// Takes the same 28-byte structure as kAddFb. A handle it returns belongs to the caller's
// descriptor and keeps the buffer referenced until kGemClose.
constexpr unsigned long kGetFb = DRM_IOCTL_MODE_GETFB;
constexpr unsigned long kGemClose = DRM_IOCTL_GEM_CLOSE;

constexpr std::uint32_t kObjectPlane = DRM_MODE_OBJECT_PLANE;
constexpr std::uint32_t kObjectCrtc = DRM_MODE_OBJECT_CRTC;
constexpr std::uint32_t kObjectConnector = DRM_MODE_OBJECT_CONNECTOR;
// Zero, so an obj_type left zeroed in a request means any type rather than none.
constexpr std::uint32_t kObjectAny = DRM_MODE_OBJECT_ANY;
constexpr std::uint64_t kClientCapAtomic = DRM_CLIENT_CAP_ATOMIC;
// While a descriptor lacks this cap the kernel lists overlay planes alone to it; crtc_primary sets
// it to 1 to find the primary, and give_back_cap sets it back to 0.
constexpr std::uint64_t kClientCapUniversalPlanes = DRM_CLIENT_CAP_UNIVERSAL_PLANES;
constexpr std::uint32_t kAtomicNonblock = DRM_MODE_ATOMIC_NONBLOCK;
// Rotations are single bits, whereas the property's enumeration lists bit numbers: entry 3 stands
// for 1 << 3 = 8, which is kRotate270. A value sent to the kernel holds exactly one rotate bit,
// with reflect bits added as wanted.
constexpr std::uint64_t kRotate0 = DRM_MODE_ROTATE_0;
constexpr std::uint64_t kRotate90 = DRM_MODE_ROTATE_90;
constexpr std::uint64_t kRotate270 = DRM_MODE_ROTATE_270;
constexpr std::uint64_t kRotateMask = DRM_MODE_ROTATE_MASK;
// Keeps the reflection when the turn changes: from 0x11 (rotate-0, reflect-x), turn_plane sends 8
// | 0x10 = 0x18.
constexpr std::uint64_t kReflectMask = DRM_MODE_REFLECT_MASK;
constexpr std::uint64_t kReflectX = DRM_MODE_REFLECT_X;
constexpr std::uint64_t kReflectY = DRM_MODE_REFLECT_Y;
// Size of a fixed name array, the terminating zero included.
constexpr std::size_t kDisplayModeLen = DRM_DISPLAY_MODE_LEN;
constexpr std::size_t kPropNameLen = DRM_PROP_NAME_LEN;
// The kernel's own enum, not in the uapi: drm_connector.h's
// DRM_MODE_PANEL_ORIENTATION_NORMAL, the value of the enum entry "Normal".
constexpr std::uint64_t kPanelOrientationNormal = 0;

constexpr std::uint32_t kBoScanout = OMAP_BO_SCANOUT;
constexpr std::uint32_t kBoWc = OMAP_BO_WC;
// The tiled values are not independent flags: 0x300 & 0x200 is nonzero, so testing this bit alone
// also matches kBoTiled32. Compare the whole tiling field instead.
constexpr std::uint32_t kBoTiled16 = OMAP_BO_TILED_16;
constexpr std::uint32_t kBoTiled32 = OMAP_BO_TILED_32;

static_assert(kDrmType == 0x64);
static_assert(DRM_COMMAND_BASE == 0x40);
static_assert(kAddFb == 0xC01C64AEUL);
static_assert(kCreateDumb == 0xC02064B2UL);
static_assert(kOmapGemNew == 0xC0106443UL);
static_assert(kSetClientCap == 0x4010640DUL);
static_assert(kGetPlaneResources == 0xC01064B5UL);
static_assert(kObjGetProperties == 0xC02064B9UL);
static_assert(kGetProperty == 0xC04064AAUL);
static_assert(kAtomic == 0xC03864BCUL);
static_assert(kSetCrtc == 0xC06864A2UL);
static_assert(kGetCrtc == 0xC06864A1UL);
static_assert(kGetConnector == 0xC05064A7UL);
static_assert(kGetPropBlob == 0xC01064ACUL);
static_assert(kCreatePropBlob == 0xC01064BDUL);
static_assert(kGetPlane == 0xC02064B6UL);
static_assert(kSetPlane == 0xC03064B7UL);
static_assert(kObjSetProperty == 0xC01864BAUL);
static_assert(kGetResources == 0xC04064A0UL);
static_assert(kPageFlip == 0xC01864B0UL);
static_assert(kRmFb == 0xC00464AFUL);
static_assert(kDestroyPropBlob == 0xC00464BEUL);
// No argument, hence no direction or size bits above the type byte.
static_assert(kSetMaster == 0x641EUL);
static_assert(kGetFb == 0xC01C64ADUL);
static_assert(kGemClose == 0x40086409UL);

static_assert(sizeof(drm_mode_fb_cmd) == 28);
static_assert(sizeof(drm_mode_create_dumb) == 32);
static_assert(sizeof(drm_gem_close) == 8);
static_assert(sizeof(drm_omap_gem_new) == 16);
static_assert(sizeof(drm_set_client_cap) == 16);
static_assert(sizeof(drm_mode_get_plane_res) == 16);
static_assert(sizeof(drm_mode_obj_get_properties) == 32);
static_assert(sizeof(drm_mode_get_property) == 64);
static_assert(sizeof(drm_mode_atomic) == 56);
static_assert(sizeof(drm_mode_crtc) == 104);
// No request number above encodes this size or that of drm_mode_modeinfo: the kernel writes them
// as array elements, and a wrong size would shift every entry after the first.
static_assert(sizeof(drm_mode_property_enum) == 40);
static_assert(sizeof(drm_mode_modeinfo) == 68);
static_assert(sizeof(drm_mode_get_connector) == 80);
static_assert(sizeof(drm_mode_get_blob) == 16);
static_assert(sizeof(drm_mode_create_blob) == 16);
static_assert(sizeof(drm_mode_get_plane) == 32);
static_assert(sizeof(drm_mode_set_plane) == 48);
// The members take 8 + 3 * 4 = 20 bytes, padded to 24 where 64-bit integers align to 8. An ABI
// that aligns them to 4 gives 20 and stops here.
static_assert(sizeof(drm_mode_obj_set_property) == 24);
static_assert(sizeof(drm_mode_destroy_blob) == 4);
static_assert(sizeof(drm_mode_card_res) == 64);
static_assert(sizeof(drm_mode_crtc_page_flip) == 24 && offsetof(drm_mode_crtc_page_flip, crtc_id) == 0);
// Four 64-bit addresses fill bytes 0 to 31, then come the counts. crtc_index sets this pair:
// count_crtcs goes in as the capacity and comes back as the kernel's full count.
static_assert(offsetof(drm_mode_card_res, crtc_id_ptr) == 8 && offsetof(drm_mode_card_res, count_crtcs) == 36);
static_assert(offsetof(drm_mode_get_connector, count_modes) == 32);
static_assert(offsetof(drm_mode_get_connector, mm_width) == 64);
// The two blob structures are both 16 bytes but order their members differently, so the size
// checks alone would not notice one used for the other.
static_assert(offsetof(drm_mode_get_blob, data) == 8);
static_assert(offsetof(drm_mode_create_blob, data) == 0);
static_assert(offsetof(drm_mode_obj_set_property, value) == 0);
static_assert(offsetof(drm_mode_atomic, prop_values_ptr) == 32);
static_assert(sizeof(drm_mode_modeinfo::name) == kDisplayModeLen);
// The 64-bit address fields must sit where the kernel reads them on every
// architecture, not where a 32-bit pointer would put them.
static_assert(offsetof(drm_mode_obj_get_properties, props_ptr) == 0);
// Parallel to the array at props_ptr: entry i here is the value of property id i there.
static_assert(offsetof(drm_mode_obj_get_properties, prop_values_ptr) == 8);
static_assert(offsetof(drm_mode_atomic, objs_ptr) == 8);
static_assert(offsetof(drm_mode_get_plane_res, plane_id_ptr) == 0);
// 8 bytes of address and seven 32-bit fields come first, 8 + 28 = 36; the 68-byte mode then ends
// the structure at 104.
static_assert(offsetof(drm_mode_crtc, mode) == 36);
static_assert(sizeof(drm_mode_get_property::name) == kPropNameLen);

static_assert(kObjectPlane == 0xEEEEEEEEU);
static_assert(kClientCapAtomic == 3 && kClientCapUniversalPlanes == 2);
static_assert(kAtomicNonblock == 0x200);
static_assert(kRotate0 == 1 && kRotate90 == 2 && kRotate270 == 8);
static_assert(kRotateMask == 0xf && kReflectMask == 0x30 && kReflectX == 0x10 && kReflectY == 0x20);
static_assert(kObjectCrtc == 0xCCCCCCCCU && kObjectAny == 0);
static_assert(kBoScanout == 0x1 && kBoWc == 0x2);
static_assert(kBoTiled16 == 0x200 && kBoTiled32 == 0x300);

// Shift first, then mask: 0xC06864A1 >> 8 is 0xC06864, and its low byte is 0x64. Bits set above by
// sign extension of an int request are masked away too.
constexpr unsigned long type_of(unsigned long request) { return (request >> kTypeShift) & kTypeMask; }
// The command byte is unique only within one type, so check type_of as well before relying on it.
constexpr unsigned long command_of(unsigned long request) { return request & kCommandMask; }

static_assert(type_of(kGetCrtc) == kDrmType && command_of(kGetCrtc) == 0xa1);

}  // namespace drm_commands
