/*
 * Checks a built image against its manifest. It runs fsck if asked, compares an fls listing with
 * the manifest's paths, then reads each file's data fork, resource fork and inline attributes back
 * through sleuthkit. Manifest paths go through storedPath first, so they match the decomposed
 * names the image stores. Findings collect in a VerifyReport, whose summary prints "OK" when
 * nothing was recorded.
 */
#include "testkit/Verify.h"

#include "hfsfix/HfsUnicode.h"

#include <set>

namespace testkit {

VerifyOptions VerifyOptions::of(const hfsfix::BuildInfo& info)
{
    VerifyOptions o;
    o.volumeOffset = info.volumeOffset;
    // Size is kept only for volumes at an offset, so an image starting at 0 is checked whole.
    o.volumeSize = info.volumeOffset ? info.volumeSize : 0;
    return o;
}

std::string storedPath(const std::string& path) { return hfsfix::utf16ToUtf8(hfsfix::hfsDecompose(path)); }

std::string VerifyReport::summary() const
{
    std::string s;
    if (fsckRun && !fsck.ok) s += "fsck.hfsplus: not OK\n" + fsck.text;
    if (!listed) s += "fls gave no listing\n";
    for (auto& p : missing) s += "missing: " + p + "\n";
    for (auto& p : unexpected) s += "unexpected: " + p + "\n";
    for (auto& p : differing) s += "differs: " + p + "\n";
    return s.empty() ? "OK" : s;
}

VerifyReport verifyImage(const std::string& image, const hfsfix::Manifest& m, const VerifyOptions& o)
{
    VerifyReport r;
    // Sleuthkit takes the offset in 512-byte sectors, so 20480 bytes gives 40.
    const std::uint64_t sector = o.volumeOffset / 512;
    if (o.fsck) {
        r.fsckRun = true;
        r.fsck = o.volumeOffset || o.volumeSize ? fsckCheck(image, o.volumeOffset, o.volumeSize) : fsckCheck(image);
    }
    auto listing = fls(image, sector);
    // Without a listing nothing else can be compared, so the report returns with listed left
    // false.
    if (!listing)
        return r;
    r.listed = true;
    r.inodes = userEntries(*listing);

    std::set<std::string> expected;
    for (const hfsfix::Entry& e : m.entries())
        expected.insert(storedPath(e.path));
    if (m.journal.enabled) {
        expected.insert("/.journal");
        expected.insert("/.journal_info_block");
    }
    for (const std::string& p : expected)
        if (!r.inodes.count(p)) r.missing.push_back(p);
    if (o.exactListing)
        for (const auto& [p, inode] : r.inodes)
            if (!expected.count(p)) r.unexpected.push_back(p);

    // Data forks: one tsk_recover run for big manifests, icat for the rest
    // (and for what tsk_recover leaves out, such as empty files).
    std::optional<std::map<std::string, Bytes>> recovered;
    if (m.entries().size() > 24)
        recovered = recoverAll(image, sector);
    for (const hfsfix::Entry& e : m.entries()) {
        std::string p = storedPath(e.path);
        auto inode = r.inodes.find(p);
        if (e.folder || inode == r.inodes.end()) continue;
        std::optional<Bytes> data;
        if (recovered && recovered->count(p))
            data = recovered->at(p);
        else
            data = icat(image, inode->second, sector);
        // A data mismatch skips the resource fork and attribute checks for that file.
        if (!data || *data != e.data) {
            r.differing.push_back(p + " (data fork)");
            continue;
        }
        if (!e.rsrc.empty()) {
            auto rsrc = icat(image, inode->second, sector, "4353");
            if (!rsrc || *rsrc != e.rsrc) r.differing.push_back(p + " (resource fork)");
        }
        // Sleuthkit reads no attribute forks (and then not the file either):
        // only files whose attributes are all inline are compared.
        if (!o.xattrs || e.xattrs.empty()) continue;
        // Computed from the attributes node size: for 8192 it is (8192 - 20) / 2 - 284 = 3802
        // bytes. Only attributes no larger than this, with no fork and automatic placement,
        // qualify.
        const std::size_t inlineLimit = (m.attributesNodeSize - 14 - 6) / 2 - 268 - 16;
        bool allInline = true;
        for (const hfsfix::Xattr& x : e.xattrs)
            allInline = allInline && !x.fork && x.placement.automatic() && x.data.size() <= inlineLimit;
        if (!allInline) continue;
        auto attrs = inlineXattrs(image, inode->second, sector);
        // If istat fails, every attribute of the file is marked as differing.
        for (const hfsfix::Xattr& x : e.xattrs)
            if (!attrs || !attrs->count(x.name) || attrs->at(x.name) != x.data)
                r.differing.push_back(p + " (attribute " + x.name + ")");
    }
    return r;
}

} // namespace testkit
