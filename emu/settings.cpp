// Settings from the environment, injected failures, the request record and
// the device's channel for its developer.

#include "emu.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace omapemu {

namespace {

// Turns OMAPEMU_ environment variables into a Settings, reads the text that says which requests
// shall fail, and writes warnings and record lines. Each setting is fetched through env, which
// treats an empty variable like an unset one; a value that fails its check leads to a warning and
// a fallback, never to a stop. A plane list passes down through parse_planes, split_repeat and
// parse_item, which report bad text by returning false, so that one warning at the top can name
// all the bad planes. Call gathers the fields of one request in a single string, and write_record
// puts a finished line into the record with one write.
std::string env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

bool parse_size(const std::string& text, std::uint16_t* width, std::uint16_t* height) {
    unsigned w = 0;
    unsigned h = 0;
    char tail = 0;
    // The %c is there to catch trailing text: "720x1280" converts two fields and passes,
    // "720x1280p" converts three and is refused. The upper limit also keeps both numbers within 16
    // bits for the casts below.
    if (std::sscanf(text.c_str(), "%ux%u%c", &w, &h, &tail) != 2 || w == 0 || h == 0 || w > 8192 || h > 8192) {
        // The outputs are untouched on failure, so the caller's Settings keeps the size it was
        // constructed with.
        return false;
    }
    *width = static_cast<std::uint16_t>(w);
    *height = static_cast<std::uint16_t>(h);
    return true;
}

struct ErrnoName {
    int value;
    const char* name;
};

// Searched in both directions, by errno_by_name and errno_name, so a name added here is at once
// accepted in injections and used in output. The array size must grow with it.
constexpr std::array<ErrnoName, 16> kErrnoNames{{
    {EPERM, "EPERM"},
    {ENOENT, "ENOENT"},
    {EINTR, "EINTR"},
    {EIO, "EIO"},
    {EBADF, "EBADF"},
    {EAGAIN, "EAGAIN"},
    {ENOMEM, "ENOMEM"},
    {EACCES, "EACCES"},
    {EFAULT, "EFAULT"},
    {EBUSY, "EBUSY"},
    {EINVAL, "EINVAL"},
    {ENOSPC, "ENOSPC"},
    {ERANGE, "ERANGE"},
    {ENOSYS, "ENOSYS"},
    {ENOTTY, "ENOTTY"},
    {EOPNOTSUPP, "EOPNOTSUPP"},
}};

// Upper limit for any *COUNT in a plane list, so a mistyped number cannot ask for an enormous
// list.
constexpr unsigned kMaxRepeat = 4096;

// Keeps empty parts: "a::b" gives "a", "" and "b", and an empty text gives one empty part. The
// result therefore has at least one element, which parse_planes relies on when it takes parts[0].
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(sep, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// TEXT[*COUNT]: TEXT and how many times it stands.
bool split_repeat(const std::string& text, std::string* head, unsigned* count) {
    std::size_t star = text.find('*');
    *head = text.substr(0, star);
    *count = 1;
    // Without a star, find gave npos and substr took the whole text, so head is complete and the
    // count stays 1.
    if (star == std::string::npos) {
        return true;
    }
    char* end = nullptr;
    unsigned long n = std::strtoul(text.c_str() + star + 1, &end, 10);
    // Refuses "x*" (no digits), "x*3y" (text after the number), "x*0" and counts above kMaxRepeat.
    // By then head is already set and count is 1.
    if (end == text.c_str() + star + 1 || *end != '\0' || n == 0 || n > kMaxRepeat) {
        return false;
    }
    *count = static_cast<unsigned>(n);
    return true;
}

// Reads one item of a plane's list and appends what it stands for. On false, some items may
// already have been appended; parse_planes then drops the whole plane, so they are not used.
bool parse_item(const std::string& text, std::vector<Item>* items) {
    // An empty item is accepted and adds nothing. This is how "overlay:" asks for a plane with an
    // explicitly empty property list.
    if (text.empty()) {
        return true;
    }
    Item item;
    if (text == "rotation" || text.rfind("rotation=", 0) == 0) {
        item.kind = Item::Kind::kRotation;
        // "rotation" is 8 characters, so anything longer has the '=' at index 8 and its number
        // from index 9. Base 0 accepts hexadecimal and octal as well as decimal. The bits must lie
        // within kAllRotations and include at least one rotate bit: reflections alone are refused.
        if (text.size() > 8) {
            char* end = nullptr;
            item.rotations = std::strtoull(text.c_str() + 9, &end, 0);
            if (end == text.c_str() + 9 || *end != '\0' || (item.rotations & ~kAllRotations) != 0 ||
                (item.rotations & DRM_MODE_ROTATE_MASK) == 0) {
                return false;
            }
        }
        items->push_back(item);
        return true;
    }
    const std::pair<const char*, Item::Kind> kinds[] = {{"zorder", Item::Kind::kZorder},
                                                        {"zpos", Item::Kind::kZpos},
                                                        {"alpha", Item::Kind::kAlpha},
                                                        {"blend", Item::Kind::kBlend},
                                                        {"color", Item::Kind::kColor}};
    // These words match only as a whole; "alpha*2" falls through and is taken as a repeated
    // property name.
    for (const auto& [word, kind] : kinds) {
        if (text == word) {
            item.kind = kind;
            items->push_back(item);
            return true;
        }
    }
    std::string name;
    unsigned count = 0;
    if (!split_repeat(text, &name, &count) || name.empty() || name.find('=') != std::string::npos) {
        return false;
    }
    for (unsigned i = 0; i < count; ++i) {
        // A star numbers the names from 0, so "foo*3" gives foo0, foo1 and foo2, and "foo*1" gives
        // foo0, while plain "foo" stays as it is. The length is checked after the number is added,
        // since the digits count too.
        item.name = text.find('*') == std::string::npos ? name : name + std::to_string(i);
        if (item.name.size() > DRM_PROP_NAME_LEN) {
            return false;
        }
        items->push_back(item);
    }
    return true;
}

// none | PLANE[,PLANE...]; PLANE is TYPE[*COUNT][:ITEM...]. A TYPE alone gets
// the properties omapdrm gives such a plane; with a colon it gets exactly the
// items listed. Empty: the SoC's own planes.
void parse_planes(const std::string& text, Settings* s) {
    // Separates the two cases that leave the list empty: an empty text asks for the SoC's planes,
    // "none" asks for no planes at all.
    s->soc_planes = text.empty();
    if (text.empty() || text == "none") {
        return;
    }
    std::string error;
    for (const std::string& plane : split(text, ',')) {
        std::vector<std::string> parts = split(plane, ':');
        std::string type;
        unsigned count = 0;
        PlaneWanted want;
        bool ok = split_repeat(parts[0], &type, &count);
        if (type == "primary") {
            want.type = kPlanePrimary;
        } else if (type == "cursor") {
            want.type = kPlaneCursor;
        } else if (type != "overlay") {
            ok = false;
        }
        // Records that a colon was present, not that items followed, because "overlay" and
        // "overlay:" mean different things.
        want.listed = parts.size() > 1;
        for (std::size_t i = 1; ok && i < parts.size(); ++i) {
            ok = parse_item(parts[i], &want.items);
        }
        if (!ok) {
            // One bad plane does not spoil the rest: it is noted and skipped, and the planes after
            // it are still read.
            error += "cannot read '" + plane + "'; ";
            continue;
        }
        // "primary,overlay*2:zpos" ends as three entries: a primary with listed false, then two
        // identical overlays whose only item is zpos.
        s->planes.insert(s->planes.end(), count, want);
    }
    if (!error.empty()) {
        warn("OMAPEMU_PLANES: %s", error.c_str());
    }
}

}  // namespace

// Reads the environment afresh at each call and always returns a usable Settings; problems show
// only as warnings. Fields whose text is refused get the named fallback or keep their initial
// value.
Settings read_settings() {
    Settings s;
    s.node = env("OMAPEMU_NODE", kDefaultNode);
    s.record = env("OMAPEMU_RECORD", "");
    s.fail = env("OMAPEMU_FAIL", "");
    // As a Debian kernel boots: the console on.
    s.console = env("OMAPEMU_CONSOLE", "linear");
    if (s.console != "linear" && s.console != "off" && s.console != "none" && s.console != "tiled") {
        warn("OMAPEMU_CONSOLE=%s is not linear, off, none or tiled; using linear", s.console.c_str());
        s.console = "linear";
    }
    s.png = env("OMAPEMU_PNG", "");
    s.view_png = env("OMAPEMU_VIEW_PNG", "");
    s.panel_orientation = env("OMAPEMU_PANEL_ORIENTATION", "");
    s.soc = env("OMAPEMU_SOC", "omap4");
    if (s.soc != "omap4" && s.soc != "omap3") {
        warn("OMAPEMU_SOC=%s is not omap4 or omap3; using omap4", s.soc.c_str());
        s.soc = "omap4";
    }
    std::string refresh = env("OMAPEMU_REFRESH", "60");
    char* end = nullptr;
    unsigned long hz = std::strtoul(refresh.c_str(), &end, 10);
    // No separate test for missing digits is needed: env never returns an empty text here, so with
    // no number read, end still points at a character other than zero. "60Hz" is refused for the
    // same reason.
    if (*end != '\0' || hz == 0 || hz > 240) {
        warn("OMAPEMU_REFRESH=%s is not a rate from 1 to 240; using 60", refresh.c_str());
    } else {
        s.refresh = static_cast<std::uint32_t>(hz);
    }
    std::string panel = env("OMAPEMU_PANEL", "720x1280");
    if (!parse_size(panel, &s.panel_width, &s.panel_height)) {
        warn("OMAPEMU_PANEL=%s is not WIDTHxHEIGHT; using 720x1280", panel.c_str());
    }
    // Last, as the device used to read it: its warning after the others.
    parse_planes(env("OMAPEMU_PLANES", ""), &s);
    return s;
}

// Returns 0 when the text is neither a known name nor a number from 1 to 4095, so 0 can serve
// callers as the mark of failure. Base 0 makes "0x16" the same as "22".
int errno_by_name(const std::string& name) {
    for (const ErrnoName& e : kErrnoNames) {
        if (name == e.name) {
            return e.value;
        }
    }
    char* end = nullptr;
    long value = std::strtol(name.c_str(), &end, 0);
    return end != name.c_str() && *end == '\0' && value > 0 && value < 4096 ? static_cast<int>(value) : 0;
}

const char* errno_name(int error) {
    for (const ErrnoName& e : kErrnoNames) {
        if (e.value == error) {
            return e.name;
        }
    }
    // Errors outside the table come back as "E" and the number, such as E75. The buffer belongs to
    // the thread and is overwritten by its next such call, so use or copy the text before asking
    // again.
    static thread_local char buffer[16];
    std::snprintf(buffer, sizeof buffer, "E%d", error);
    return buffer;
}

// NAME[@SKIP][=ERRNO][*COUNT], comma-separated. NAME is a request name as the
// record shows it (MODE_SETCRTC) or its number; ERRNO defaults to EINVAL.
std::vector<Injection> parse_injections(const std::string& text, std::string* error) {
    std::vector<Injection> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(',', start);
        std::string item = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (item.empty()) {
            continue;
        }
        Injection inj;
        inj.error = EINVAL;
        // The suffixes are cut off from the back, each step shortening item for the next, so their
        // order in the text matters. "MODE_SETCRTC@2=EBUSY*3" gives count 3, then error EBUSY,
        // then skip 2, and leaves MODE_SETCRTC for the lookup.
        std::size_t star = item.find('*');
        if (star != std::string::npos) {
            inj.count = std::atoi(item.c_str() + star + 1);
            item.resize(star);
        }
        std::size_t eq = item.find('=');
        if (eq != std::string::npos) {
            inj.error = errno_by_name(item.substr(eq + 1));
            item.resize(eq);
        }
        std::size_t at = item.find('@');
        if (at != std::string::npos) {
            inj.skip = static_cast<unsigned>(std::strtoul(item.c_str() + at + 1, nullptr, 0));
            item.resize(at);
        }
        inj.request = command_by_name(item);
        // Zero means not found in both lookups. The item is left out and noted in error, while the
        // others still take effect.
        if (inj.request == 0 || inj.error == 0) {
            *error += "cannot read '" + item + "'; ";
            continue;
        }
        out.push_back(inj);
    }
    return out;
}

// Takes a printf format and arguments, and adds the prefix and the newline itself.
void warn(const char* format, ...) {
    // The client's errno is its own.
    const int saved = errno;
    // Opened once, on the first line; standard error when no file is named
    // or it cannot be opened.
    static int log_fd = [] {
        const char* path = std::getenv("OMAPEMU_LOG");
        int fd = path != nullptr && path[0] != '\0'
                     ? move_high(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644))
                     : -1;
        return fd >= 0 ? fd : STDERR_FILENO;
    }();
    char line[512];
    std::va_list args;
    va_start(args, format);
    int n = std::snprintf(line, sizeof line, "omapemu: ");
    // vsnprintf returns the length the full text would have had, so n can exceed the buffer. The
    // min below limits it: with n at 600, length becomes 510, the newline goes to index 510 and
    // 511 bytes are written. A shorter line has its newline put over the terminating zero.
    n += std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n), format, args);
    va_end(args);
    auto length = std::min(static_cast<std::size_t>(n), sizeof line - 2);
    line[length] = '\n';
    // One write per line, so lines of several threads never interleave.
    ssize_t ignored = ::write(log_fd, line, length + 1);
    (void)ignored;
    errno = saved;
}

// A negative record_fd means no record is kept, and the line is dropped. A failed write is
// ignored, so recording cannot make a request fail.
void write_record(Device& dev, const std::string& line) {
    if (dev.record_fd < 0) {
        return;
    }
    std::string out = line + "\n";
    // One write per line, so lines of several threads never interleave.
    ssize_t ignored = ::write(dev.record_fd, out.data(), out.size());
    (void)ignored;
}

Call::Call(int fd, unsigned long request) : fd_(fd), request_(request) {}

// Each add function puts a space before its key, so fields can be appended in any number without a
// separator check, and they appear in the order of the calls.
void Call::add(const char* key, std::uint64_t value) {
    fields_ += ' ';
    fields_ += key;
    fields_ += '=';
    fields_ += std::to_string(value);
}

// Separate from add so that negative values keep their minus sign instead of showing as huge
// unsigned numbers.
void Call::add_signed(const char* key, std::int64_t value) {
    fields_ += ' ';
    fields_ += key;
    fields_ += '=';
    fields_ += std::to_string(value);
}

void Call::add_hex(const char* key, std::uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    fields_ += ' ';
    fields_ += key;
    fields_ += '=';
    fields_ += buffer;
}

// Text is recorded up to its zero byte or max_len bytes, with anything that
// would break the line's key=value form escaped.
void Call::add_text(const char* key, const char* text, std::size_t max_len) {
    fields_ += ' ';
    fields_ += key;
    fields_ += '=';
    // The index is tested before the byte is read, so a fixed-size field with no zero byte is not
    // read past max_len.
    for (std::size_t i = 0; i < max_len && text[i] != '\0'; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // A space becomes \x20 and a backslash \x5c, so a reader can split the line at spaces and
        // undo the escapes without ambiguity. The unsigned type of c keeps bytes from 0x80 up out
        // of the first test and at two hex digits.
        if (c <= ' ' || c >= 0x7f || c == '\\') {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            fields_ += buffer;
        } else {
            fields_ += static_cast<char>(c);
        }
    }
}

}  // namespace omapemu
