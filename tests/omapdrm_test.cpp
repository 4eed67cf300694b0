// omapdrm's own rules, as its source has them (tests/kernel/omapdrm_rules.txt
// names the file and function of each): the planes and their properties,
// OMAP_GEM_NEW, framebuffers and how the TILER scans them out, the DSS
// overlays behind the planes, and a device without a TILER.

#include "client_test.h"
#include "png_reader.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

using client_test::layout;
using client_test::text;
using harness::Options;
using harness::Outcome;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

class Omapdrm : public client_test::ClientTest {};

// The names of a plane's properties in the order an atomic client gets them.
std::vector<std::string> property_names(const Outcome& r) {
    std::vector<std::string> names;
    auto queries = r.requests("MODE_GETPROPERTY");
    // libdrm reads each property twice.
    for (std::size_t i = 0; i < queries.size(); i += 2) {
        names.push_back(harness::unescaped(queries[i].fields.at("out_name")));
    }
    return names;
}

TEST_P(Omapdrm, PlanesAreTheSocsWithTheirPropertiesInTheKernelsOrder) {
    const std::vector<std::string> core = {"type",   "FB_ID", "IN_FENCE_FD", "CRTC_ID", "CRTC_X", "CRTC_Y",    "CRTC_W",
                                           "CRTC_H", "SRC_X", "SRC_Y",       "SRC_W",   "SRC_H",  "IN_FORMATS"};
    auto with = [&core](std::vector<std::string> own) {
        std::vector<std::string> all = core;
        all.insert(all.end(), own.begin(), own.end());
        return all;
    };
    const std::vector<std::string> primary = with({"rotation", "zorder", "zpos", "alpha", "pixel blend mode"});
    const std::vector<std::string> video =
        with({"rotation", "zorder", "zpos", "alpha", "pixel blend mode", "COLOR_ENCODING", "COLOR_RANGE"});
    struct Case {
        const char* soc;
        std::vector<std::string> types;
        std::vector<std::vector<std::string>> names;
        std::vector<unsigned> formats;
    };
    auto without_rotation = [](std::vector<std::string> names) {
        names.erase(names.begin() + 13);
        return names;
    };
    const Case cases[] = {
        // A primary plane per display, then an overlay per further DSS
        // overlay; the primary's formats are the graphics overlay's.
        {"omap4", {"primary", "overlay", "overlay", "overlay"}, {primary, video, video, video}, {12, 15, 15, 15}},
        // No TILER, no rotation; OMAP3's three overlays and their formats.
        {"omap3",
         {"primary", "overlay", "overlay"},
         {without_rotation(primary), without_rotation(video), without_rotation(video)},
         {8, 6, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.soc);
        const Env env = {{"OMAPEMU_SOC", c.soc}};
        auto planes = layout(launch({"getcrtc"}, {.shim = false, .env = env}));
        ASSERT_EQ(planes.size(), c.types.size());
        for (std::size_t i = 0; i < planes.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(planes[i].type, c.types[i]);
            EXPECT_EQ(planes[i].rotation == "0", std::string(c.soc) == "omap3");
            std::string plane = "plane" + text(i);
            Outcome props = launch({"props-libdrm", plane, "plane", "atomic"}, {.shim = false, .env = env});
            EXPECT_EQ(property_names(props), c.names[i]);
            Outcome formats = launch({"plane-formats", plane}, {.shim = false, .env = env});
            EXPECT_EQ(formats.report("plane-formats")["count"], text(c.formats[i]));
            // IN_FORMATS: the same formats, all with the one modifier, LINEAR.
            auto blob = formats.report("in-formats");
            EXPECT_EQ(blob["version"], "1");
            EXPECT_EQ(blob["formats"], text(c.formats[i]));
            EXPECT_EQ(blob["modifiers"], "1");
            EXPECT_EQ(blob["modifier"], "0");
            char mask[24];
            std::snprintf(mask, sizeof mask, "0x%llx", (1ULL << c.formats[i]) - 1);
            EXPECT_EQ(blob["mask"], mask);
        }
    }
    // The primary's are the graphics overlay's, in dispc.c's order: no YUV.
    Outcome gfx = launch({"plane-formats", "plane0"}, {.shim = false});
    EXPECT_EQ(gfx.report("plane-formats")["list"], "RX12,AR12,RG16,XR24,RG24,AR24,RA24,RX24,AR15,XR12,RA12,XR15");
}

struct Gem {
    const char* what;
    Env env;
    std::vector<std::string> args;  // of the gem scenario
    int error;
    const char* mapped;  // OMAP_GEM_INFO's size: the CPU's page-rounded rows times the slot-rounded height
};

TEST_P(Omapdrm, GemNewAlignsToTheTilersSlotsAndRefusesWithEnomem) {
    const Env omap3 = {{"OMAPEMU_SOC", "omap3"}};
    const Gem cases[] = {
        {"the library's 32-bit buffer, 720 rows rounded to 736", {}, {"0x303", "8192", "720"}, 0, "24117248"},
        {"16 bits: slots of 32 rows too", {}, {"0x203", "8192", "721"}, 0, "12058624"},
        {"8 bits: slots of 64 rows, a row of 128 a page", {}, {"0x103", "100", "65"}, 0, "524288"},
        {"32 bits, 100 pixels: 128 wide, one page a row", {}, {"0x303", "100", "1"}, 0, "131072"},
        {"tiled without the scan-out flag, cached asked", {}, {"0x300", "64", "32"}, 0, "131072"},
        {"an empty tiled object", {}, {"0x303", "0", "0"}, 0, "0"},
        {"a width rounded past 16 bits wraps to nothing", {}, {"0x303", "65535", "32"}, 0, "0"},
        {"plain bytes, page-rounded", {}, {"0x3", "5000"}, 0, "8192"},
        {"cached", {}, {"0x0", "100"}, 0, "4096"},
        {"both cache bits at once", {}, {"0x6", "100"}, 0, "4096"},
        {"a flag above those a client may set, dropped", {}, {"0x01000003", "4096"}, 0, "4096"},
        {"uncached", {}, {"0x4", "4096"}, ENOMEM, ""},
        {"a tiled format that does not exist", {}, {"0x403", "64", "64"}, ENOMEM, ""},
        {"tiled, without a TILER", omap3, {"0x303", "8192", "720"}, ENOMEM, ""},
        {"plain bytes, without a TILER", omap3, {"0x3", "4096"}, 0, "4096"},
    };
    for (const Gem& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"gem"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = launch(args, {.shim = false, .env = c.env});
        auto gem = r.report("gem");
        EXPECT_EQ(gem["ret"], c.error == 0 ? "0" : "-1");
        EXPECT_EQ(gem["errno"], text(c.error));
        // The size field goes back as it was sent; a refusal leaves the handle.
        unsigned sent =
            c.args.size() == 3 ? std::stoul(c.args[2]) << 16 | std::stoul(c.args[1]) : std::stoul(c.args[1]);
        EXPECT_EQ(gem["size"], text(sent));
        if (c.error == 0) {
            EXPECT_EQ(gem["handle"], "1");
            EXPECT_EQ(r.report("gem-info")["size"], c.mapped);
            // drm_gem_mmap: from the object's offset once it was made,
            // within its mapped size, by a file holding a handle to it.
            if (std::string(c.mapped) != "0") {
                auto mmap = r.report("gem-mmap");
                EXPECT_EQ(mmap["early"], text(EINVAL));
                EXPECT_EQ(mmap["whole"], "0");
                EXPECT_EQ(mmap["more"], text(EINVAL));
                EXPECT_EQ(mmap["inside"], text(EINVAL));
                EXPECT_EQ(mmap["other"], text(EACCES));
            }
        } else {
            EXPECT_EQ(gem["handle"], "3735928559");
        }
    }
}

// The core's handles come lowest free first, and a dumb request's flags are
// never looked at.
TEST_P(Omapdrm, HandlesAreTheLowestFree) {
    Outcome r = launch({"handles"}, {.shim = false});
    EXPECT_EQ(r.report("handles")["list"], "1,2,3,2,4");
}

struct Fb {
    const char* what;
    std::vector<std::string> args;  // of the fb scenario
    int error;
};

TEST_P(Omapdrm, FramebuffersFitTheirObjectAsOmapdrmMeasuresIt) {
    const Fb cases[] = {
        {"exactly the object", {"bytes:16384", "XR24", "64", "64", "256", "0"}, 0},
        {"a row more than the object", {"bytes:16384", "XR24", "64", "65", "256", "0"}, EINVAL},
        {"an offset, still within", {"bytes:16384", "XR24", "64", "63", "256", "256"}, 0},
        {"an offset that pushes it past", {"bytes:16384", "XR24", "64", "64", "256", "256"}, EINVAL},
        // omap_framebuffer_init's room is the mapped size less the offset in
        // 32 bits: an offset past the object wraps it round, and it passes.
        {"an offset past the object", {"bytes:16384", "XR24", "64", "64", "256", "0x10000000"}, 0},
        {"a pitch of no whole number of pixels", {"bytes:16384", "XR24", "64", "63", "258", "0"}, EINVAL},
        {"RGB888, 3 bytes a pixel", {"bytes:16384", "RG24", "64", "64", "192", "0"}, 0},
        {"RGB888, a pitch of 193", {"bytes:16384", "RG24", "64", "64", "193", "0"}, EINVAL},
        {"a pitch under the width", {"bytes:16384", "XR24", "64", "64", "252", "0"}, EINVAL},
        {"the smallest, 8 x 2", {"bytes:16384", "XR24", "8", "2", "32", "0"}, 0},
        {"7 wide", {"bytes:16384", "XR24", "7", "2", "28", "0"}, EINVAL},
        {"1 high", {"bytes:16384", "XR24", "8", "1", "32", "0"}, EINVAL},
        {"XBGR8888, not one of omapdrm's", {"bytes:16384", "XB24", "64", "64", "256", "0"}, EINVAL},
        {"RGBA4444", {"bytes:16384", "RA12", "64", "64", "128", "0"}, 0},
        {"YUYV", {"bytes:16384", "YUYV", "64", "64", "128", "0"}, 0},
        {"NV12, its second plane after the first", {"bytes:16384", "NV12", "64", "64", "64", "0"}, 0},
        {"a tiled object and its 32768-byte rows", {"tiled32:8192:64", "XR24", "64", "64", "32768", "0"}, 0},
        {"a tiled object, a pitch of its own", {"tiled32:8192:64", "XR24", "64", "64", "256", "0"}, 0},
        {"a modifier, taken here", {"tiled32:8192:64", "XR24", "64", "64", "32768", "0", "0x0100000000000001"}, 0},
    };
    for (const Fb& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"fb"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = launch(args, {.shim = false});
        EXPECT_EQ(r.report("fb")["errno"], text(c.error));
    }
}

// SETCRTC takes only what the primary plane takes, the modifier included
// (drm_mode_setcrtc, drm_plane_has_format), where ADDFB2 took any.
TEST_P(Omapdrm, ANonLinearModifierIsRefusedAtSetcrtc) {
    for (const char* modifier : {"-", "0", "0x0100000000000001"}) {
        SCOPED_TRACE(modifier);
        Outcome r =
            launch({"fb", "tiled32:8192:1280", "XR24", "720", "1280", "32768", "0", modifier, "show"}, {.shim = false});
        EXPECT_EQ(r.report("fb")["errno"], "0");
        EXPECT_EQ(r.report("setcrtc")["errno"], text(std::string(modifier).size() > 1 ? EINVAL : 0));
    }
}

struct Picture {
    const char* what;
    std::vector<std::string> args;             // of the fb scenario
    std::uint32_t at50, at100, at600, at1000;  // the panel's pixel (10, y)
};

// The TILER fetches a tiled object's own rows, a page-rounded stride apart,
// from the source's x and y: the framebuffer's pitch and offset are not
// used. A client that paints with a pitch of its own shows a sheared
// picture; a linear buffer is fetched with the framebuffer's pitch.
TEST_P(Omapdrm, TiledBuffersAreScannedOutWithTheTilersStride) {
    using picture::kBlue;
    using picture::kRed;
    constexpr std::uint32_t kBlack = 0;
    const Picture cases[] = {
        // Painted with 2880-byte rows into rows of 4096: the top half ends
        // at the object's row 450, the bottom at 900.
        {"a tiled object, painted with the pitch the client chose",
         {"tiled32:720:1280", "XR24", "720", "1280", "2880", "0", "paint", "show"},
         kRed,
         kRed,
         kBlue,
         kBlack},
        {"the same, painted with the object's own stride",
         {"tiled32:720:1280", "XR24", "720", "1280", "4096", "0", "paint", "show"},
         kRed,
         kRed,
         kRed,
         kBlue},
        // Painted 100 rows down a taller object; fetched from row 0 all the same.
        {"a tiled object with an offset",
         {"tiled32:720:1400", "XR24", "720", "1280", "4096", "409600", "paint", "show"},
         kBlack,
         kRed,
         kRed,
         kBlue},
        {"a linear object with the same pitch",
         {"bytes:3686400", "XR24", "720", "1280", "2880", "0", "paint", "show"},
         kRed,
         kRed,
         kRed,
         kBlue},
    };
    for (const Picture& c : cases) {
        SCOPED_TRACE(c.what);
        picture::Pictures pictures;
        const std::string png = pictures.path("panel.png");
        std::vector<std::string> args = {"fb"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = launch(args, {.shim = false, .env = {{"OMAPEMU_PNG", png}}});
        EXPECT_EQ(r.report("setcrtc")["errno"], "0");
        picture::Image panel = picture::read_png(png);
        ASSERT_EQ(panel.height, 1280U);
        EXPECT_EQ(panel.at(10, 50), c.at50);
        EXPECT_EQ(panel.at(10, 100), c.at100);
        EXPECT_EQ(panel.at(10, 600), c.at600);
        EXPECT_EQ(panel.at(10, 1000), c.at1000);
    }
}

// PLANE shown from a 64x64 framebuffer: SW x SH of it onto W x H at the top
// left, turned by ROTATION; FB a new one, or "" for the one it has.
std::vector<std::string> shown(const std::string& plane, const std::string& fb, unsigned w, unsigned h, unsigned sw,
                               unsigned sh, unsigned rotation = 1) {
    std::vector<std::string> args;
    auto set = [&](const char* prop, const std::string& value) { args.insert(args.end(), {plane, prop, value}); };
    if (!fb.empty()) {
        set("FB_ID", fb);
        set("CRTC_ID", "crtc");
    }
    set("CRTC_W", text(w));
    set("CRTC_H", text(h));
    set("SRC_W", text(sw << 16));
    set("SRC_H", text(sh << 16));
    set("rotation", text(rotation));
    return args;
}

struct Overlays {
    const char* what;
    std::vector<std::vector<std::string>> planes;
    int error;
    std::vector<std::string> on;  // the DSS overlay each plane shows on after, "" for none shown
};
const std::vector<std::string> kUnchanged;

// omap_plane_atomic_check gives each visible plane a DSS overlay, the first
// free that fetches its format and, when its source as the property has it
// differs in size from its CRTC rectangle, scales (omap_overlay_assign);
// none free is ENOMEM. The DSS then sees the source as the rotation turns
// it: an overlay that cannot scale it is turned off, the commit accepted
// (omap_plane_atomic_update). The tiled console shows on the graphics overlay.
TEST_P(Omapdrm, PlanesGetTheDssOverlaysTheyNeed) {
    const std::vector<std::string> scaled_overlays[] = {shown("plane1", "fb:tiled", 32, 32, 64, 64),
                                                        shown("plane2", "fb:tiled", 32, 32, 64, 64),
                                                        shown("plane3", "fb:tiled", 32, 32, 64, 64)};
    auto with_overlays = [&](std::vector<std::vector<std::string>> more) {
        more.insert(more.begin(), std::begin(scaled_overlays), std::end(scaled_overlays));
        return more;
    };
    // SRC 64x32 shown 32x64 turned a quarter: the DSS has nothing to scale.
    const auto turned = shown("plane0", "fb:tiled", 32, 64, 64, 32, 2);
    const Overlays cases[] = {
        {"three scaled overlays on the three video overlays", with_overlays({}), 0, {"gfx", "vid1", "vid2", "vid3"}},
        {"a fourth scaled plane finds none free", with_overlays({shown("plane0", "fb:tiled", 32, 32, 64, 64)}), ENOMEM,
         kUnchanged},
        {"a turned plane asks for a scaler all the same", with_overlays({turned}), ENOMEM, kUnchanged},
        {"and gets one when one is free", {turned}, 0, {"vid1", "", "", ""}},
        {"the console turned where it is: the graphics overlay cannot fit it",
         {{"plane0", "rotation", "8"}},
         0,
         {"", "", "", ""}},
    };
    for (const Overlays& c : cases) {
        SCOPED_TRACE(c.what);
        const Options options{.shim = false, .env = {{"OMAPEMU_CONSOLE", "tiled"}}};
        std::vector<std::string> args = {"commit", "0"};
        for (const auto& plane : c.planes) {
            args.insert(args.end(), plane.begin(), plane.end());
        }
        Outcome r = launch(args, options);
        EXPECT_EQ(r.report("commit")["errno"], text(c.error));
        auto planes = layout(r);
        auto scanouts = r.requests("scanout");
        if (c.error != 0) {
            EXPECT_TRUE(scanouts.empty());  // nothing of the commit was made
            continue;
        }
        ASSERT_FALSE(scanouts.empty());
        const auto& last = scanouts.back();
        std::vector<std::string> on(planes.size());
        for (const std::string& entry : harness::split(last.has("planes") ? last.fields.at("planes") : "", ',')) {
            for (std::size_t i = 0; i < planes.size(); ++i) {
                if (entry.rfind(planes[i].id + ":", 0) == 0) {
                    on[i] = entry.substr(planes[i].id.size() + 1);
                }
            }
        }
        EXPECT_EQ(on, c.on);
    }
}

INSTANTIATE_FOR_BOTH_CLIENTS(Omapdrm);

}  // namespace

namespace {

// The library's own road on the OMAP4 device: its 1280x720 buffer on the
// primary plane turned 270 degrees onto the 720x1280 mode. The source's
// width is not the CRTC rectangle's, so omapdrm asks for a scaling overlay
// and gives the plane the first video overlay, the graphics overlay staying
// free; with none free the client's SETCRTC would fail with ENOMEM. So on a
// device a client left and on one freshly booted, where the console's
// buffer held the turn back and the first SETCRTC was refused for it.
TEST(OmapdrmDemo, TheTurnedPrimaryIsShownOnTheFirstVideoOverlay) {
    for (const char* boot : {"none", "linear"}) {
        SCOPED_TRACE(boot);
        Options options;
        options.client = TEST_DEMO_CLIENT;
        options.boot = boot;
        Outcome r = harness::run({}, options);
        ASSERT_EQ(r.status, 0) << r.err;
        auto planes = layout(r);
        ASSERT_FALSE(planes.empty());
        auto sets = r.requests("MODE_SETCRTC");
        ASSERT_EQ(sets.size(), std::string(boot) == "none" ? 1U : 2U);
        EXPECT_EQ(sets.back().result, "0");
        auto scanouts = r.requests("scanout");
        ASSERT_FALSE(scanouts.empty());
        EXPECT_EQ(scanouts.back().fields.at("planes"), planes[0].id + ":vid1");
    }
}

}  // namespace
