/*
 * Holds the description of a test volume: its settings and an ordered list of file and folder
 * entries with contents, forks, extended attributes and placement. The list is filled either
 * through Manifest's add methods or by parsing a line-based text form. Paths are normalised before
 * every lookup, and adding an entry creates missing parent folders first, so parents always come
 * before their children. EntryRef keeps a manifest pointer and an index and chains setters on the
 * entry it names. parse builds the same structure from volume, folder, file and xattr statements
 * and throws ManifestError with the line number on any error.
 */
#include "hfsfix/Manifest.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace hfsfix {

namespace {

// Collapses repeated slashes and drops a trailing one, so "//a///b/" becomes "/a/b". Only a path
// with no components comes back as "/".
std::string normalisePath(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        throw ManifestError("path must be absolute: \"" + path + "\"");
    std::string out;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/')
            ++i;
        std::size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        if (j > i) {
            std::string part = path.substr(i, j - i);
            if (part == "." || part == "..")
                throw ManifestError("path may not hold . or ..: \"" + path + "\"");
            out += "/" + part;
        }
        i = j;
    }
    return out.empty() ? "/" : out;
}

} // namespace

// Looks the entry up by index on each call, so an EntryRef stays usable after later additions grow
// the entry vector; a stored reference would not.
Entry& EntryRef::entry() { return mManifest->entries()[mIndex]; }

EntryRef& EntryRef::fragmented(std::vector<Run> runs) { entry().dataPlacement.runs = std::move(runs); return *this; }
EntryRef& EntryRef::fragments(std::uint32_t pieces) { entry().dataPlacement.fragments = pieces; return *this; }
EntryRef& EntryRef::resourceFork(Bytes bytes) { entry().rsrc = std::move(bytes); return *this; }
EntryRef& EntryRef::resourceFragmented(std::vector<Run> runs) { entry().rsrcPlacement.runs = std::move(runs); return *this; }
EntryRef& EntryRef::resourceFragments(std::uint32_t pieces) { entry().rsrcPlacement.fragments = pieces; return *this; }
EntryRef& EntryRef::mode(std::uint16_t permissions) { entry().mode = permissions; return *this; }
EntryRef& EntryRef::xattr(const std::string& name, Bytes bytes, bool fork)
{
    Xattr x;
    x.name = name;
    x.data = std::move(bytes);
    x.fork = fork;
    entry().xattrs.push_back(std::move(x));
    return *this;
}

// Searches linearly for an exact normalised path and returns the entry count when nothing matches.
std::size_t Manifest::indexOf(const std::string& path) const
{
    for (std::size_t i = 0; i < mEntries.size(); ++i)
        if (mEntries[i].path == path)
            return i;
    return mEntries.size();
}

// Adding an existing folder changes nothing. Parents are added first: "/a/b" calls
// addFolder("/a"), whose parent is the empty string, which ends the recursion.
EntryRef Manifest::addFolder(const std::string& rawPath)
{
    std::string path = normalisePath(rawPath);
    if (path == "/")
        throw ManifestError("the root folder always exists");
    std::size_t i = indexOf(path);
    if (i < mEntries.size()) {
        if (!mEntries[i].folder)
            throw ManifestError("\"" + path + "\" is already a file");
        return EntryRef(*this, i);
    }
    std::string parent = path.substr(0, path.rfind('/'));
    if (!parent.empty())
        addFolder(parent);
    Entry e;
    e.path = path;
    e.folder = true;
    mEntries.push_back(std::move(e));
    return EntryRef(*this, mEntries.size() - 1);
}

EntryRef Manifest::addFile(const std::string& rawPath, Bytes data)
{
    std::string path = normalisePath(rawPath);
    // Any existing entry, folder or file, makes a second add fail. A parent that is a file makes
    // addFolder throw.
    if (path == "/" || indexOf(path) < mEntries.size())
        throw ManifestError("\"" + path + "\" exists already");
    std::string parent = path.substr(0, path.rfind('/'));
    if (!parent.empty())
        addFolder(parent);
    Entry e;
    e.path = path;
    e.data = std::move(data);
    mEntries.push_back(std::move(e));
    return EntryRef(*this, mEntries.size() - 1);
}

EntryRef Manifest::addFile(const std::string& path, const std::string& text)
{
    return addFile(path, Bytes(text.begin(), text.end()));
}

EntryRef Manifest::at(const std::string& rawPath)
{
    std::size_t i = indexOf(normalisePath(rawPath));
    if (i >= mEntries.size())
        throw ManifestError("no entry \"" + rawPath + "\"");
    return EntryRef(*this, i);
}

void Manifest::xattr(const std::string& path, const std::string& name, Bytes data, bool fork)
{
    at(path).xattr(name, std::move(data), fork);
}

// A xorshift generator seeded from seed, with each byte taken from bits 24–31 of the state. The
// same seed always gives the same bytes, and a shorter length gives a prefix of a longer one.
Bytes pattern(std::uint32_t seed, std::size_t length)
{
    Bytes out(length);
    std::uint64_t x = 0x9E3779B97F4A7C15ull ^ (std::uint64_t(seed) * 0xBF58476D1CE4E5B9ull);
    for (std::size_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = std::uint8_t(x >> 24);
    }
    return out;
}

// ---- text form -------------------------------------------------------------

namespace {

std::uint64_t parseSize(const std::string& v, int line)
{
    char* end = nullptr;
    // Base 0 accepts decimal, 0x hex and leading-0 octal, and then one K, M or G suffix shifts the
    // value by 10, 20 or 30 bits. "4K" gives 4096, "0x10M" gives 16777216 and "010" gives 8.
    unsigned long long n = std::strtoull(v.c_str(), &end, 0);
    std::string suffix = end ? std::string(end) : std::string();
    if (end == v.c_str())
        throw ManifestError("line " + std::to_string(line) + ": not a number: " + v);
    if (suffix == "K" || suffix == "k") n <<= 10;
    else if (suffix == "M" || suffix == "m") n <<= 20;
    else if (suffix == "G" || suffix == "g") n <<= 30;
    else if (!suffix.empty())
        throw ManifestError("line " + std::to_string(line) + ": bad size suffix: " + v);
    return n;
}

// Takes START+COUNT items separated by commas: "0+8,100+4" gives runs {0, 8} and {100, 4}, and an
// empty value gives none.
std::vector<Run> parseRuns(const std::string& v, int line)
{
    std::vector<Run> runs;
    std::stringstream ss(v);
    std::string item;
    while (std::getline(ss, item, ',')) {
        std::size_t plus = item.find('+');
        if (plus == std::string::npos)
            throw ManifestError("line " + std::to_string(line) + ": run must be START+COUNT: " + item);
        runs.push_back({std::uint32_t(parseSize(item.substr(0, plus), line)),
                        std::uint32_t(parseSize(item.substr(plus + 1), line))});
    }
    return runs;
}

Bytes hexBytes(const std::string& v, int line)
{
    // Reads two digits per byte, so "0a1B" gives 0x0A, 0x1B.
    if (v.size() % 2)
        throw ManifestError("line " + std::to_string(line) + ": odd hex length");
    Bytes out;
    for (std::size_t i = 0; i < v.size(); i += 2) {
        char* end = nullptr;
        std::string two = v.substr(i, 2);
        unsigned long b = std::strtoul(two.c_str(), &end, 16);
        if (*end)
            throw ManifestError("line " + std::to_string(line) + ": bad hex: " + two);
        out.push_back(std::uint8_t(b));
    }
    return out;
}

// Content options: text=..., hex=..., pattern=SEED:LEN, from=FILE, with a prefix
// ("", "rsrc-").
bool contentOption(const std::string& key, const std::string& value, const std::string& prefix, Bytes& out, int line)
{
    // Returns false for a key that is not a content key under this prefix, so the caller can try
    // the next prefix and then its own options. A match replaces whatever bytes out held.
    if (key == prefix + "text") { out.assign(value.begin(), value.end()); return true; }
    if (key == prefix + "hex") { out = hexBytes(value, line); return true; }
    if (key == prefix + "pattern") {
        std::size_t colon = value.find(':');
        if (colon == std::string::npos)
            throw ManifestError("line " + std::to_string(line) + ": pattern=SEED:LENGTH");
        out = pattern(std::uint32_t(parseSize(value.substr(0, colon), line)), parseSize(value.substr(colon + 1), line));
        return true;
    }
    if (key == prefix + "from") {
        std::ifstream f(value, std::ios::binary);
        if (!f)
            throw ManifestError("line " + std::to_string(line) + ": cannot read " + value);
        // Reads the whole file in binary.
        out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        return true;
    }
    return false;
}

// Splits a line into words; a word may be quoted with "..." to hold spaces.
std::vector<std::string> words(const std::string& line, int n)
{
    // A quote may sit inside a word and joins with it, so text="two words" yields the word
    // text=two words. A '#' starts a comment only where a word would begin.
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size() || line[i] == '#')
            break;
        std::string w;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            if (line[i] == '"') {
                std::size_t close = line.find('"', i + 1);
                if (close == std::string::npos)
                    throw ManifestError("line " + std::to_string(n) + ": unterminated quote");
                w += line.substr(i + 1, close - i - 1);
                i = close + 1;
            } else {
                w += line[i++];
            }
        }
        out.push_back(w);
    }
    return out;
}

} // namespace

Manifest Manifest::parse(const std::string& text)
{
    Manifest m;
    std::stringstream in(text);
    std::string raw;
    int n = 0;
    while (std::getline(in, raw)) {
        ++n;
        std::vector<std::string> w = words(raw, n);
        if (w.empty())
            continue;
        std::map<std::string, std::string> opt;
        // Options start after the keyword for volume, after the keyword and path for folder and
        // file, and after keyword, path and name for xattr.
        std::size_t firstOpt = (w[0] == "volume") ? 1 : (w[0] == "xattr" ? 3 : 2);
        if (w.size() < firstOpt)
            throw ManifestError("line " + std::to_string(n) + ": too few words");
        for (std::size_t i = firstOpt; i < w.size(); ++i) {
            std::size_t eq = w[i].find('=');
            if (eq == std::string::npos)
                throw ManifestError("line " + std::to_string(n) + ": option must be KEY=VALUE: " + w[i]);
            // Options go into a map, so a repeated key keeps its last value and keys are applied
            // in sorted order, not in line order.
            opt[w[i].substr(0, eq)] = w[i].substr(eq + 1);
        }
        auto bad = [&](const std::string& k) {
            throw ManifestError("line " + std::to_string(n) + ": unknown option " + k);
        };
        if (w[0] == "volume") {
            for (auto& [k, v] : opt) {
                // Flag options treat any value other than "0" as true; journal=SIZE both turns the
                // journal on and sets its size.
                if (k == "name") m.volumeName = v;
                else if (k == "size") m.sizeBytes = parseSize(v, n);
                else if (k == "block") m.blockSize = std::uint32_t(parseSize(v, n));
                else if (k == "hfsx") m.hfsx = v != "0";
                else if (k == "wrapped") m.wrapped = v != "0";
                else if (k == "catalog-node") m.catalogNodeSize = std::uint32_t(parseSize(v, n));
                else if (k == "extents-node") m.extentsNodeSize = std::uint32_t(parseSize(v, n));
                else if (k == "attributes-node") m.attributesNodeSize = std::uint32_t(parseSize(v, n));
                else if (k == "catalog-nodes") m.catalogMinNodes = std::uint32_t(parseSize(v, n));
                else if (k == "catalog-fragments") m.catalogPlacement.fragments = std::uint32_t(parseSize(v, n));
                else if (k == "catalog-runs") m.catalogPlacement.runs = parseRuns(v, n);
                else if (k == "allocation-fragments") m.allocationPlacement.fragments = std::uint32_t(parseSize(v, n));
                else if (k == "journal") { m.journal.enabled = true; m.journal.sizeBytes = std::uint32_t(parseSize(v, n)); }
                else if (k == "journal-nonempty") m.journal.nonEmpty = v != "0";
                else if (k == "map") {
                    if (v == "apm") m.partitionMap = PartitionMap::APM;
                    else if (v == "gpt") m.partitionMap = PartitionMap::GPT;
                    else if (v == "mbr") m.partitionMap = PartitionMap::MBR;
                    else if (v == "none") m.partitionMap = PartitionMap::None;
                    else throw ManifestError("line " + std::to_string(n) + ": map is apm, gpt, mbr or none");
                } else if (k == "partition-start") m.partitionStartSector = parseSize(v, n);
                else if (k == "date") m.date = std::uint32_t(parseSize(v, n));
                else bad(k);
            }
        } else if (w[0] == "folder") {
            // Creates the folder and any missing parents; mode is read as octal, so 755 gives
            // 0755.
            m.addFolder(w[1]);
            for (auto& [k, v] : opt) {
                if (k == "mode") m.at(w[1]).mode(std::uint16_t(std::strtoul(v.c_str(), nullptr, 8)));
                else bad(k);
            }
        } else if (w[0] == "file") {
            // The file is created empty, and its content options then write into the entry's data
            // or resource bytes.
            EntryRef e = m.addFile(w[1], Bytes{});
            for (auto& [k, v] : opt) {
                if (contentOption(k, v, "", e.entry().data, n)) continue;
                if (contentOption(k, v, "rsrc-", e.entry().rsrc, n)) continue;
                if (k == "runs") e.fragmented(parseRuns(v, n));
                else if (k == "fragments") e.fragments(std::uint32_t(parseSize(v, n)));
                else if (k == "rsrc-runs") e.resourceFragmented(parseRuns(v, n));
                else if (k == "rsrc-fragments") e.resourceFragments(std::uint32_t(parseSize(v, n)));
                else if (k == "mode") e.mode(std::uint16_t(std::strtoul(v.c_str(), nullptr, 8)));
                else if (k == "locked") e.entry().locked = v != "0";
                else bad(k);
            }
        } else if (w[0] == "xattr") {
            Xattr x;
            x.name = w[2];
            for (auto& [k, v] : opt) {
                if (contentOption(k, v, "", x.data, n)) continue;
                if (k == "fork") x.fork = v != "0";
                else if (k == "runs") x.placement.runs = parseRuns(v, n);
                else if (k == "fragments") x.placement.fragments = std::uint32_t(parseSize(v, n));
                else bad(k);
            }
            // The target must already exist from an earlier folder or file line, since at throws
            // otherwise.
            m.at(w[1]).entry().xattrs.push_back(std::move(x));
        } else {
            throw ManifestError("line " + std::to_string(n) + ": unknown statement " + w[0]);
        }
    }
    return m;
}

} // namespace hfsfix
