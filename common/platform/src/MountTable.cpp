/*
 * Reads /proc/self/mountinfo under SystemPaths::procRoot() and parses each line into a MountEntry.
 * An entry's device comes from DeviceNames, found by the entry's major:minor numbers or else from
 * a "/dev/" source. Lookups read the table afresh on each call. atMountPoint wants an exact mount
 * point and takes the last match, while holding takes the longest mount point that contains the
 * path.
 */
#include "zk/MountTable.h"

#include "zk/DeviceNames.h"
#include "zk/SafeFile.h"
#include "zk/SystemPaths.h"

namespace zk {
namespace {

// Caps of 16 MiB of text and 100000 entries.
constexpr std::size_t kMaxTableBytes = 16u << 20;
constexpr std::size_t kMaxEntries = 100000;

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' &&
            s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits on spaces, skipping runs of them, and keeps at most 64 fields; tabs and newlines inside
// fields are already escaped by the kernel.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size() && fields.size() < 64) {
        while (pos < line.size() && line[pos] == ' ')
            ++pos;
        if (pos >= line.size())
            break;
        std::size_t end = line.find(' ', pos);
        if (end == std::string_view::npos)
            end = line.size();
        fields.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

bool parseUnsigned(std::string_view s, unsigned& out) {
    // At most 9 digits keeps the value below 10^9, within a 32-bit unsigned.
    if (s.empty() || s.size() > 9)
        return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    out = v;
    return true;
}

// Matches a whole comma-separated item only, so "ro" does not match "rox". The `<=` bound also
// checks the empty item after a trailing comma.
bool listHas(std::string_view list, std::string_view option) {
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t end = list.find(',', pos);
        if (end == std::string_view::npos)
            end = list.size();
        if (list.substr(pos, end - pos) == option)
            return true;
        pos = end + 1;
    }
    return false;
}

} // namespace

// Looks in both the per-mount options and the superblock options.
bool MountEntry::hasOption(std::string_view option) const {
    return listHas(options, option) || listHas(superOptions, option);
}

bool MountEntry::readOnly() const { return hasOption("ro"); }

// Strips trailing slashes but keeps "/" itself, so "/mnt/x/" matches "/mnt/x".
std::string MountTable::normalize(std::string_view path) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

std::vector<MountEntry> MountTable::parse(std::string_view text) {
    std::vector<MountEntry> table;
    std::size_t pos = 0;
    while (pos < text.size() && table.size() < kMaxEntries) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;

        // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
        auto f = splitFields(line);
        // Optional fields start at index 6 and end at the "-" separator. Example: "36 35 98:0
        // /mnt1 /mnt/p rw master:1 - ext3 /dev/root rw" gives sep 7, fsType "ext3" and source
        // "/dev/root".
        std::size_t sep = 6;
        while (sep < f.size() && f[sep] != "-")
            ++sep;
        // Lines without a separator followed by both fstype and source are skipped.
        if (f.size() < 7 || sep + 2 >= f.size())
            continue;
        MountEntry e;
        auto colon = f[2].find(':');
        if (colon == std::string_view::npos || !parseUnsigned(f[2].substr(0, colon), e.major) ||
            !parseUnsigned(f[2].substr(colon + 1), e.minor))
            continue;
        e.mountPoint = unescape(f[4]);
        e.options = std::string(f[5]);
        e.fsType = unescape(f[sep + 1]);
        e.source = unescape(f[sep + 2]);
        if (sep + 3 < f.size())
            e.superOptions = std::string(f[sep + 3]);
        // Only absolute mount points are kept.
        if (e.mountPoint.empty() || e.mountPoint.front() != '/')
            continue;
        // Major 0 (the kernel's unnamed devices, such as those of tmpfs) is not looked up in
        // sysfs.
        if (e.major != 0) {
            if (auto name = DeviceNames::nameForDevNumber(e.major, e.minor))
                e.device = *name;
        }
        if (e.device.empty() && e.source.rfind("/dev/", 0) == 0 && DeviceNames::exists(e.source))
            e.device = DeviceNames::baseName(e.source);
        table.push_back(std::move(e));
    }
    return table;
}

std::vector<MountEntry> MountTable::read() {
    // An unreadable table yields an empty list, so every lookup then finds nothing.
    auto text = safefile::readFile(SystemPaths::procRoot() + "/self/mountinfo", kMaxTableBytes);
    if (!text)
        return {};
    return parse(*text);
}

std::optional<MountEntry> MountTable::atMountPoint(const std::vector<MountEntry>& table, std::string_view path) {
    if (path.empty())
        return std::nullopt;
    const std::string want = normalize(path);
    // Searching from the end picks the latest mount at that point, the one that hides earlier
    // mounts there.
    for (auto it = table.rbegin(); it != table.rend(); ++it)
        if (it->mountPoint == want)
            return *it;
    return std::nullopt;
}

std::optional<MountEntry> MountTable::atMountPoint(std::string_view path) { return atMountPoint(read(), path); }

std::optional<MountEntry> MountTable::holding(std::string_view path) {
    // Relative paths are refused. Paths are compared as text, with no links resolved.
    if (path.empty() || path.front() != '/')
        return std::nullopt;
    const std::string p = normalize(path);
    const auto table = read();
    const MountEntry* best = nullptr;
    for (const MountEntry& e : table) {
        const std::string& m = e.mountPoint;
        // The component check keeps "/homework" from counting as inside "/home".
        bool contains = m == "/" || p == m || (p.size() > m.size() && p.compare(0, m.size(), m) == 0 && p[m.size()] == '/');
        // The longest containing mount point wins, and `>=` lets a later entry of equal length
        // win. Example: "/home/u/f" with "/" and "/home" mounted gives "/home".
        if (contains && (!best || m.size() >= best->mountPoint.size()))
            best = &e;
    }
    if (!best)
        return std::nullopt;
    return *best;
}

} // namespace zk
