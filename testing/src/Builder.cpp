// The HFS Plus volume writer behind hfsfix::build(): plans every fork,
// allocates blocks, lays out the catalog, extents and attributes B-trees,
// and writes the volume headers, the bitmap and the optional journal.
#include "hfsfix/Build.h"

#include "BTreeWriter.h"
#include "Bytes.h"
#include "ImageParts.h"
#include "hfsfix/HfsUnicode.h"

#include <algorithm>
#include <fstream>
#include <map>

namespace hfsfix {

using namespace bytes;

namespace {

// Catalog node IDs: the root folder's own record is keyed under parent 1, the special files use
// their fixed IDs, and user items (including the journal's files) are numbered upward from 16 by
// addItem through nextID.
constexpr std::uint32_t kRootParentID = 1;
constexpr std::uint32_t kRootFolderID = 2;
constexpr std::uint32_t kAllocationFileID = 6;
constexpr std::uint32_t kCatalogFileID = 4;
constexpr std::uint32_t kAttributesFileID = 8;
constexpr std::uint32_t kFirstUserID = 16;

// The record types are the first u16 of each catalog record body. Of the flag bits, kThreadExists
// is set on every file record, kHasAttributes on any item with xattrs, kFileLocked from
// Entry::locked, and kHasFolderCount only on HFSX folders.
constexpr std::uint16_t kFolderRecord = 1, kFileRecord = 2, kFolderThread = 3, kFileThread = 4;
constexpr std::uint16_t kFileLocked = 0x1, kThreadExists = 0x2, kHasAttributes = 0x4, kHasFolderCount = 0x10;

// Zero is not a power of two, so a zero block or node size fails checkManifest. ceilDiv rounds up,
// for example ceilDiv(4097, 4096) = 2 and ceilDiv(4096, 4096) = 1.
bool powerOfTwo(std::uint64_t v) { return v && !(v & (v - 1)); }
std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// ---- allocation ------------------------------------------------------------

class Allocator {
public:
    // One flag per allocation block, all free at the start; total() is the volume's block count.
    explicit Allocator(std::uint32_t total) : mUsed(total, false) {}
    std::uint32_t total() const { return std::uint32_t(mUsed.size()); }
    bool used(std::uint32_t b) const { return mUsed[b]; }

    // Rejects empty runs and runs past the end, with the end computed in 64 bits so start+count
    // cannot wrap. It throws on the first block that is already taken, and the blocks before it in
    // the run stay marked.
    void mark(Run r, const std::string& what)
    {
        if (r.count == 0 || std::uint64_t(r.start) + r.count > mUsed.size())
            throw BuildError(what + ": run " + std::to_string(r.start) + "+" + std::to_string(r.count) + " is outside the volume");
        for (std::uint32_t b = r.start; b < r.start + r.count; ++b) {
            if (mUsed[b])
                throw BuildError(what + ": block " + std::to_string(b) + " is used twice");
            mUsed[b] = true;
        }
    }
    // Clears the run without checking it. Lowering mLowFree to the run's start keeps the rule that
    // every block below mLowFree is used, so later searches see the freed blocks.
    void release(Run r)
    {
        for (std::uint32_t b = r.start; b < r.start + r.count; ++b)
            mUsed[b] = false;
        mLowFree = std::min(mLowFree, r.start);
    }
    // Skips the used prefix, then counts consecutive free blocks and resets the count at each used
    // block. With align > 1 a run may only begin on a multiple of align. Example: count 3 with
    // block 5 used and 6..8 free returns {6, 3}, because the start is b+1-count. The "no room"
    // text in the error is what buildImage looks for to retry with a larger volume.
    Run firstFit(std::uint32_t count, std::uint32_t align, const std::string& what)
    {
        std::uint32_t run = 0;
        while (mLowFree < mUsed.size() && mUsed[mLowFree])
            ++mLowFree;
        for (std::uint32_t b = mLowFree; b < mUsed.size(); ++b) {
            if (mUsed[b]) { run = 0; continue; }
            if (run == 0 && align > 1 && b % align) continue;
            if (++run == count) {
                Run r{b + 1 - count, count};
                mark(r, what);
                return r;
            }
        }
        throw BuildError(what + ": no room for " + std::to_string(count) + " contiguous blocks; make the volume bigger");
    }
    // Counts every unmarked block, headers included; this goes into the volume header's free-block
    // field.
    std::uint32_t freeCount() const { return std::uint32_t(std::count(mUsed.begin(), mUsed.end(), false)); }

private:
    std::vector<bool> mUsed;
    // Every block below mLowFree is used, so a first-fit search starts
    // there: placing many forks stays linear in the volume's blocks.
    std::uint32_t mLowFree = 0;
};

// A fork to place: how many blocks it needs and where it should go.
struct ForkPlan {
    std::string what;
    std::uint64_t logicalSize = 0;
    std::uint32_t blocks = 0;
    // B-tree files set this to nodeSize/bs so that no extent splits a node; ordinary forks keep 1.
    std::uint32_t granule = 1; // pieces are multiples of this (B-tree nodes)
    Placement placement;
    std::vector<Run> extents;

    // Before allocation this predicts the extent count, which lets the extents tree be sized with
    // placeholders. An empty fork has none, explicit runs count one each, and otherwise the
    // requested fragments count, with a minimum of 1.
    std::uint32_t extentCount() const
    {
        if (blocks == 0) return 0;
        if (!placement.runs.empty()) return std::uint32_t(placement.runs.size());
        return std::max<std::uint32_t>(1, placement.fragments);
    }
    // Sums the placed extents, so it stays 0 until placement and for empty forks.
    std::uint32_t allocated() const
    {
        std::uint32_t n = 0;
        for (auto& r : extents) n += r.count;
        return n;
    }
};

// Each run is marked before the total is checked. Runs may hold more than the fork needs, and
// blocks then grows to their sum. Example: a fork needing 3 blocks given {100,2},{200,2} ends with
// 4 blocks in two extents.
void placeExplicit(Allocator& a, ForkPlan& f)
{
    if (f.placement.runs.empty() || f.blocks == 0)
        return;
    std::uint64_t sum = 0;
    for (auto& r : f.placement.runs) {
        a.mark(r, f.what);
        sum += r.count;
    }
    if (sum < f.blocks)
        throw BuildError(f.what + ": the given runs hold " + std::to_string(sum) + " blocks, the fork needs " +
                         std::to_string(f.blocks));
    f.blocks = std::uint32_t(sum);
    f.extents = f.placement.runs;
}

// Splits the fork into pieces of whole granules whose sizes differ by at most one granule.
// Example: 10 units in 3 pieces gives 4, 3 and 3. Each piece is placed first fit.
void placeAuto(Allocator& a, ForkPlan& f)
{
    if (!f.placement.runs.empty() || f.blocks == 0)
        return;
    std::uint32_t pieces = std::max<std::uint32_t>(1, f.placement.fragments);
    std::uint32_t units = f.blocks / f.granule;
    if (pieces > units)
        throw BuildError(f.what + ": " + std::to_string(units) + " blocks cannot be split into " + std::to_string(pieces) +
                         " pieces");
    std::vector<Run> gaps;
    for (std::uint32_t i = 0; i < pieces; ++i) {
        std::uint32_t n = (units / pieces + (i < units % pieces ? 1 : 0)) * f.granule;
        Run r = a.firstFit(n, 1, f.what);
        f.extents.push_back(r);
        std::uint32_t after = r.start + r.count;
        // When more than one piece is wanted, the free block just past this piece is held until
        // all pieces are placed. Without this, the next first-fit piece would start right after it
        // and the pieces would merge into one contiguous run.
        if (pieces > 1 && after < a.total() && !a.used(after)) {
            a.mark({after, 1}, f.what); // keep the next piece from touching this one
            gaps.push_back({after, 1});
        }
    }
    for (auto& g : gaps)
        a.release(g);
}

// Writes the 80-byte fork layout: logical size, clump size, total allocated blocks, then at most
// eight start/count pairs from offset 16. Any further extents go in overflow records. Unused
// descriptor slots are left as the caller zeroed them.
void putFork(std::uint8_t* p, const ForkPlan& f, std::uint32_t clump)
{
    put64(p, f.logicalSize);
    put32(p + 8, clump);
    put32(p + 12, f.allocated());
    for (std::size_t i = 0; i < f.extents.size() && i < 8; ++i) {
        put32(p + 16 + 8 * i, f.extents[i].start);
        put32(p + 20 + 8 * i, f.extents[i].count);
    }
}

std::vector<std::uint8_t> forkBytes(const ForkPlan& f, std::uint32_t clump = 0)
{
    // A zero-filled buffer, so a fork with fewer than eight extents, or none yet, gets empty
    // descriptors.
    std::vector<std::uint8_t> out(80, 0);
    putFork(out.data(), f, clump);
    return out;
}

// ---- catalog ----------------------------------------------------------------

struct AttrPlan {
    std::u16string name;
    // Points into the manifest's Xattr, so the Manifest must outlive the Volume.
    const Xattr* x = nullptr;
    // Chooses a fork record plus allocated blocks over inline data in the attribute record.
    bool inFork = false;
    ForkPlan fork;
};

// One catalog node. entry is null for the root and the journal files, valence counts direct
// children, and subfolders counts only the child folders.
struct Item {
    std::string path;
    std::u16string name;
    std::uint32_t cnid = 0;
    std::uint32_t parent = 0;
    bool folder = false;
    const Entry* entry = nullptr;
    std::uint32_t valence = 0;
    std::uint32_t subfolders = 0;
    ForkPlan data, rsrc;
    std::vector<AttrPlan> attrs;
    bool journalFile = false;
};

// The key length excludes its own u16: 4 for the parent, 2 for the name length, and 2 per UTF-16
// unit. Example: the name "ab" gives key length 10 and 12 bytes in all. Thread keys use an empty
// name, giving length 6.
std::vector<std::uint8_t> catalogKey(std::uint32_t parent, const std::u16string& name)
{
    Writer w;
    w.u16(6 + 2 * std::uint32_t(name.size()));
    w.u32(parent);
    w.u16(std::uint32_t(name.size()));
    for (char16_t c : name) w.u16(c);
    return w.out;
}

// Key length 12+2n counts the pad, file ID, start block and name length plus the name. Fork
// records and inline records use start block 0, and extent continuation records use the
// fork-relative block where their group begins.
std::vector<std::uint8_t> attrKey(std::uint32_t fileID, const std::u16string& name, std::uint32_t startBlock)
{
    Writer w;
    w.u16(12 + 2 * std::uint32_t(name.size()));
    w.u16(0);
    w.u32(fileID);
    w.u32(startBlock);
    w.u16(std::uint32_t(name.size()));
    for (char16_t c : name) w.u16(c);
    return w.out;
}

// Fixed 10-byte key: fork type (0x00 data, 0xFF resource), a pad byte, file ID and the
// fork-relative start block.
std::vector<std::uint8_t> extentKey(std::uint8_t forkType, std::uint32_t fileID, std::uint32_t startBlock)
{
    Writer w;
    w.u16(10);
    w.u8(forkType);
    w.u8(0);
    w.u32(fileID);
    w.u32(startBlock);
    return w.out;
}

// Eight descriptors starting at extent index from; slots past the end stay zero, as do all eight
// when extents is still empty.
std::vector<std::uint8_t> extentRecord(const std::vector<Run>& ex, std::size_t from)
{
    std::vector<std::uint8_t> out(64, 0);
    for (std::size_t i = 0; i < 8 && from + i < ex.size(); ++i) {
        put32(out.data() + 8 * i, ex[from + i].start);
        put32(out.data() + 8 * i + 4, ex[from + i].count);
    }
    return out;
}

// Overflow records of one fork: one per further group of eight extents.
void overflowRecords(std::vector<TreeRecord>& out, std::uint8_t forkType, std::uint32_t fileID, const ForkPlan& f,
                     std::uint32_t placeholderCount)
{
    // Before allocation extents is empty, so placeholderCount stands in and yields the same number
    // of fixed-size records, which keeps the node count from sizing equal to the final one. start
    // sums the earlier extents' block counts. Example: 20 extents of 2 blocks give records at i=8
    // with start 16 and at i=16 with start 32.
    std::uint32_t n = f.extents.empty() ? placeholderCount : std::uint32_t(f.extents.size());
    std::uint32_t start = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (i >= 8 && i % 8 == 0)
            out.push_back({extentKey(forkType, fileID, start), extentRecord(f.extents, i)});
        if (i < f.extents.size())
            start += f.extents[i].count;
    }
}

// State shared by every record builder: the manifest, geometry, all items and the special files'
// fork plans. The same Volume is read twice, once for sizing and once after allocation, so records
// must depend on extents only through fork bytes and counts.
struct Volume {
    const Manifest& m;
    std::uint32_t bs;
    std::uint32_t totalBlocks;
    bool hfsx;
    std::vector<Item> items; // [0] is the root
    ForkPlan allocFile, extFile, catFile, attrFile, jibFile, journalFile;
    std::uint32_t jibIndex = 0, journalIndex = 0; // items holding the journal files

    int compareNames(const std::u16string& a, const std::u16string& b) const
    {
        // HFSX compares names as binary code units, while HFS Plus folds case. The same order
        // drives both the catalog sort and the duplicate-name check, so the two always agree.
        return hfsx ? hfsBinaryCompare(a, b) : hfsCaseFoldCompare(a, b);
    }
};

std::vector<TreeRecord> catalogRecords(const Volume& v)
{
    // Points at the item's name rather than copying it; thread records point at the shared empty
    // string.
    struct Keyed {
        std::uint32_t parent;
        const std::u16string* name;
        TreeRecord rec;
    };
    std::vector<Keyed> recs;
    static const std::u16string empty;
    for (const Item& it : v.items) {
        // A mode of 0 falls back to 0755 for folders and 0644 for files; the journal's files are
        // forced to 0400.
        std::uint16_t perms = it.entry && it.entry->mode ? it.entry->mode : (it.folder ? 0755 : 0644);
        if (it.journalFile) perms = 0400;
        Writer w;
        std::uint16_t flags = 0;
        if (!it.attrs.empty()) flags |= kHasAttributes;
        if (it.folder) {
            if (v.hfsx) flags |= kHasFolderCount;
            w.u16(kFolderRecord);
            w.u16(flags);
            w.u32(it.valence);
            w.u32(it.cnid);
            // Creation, content-modified, attribute-modified and access dates all take the
            // manifest's single date.
            for (int i = 0; i < 4; ++i) w.u32(v.m.date);
            w.u32(0); // backup date
            // BSD info: owner, group, admin flags, owner flags, the mode with the directory type
            // bits, and the special field.
            w.u32(0); w.u32(0); w.u8(0); w.u8(0); w.u16(0040000u | perms); w.u32(0);
            w.zeros(32); // Finder information
            w.u32(0);    // text encoding: Mac Roman
            // The folder-count field is filled only when kHasFolderCount was set above, which
            // happens on HFSX only.
            w.u32(v.hfsx ? it.subfolders : 0);
        } else {
            flags |= kThreadExists;
            if (it.entry && it.entry->locked) flags |= kFileLocked;
            w.u16(kFileRecord);
            w.u16(flags);
            // The reserved field that follows the flags in a file record.
            w.u32(0);
            w.u32(it.cnid);
            for (int i = 0; i < 4; ++i) w.u32(v.m.date);
            w.u32(0);
            w.u32(0); w.u32(0); w.u8(0); w.u8(0); w.u16(0100000u | perms); w.u32(0);
            if (it.journalFile) {
                w.u32(0x6A726E6C); // 'jrnl'
                w.u32(0x6866732B); // 'hfs+'
                w.u16(0x5000);     // invisible, name locked
                w.zeros(6);
            } else {
                w.zeros(16);
            }
            // Extended Finder info, text encoding and reserved, then the data and resource fork
            // records of 80 bytes each.
            w.zeros(16);
            w.u32(0);
            w.u32(0);
            w.raw(forkBytes(it.data));
            w.raw(forkBytes(it.rsrc));
        }
        recs.push_back({it.parent, &it.name, {catalogKey(it.parent, it.name), w.out}});
        // The thread record is keyed by the item's own CNID with an empty name and holds its
        // parent and name, so an item can be found from its ID alone.
        Writer t;
        t.u16(it.folder ? kFolderThread : kFileThread);
        t.u16(0);
        t.u32(it.parent);
        t.u16(std::uint32_t(it.name.size()));
        for (char16_t c : it.name) t.u16(c);
        recs.push_back({it.cnid, &empty, {catalogKey(it.cnid, empty), t.out}});
    }
    // Ordered by parent ID, then by the volume's name order, which is the order writeTree needs
    // its records in.
    std::sort(recs.begin(), recs.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.parent != b.parent) return a.parent < b.parent;
        return v.compareNames(*a.name, *b.name) < 0;
    });
    std::vector<TreeRecord> out;
    for (auto& k : recs) out.push_back(std::move(k.rec));
    return out;
}

// Collects overflow records for the allocation, catalog and attributes files and for every item's
// data and resource forks. The extents file is not included; it is limited to 8 extents instead.
std::vector<TreeRecord> extentsRecords(const Volume& v)
{
    struct Keyed { std::uint32_t id; std::uint8_t type; std::uint32_t start; TreeRecord rec; };
    std::vector<TreeRecord> raw;
    overflowRecords(raw, 0, kAllocationFileID, v.allocFile, v.allocFile.extentCount());
    overflowRecords(raw, 0, kCatalogFileID, v.catFile, v.catFile.extentCount());
    overflowRecords(raw, 0, kAttributesFileID, v.attrFile, v.attrFile.extentCount());
    for (const Item& it : v.items) {
        overflowRecords(raw, 0x00, it.cnid, it.data, it.data.extentCount());
        overflowRecords(raw, 0xFF, it.cnid, it.rsrc, it.rsrc.extentCount());
    }
    std::vector<Keyed> keyed;
    for (auto& r : raw)
        keyed.push_back({get32(r.key.data() + 4), r.key[2], get32(r.key.data() + 8), std::move(r)});
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.id != b.id) return a.id < b.id;
        if (a.type != b.type) return a.type < b.type;
        return a.start < b.start;
    });
    std::vector<TreeRecord> out;
    for (auto& k : keyed) out.push_back(std::move(k.rec));
    return out;
}

// Fork attributes produce a fork record plus one extents record for each further group of eight
// extents, and inline attributes carry their bytes directly. Attribute names are always ordered
// binary, even on case-folding volumes.
std::vector<TreeRecord> attributesRecords(const Volume& v)
{
    struct Keyed { std::uint32_t id; const std::u16string* name; std::uint32_t start; TreeRecord rec; };
    std::vector<Keyed> keyed;
    for (const Item& it : v.items) {
        for (const AttrPlan& a : it.attrs) {
            Writer w;
            if (a.inFork) {
                // Record type first (0x20 fork, 0x30 extents, 0x10 inline), then a reserved u32.
                w.u32(0x20);
                w.u32(0);
                w.raw(forkBytes(a.fork));
                keyed.push_back({it.cnid, &a.name, 0, {attrKey(it.cnid, a.name, 0), w.out}});
                // Like overflowRecords, this uses the predicted count before allocation so the
                // attributes tree sizes the same both times.
                std::uint32_t n = a.fork.extents.empty() ? a.fork.extentCount() : std::uint32_t(a.fork.extents.size());
                std::uint32_t start = 0;
                for (std::uint32_t i = 0; i < n; ++i) {
                    if (i >= 8 && i % 8 == 0) {
                        Writer e;
                        e.u32(0x30);
                        e.u32(0);
                        e.raw(extentRecord(a.fork.extents, i));
                        keyed.push_back({it.cnid, &a.name, start, {attrKey(it.cnid, a.name, start), e.out}});
                    }
                    if (i < a.fork.extents.size()) start += a.fork.extents[i].count;
                }
            } else {
                w.u32(0x10);
                w.u32(0);
                // An inline record holds two reserved u32s, then the data length and the bytes.
                w.u32(0);
                w.u32(std::uint32_t(a.x->data.size()));
                w.raw(a.x->data);
                keyed.push_back({it.cnid, &a.name, 0, {attrKey(it.cnid, a.name, 0), w.out}});
            }
        }
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.id != b.id) return a.id < b.id;
        int c = hfsBinaryCompare(*a.name, *b.name);
        if (c) return c < 0;
        return a.start < b.start;
    });
    std::vector<TreeRecord> out;
    for (auto& k : keyed) out.push_back(std::move(k.rec));
    return out;
}

TreeParams catalogParams(const Volume& v)
{
    TreeParams p;
    p.nodeSize = v.m.catalogNodeSize;
    // 516 is 6 plus 255 UTF-16 units of 2 bytes each; attributes 6 sets big keys (2) and variable
    // index keys (4).
    p.maxKeyLength = 516;
    p.attributes = 6;
    p.compareType = v.hfsx ? 0xBC : 0xCF;
    return p;
}

TreeParams extentsParams(const Volume& v)
{
    TreeParams p;
    p.nodeSize = v.m.extentsNodeSize;
    // Extent keys are a fixed 10 bytes, so index keys are padded to 12, the key length field plus
    // the key, and only big keys (2) are set.
    p.maxKeyLength = 10;
    p.attributes = 2;
    p.fixedIndexKeyBytes = 12;
    return p;
}

TreeParams attributesParams(const Volume& v)
{
    TreeParams p;
    p.nodeSize = v.m.attributesNodeSize;
    // 266 is 12 plus 127 name units of 2 bytes, matching the 127-unit limit checked for attribute
    // names.
    p.maxKeyLength = 266;
    p.attributes = 6;
    return p;
}

// Size a B-tree file: the nodes the records need plus room to grow.
void sizeTree(ForkPlan& f, std::uint32_t nodesNeeded, std::uint32_t minNodes, std::uint32_t nodeSize, std::uint32_t bs)
{
    // Adds a quarter plus 2 nodes of headroom, with at least minNodes and 8. The size is rounded
    // up to whole nodes and whole blocks, and each requested piece gets at least one granule.
    // Example: 20 needed nodes of 4096 bytes on 512-byte blocks give 27 nodes, 110592 bytes,
    // granule 8 and 216 blocks. With 512-byte nodes on 4096-byte blocks, 13824 bytes round up to
    // 16384, which is 4 blocks or 32 nodes.
    std::uint32_t nodes = std::max({nodesNeeded + nodesNeeded / 4 + 2, minNodes, 8u});
    std::uint64_t bytes = std::uint64_t(nodes) * nodeSize;
    std::uint64_t unit = std::max(nodeSize, bs);
    bytes = ceilDiv(bytes, unit) * unit;
    f.granule = nodeSize > bs ? nodeSize / bs : 1;
    std::uint32_t pieces = std::max<std::uint32_t>(1, f.placement.fragments);
    if (bytes / bs < std::uint64_t(pieces) * f.granule)
        bytes = std::uint64_t(pieces) * f.granule * bs;
    f.blocks = std::uint32_t(bytes / bs);
    f.logicalSize = bytes;
}

void checkManifest(const Manifest& m)
{
    if (!powerOfTwo(m.blockSize) || m.blockSize < 512 || m.blockSize > 65536)
        throw ManifestError("block size must be a power of two from 512 to 65536");
    for (std::uint32_t n : {m.catalogNodeSize, m.extentsNodeSize, m.attributesNodeSize})
        if (!powerOfTwo(n) || n < 512 || n > 32768)
            throw ManifestError("B-tree node sizes must be powers of two from 512 to 32768");
    // Catalog records with 255-unit names need nodes this large.
    if (m.catalogNodeSize < 4096)
        throw ManifestError("catalog nodes must be at least 4096 bytes (long names must fit)");
    if (m.hfsx && m.wrapped)
        throw ManifestError("an HFSX volume cannot sit in an HFS wrapper");
    if (m.volumeName.empty())
        throw ManifestError("the volume needs a name");
}

} // namespace

// Builds one HFS Plus volume of exactly volBytes bytes (rounded down to whole blocks).
Bytes buildHfsPlusVolume(const Manifest& m, std::uint64_t volBytes, BuildInfo& info)
{
    checkManifest(m);
    Volume v{m, m.blockSize, 0, m.hfsx, {}, {}, {}, {}, {}, {}, {}};
    // Truncates to whole blocks; volBytes is then rewritten to match, so the alternate header
    // lands at the true end.
    std::uint64_t blocks64 = volBytes / v.bs;
    if (blocks64 > 0xFFFFFFFFull)
        throw BuildError("volume has more than 2^32 blocks");
    if (blocks64 * v.bs < 64 * 1024)
        throw BuildError("volume too small");
    v.totalBlocks = std::uint32_t(blocks64);
    volBytes = blocks64 * v.bs;

    // Catalog items: root, the journal's files, then the manifest's entries.
    std::map<std::string, std::size_t> byPath;
    // The root's catalog key is (1, volume name), so its record name is the volume's name.
    Item root;
    root.path = "/";
    root.name = hfsDecompose(m.volumeName);
    root.cnid = kRootFolderID;
    root.parent = kRootParentID;
    root.folder = true;
    v.items.push_back(root);
    byPath["/"] = 0;
    std::uint32_t nextID = kFirstUserID;
    // The parent path is everything before the last '/', with "" meaning the root: "/a/b" needs
    // "/a" already added and "/x" goes under "/". Entries must therefore list folders before their
    // contents. byPath stores indexes, which stay valid while items grows, and IDs follow
    // insertion order.
    auto addItem = [&](Item it) {
        std::string parentPath = it.path.substr(0, it.path.rfind('/'));
        if (parentPath.empty()) parentPath = "/";
        auto p = byPath.find(parentPath);
        if (p == byPath.end())
            throw BuildError("no parent folder for " + it.path);
        Item& parent = v.items[p->second];
        it.parent = parent.cnid;
        it.name = hfsDecompose(it.path.substr(it.path.rfind('/') + 1));
        if (it.name.size() > 255)
            throw ManifestError("name longer than 255 UTF-16 units: " + it.path);
        parent.valence++;
        if (it.folder) parent.subfolders++;
        it.cnid = nextID++;
        byPath[it.path] = v.items.size();
        v.items.push_back(std::move(it));
    };
    std::uint32_t journalBlocks = 0;
    if (m.journal.enabled) {
        // At least 64 KiB, rounded up to blocks. Adding the journal files before the entries gives
        // them the first user CNIDs, 16 and 17.
        journalBlocks = std::uint32_t(ceilDiv(std::max<std::uint32_t>(m.journal.sizeBytes, 64 * 1024), v.bs));
        Item j;
        j.path = "/.journal";
        j.journalFile = true;
        j.data.what = "journal";
        j.data.blocks = journalBlocks;
        j.data.logicalSize = std::uint64_t(journalBlocks) * v.bs;
        addItem(j);
        v.journalIndex = std::uint32_t(v.items.size() - 1);
        Item ji;
        ji.path = "/.journal_info_block";
        ji.journalFile = true;
        ji.data.what = "journal info block";
        ji.data.blocks = 1;
        ji.data.logicalSize = v.bs;
        addItem(ji);
        v.jibIndex = std::uint32_t(v.items.size() - 1);
    }
    for (const Entry& e : m.entries()) {
        Item it;
        it.path = e.path;
        it.folder = e.folder;
        it.entry = &e;
        if (!e.folder) {
            it.data.what = e.path + " (data fork)";
            it.data.logicalSize = e.data.size();
            it.data.blocks = std::uint32_t(ceilDiv(e.data.size(), v.bs));
            it.data.placement = e.dataPlacement;
            it.rsrc.what = e.path + " (resource fork)";
            it.rsrc.logicalSize = e.rsrc.size();
            it.rsrc.blocks = std::uint32_t(ceilDiv(e.rsrc.size(), v.bs));
            it.rsrc.placement = e.rsrcPlacement;
        } else if (!e.data.empty() || !e.rsrc.empty()) {
            throw ManifestError("folder with contents: " + e.path);
        }
        // The largest inline attribute for the attributes node size. Example: 4096-byte nodes give
        // (4076 / 2) - 268 - 16 = 1754 bytes.
        const std::size_t inlineMax = (m.attributesNodeSize - 14 - 6) / 2 - 268 - 16;
        for (const Xattr& x : e.xattrs) {
            AttrPlan a;
            a.name = hfsDecompose(x.name);
            if (a.name.empty() || a.name.size() > 127)
                throw ManifestError("attribute names hold 1 to 127 units: " + x.name);
            a.x = &x;
            // An attribute goes into a fork when the manifest asks for it, when its data is too
            // big to store inline, or when it has an explicit placement.
            a.inFork = x.fork || x.data.size() > inlineMax || !x.placement.automatic();
            if (a.inFork) {
                a.fork.what = e.path + " (attribute " + x.name + ")";
                a.fork.logicalSize = x.data.size();
                a.fork.blocks = std::uint32_t(ceilDiv(x.data.size(), v.bs));
                a.fork.placement = x.placement;
            }
            it.attrs.push_back(std::move(a));
        }
        addItem(std::move(it));
    }
    // Names must be unique in their folder under the volume's order.
    {
        // Groups items by parent ID; the root is left out because nothing else shares its parent
        // 1.
        std::map<std::uint32_t, std::vector<const Item*>> children;
        for (const Item& it : v.items)
            if (it.cnid != kRootFolderID) children[it.parent].push_back(&it);
        // Sorted in the volume's order, equal names are neighbours.
        for (auto& [parent, list] : children) {
            std::sort(list.begin(), list.end(), [&](const Item* a, const Item* b) {
                return v.compareNames(a->name, b->name) < 0;
            });
            for (std::size_t i = 1; i < list.size(); ++i)
                if (v.compareNames(list[i - 1]->name, list[i]->name) == 0)
                    throw ManifestError("\"" + list[i - 1]->path + "\" and \"" + list[i]->path +
                                        "\" are the same name on this volume");
        }
        // Attribute names are compared as exact code units here, not with compareNames.
        for (const Item& it : v.items)
            for (std::size_t i = 0; i < it.attrs.size(); ++i)
                for (std::size_t j = i + 1; j < it.attrs.size(); ++j)
                    if (it.attrs[i].name == it.attrs[j].name)
                        throw ManifestError("attribute given twice on " + it.path);
    }

    // Sizes of the special files.
    v.allocFile.what = "allocation file";
    // One bit per block, rounded up to whole bytes and then to whole blocks. Example: 1,000,000
    // blocks of 4096 bytes need 125000 bytes, which is 31 blocks.
    v.allocFile.blocks = std::uint32_t(ceilDiv(ceilDiv(v.totalBlocks, 8), v.bs));
    v.allocFile.logicalSize = std::uint64_t(v.allocFile.blocks) * v.bs;
    v.allocFile.placement = m.allocationPlacement;
    v.catFile.what = "catalog file";
    v.catFile.placement = m.catalogPlacement;
    v.extFile.what = "extents file";
    v.extFile.placement = m.extentsPlacement;
    v.attrFile.what = "attributes file";
    // The trees are sized before allocation from records built with empty extents. The extents
    // tree is sized last, because extentCount reports 0 for the catalog and attributes files until
    // sizeTree has given them blocks.
    sizeTree(v.catFile, treeNodesNeeded(catalogRecords(v), catalogParams(v)), m.catalogMinNodes, m.catalogNodeSize, v.bs);
    sizeTree(v.attrFile, treeNodesNeeded(attributesRecords(v), attributesParams(v)), 0, m.attributesNodeSize, v.bs);
    sizeTree(v.extFile, treeNodesNeeded(extentsRecords(v), extentsParams(v)), 0, m.extentsNodeSize, v.bs);
    // The extents file's own extents cannot overflow into records stored in itself.
    if (v.extFile.extentCount() > 8)
        throw ManifestError("the extents file itself cannot have more than 8 extents");

    // Allocation: the volume headers, explicit runs, then everything else first fit.
    Allocator alloc(v.totalBlocks);
    // Reserves the blocks covering the first 1536 bytes, which hold the primary header at byte
    // 1024: 3 blocks at 512 bytes, 1 block at 4096.
    alloc.mark({0, std::uint32_t(ceilDiv(1536, v.bs))}, "volume header");
    // Reserves from the block holding byte volBytes-1024 to the end. At 4096 bytes per block that
    // is the last block; at 512 it is the last two.
    std::uint32_t tailStart = std::uint32_t((volBytes - 1024) / v.bs);
    alloc.mark({tailStart, v.totalBlocks - tailStart}, "alternate volume header");
    std::vector<ForkPlan*> forks = {&v.allocFile, &v.extFile, &v.catFile, &v.attrFile};
    for (Item& it : v.items) {
        forks.push_back(&it.data);
        forks.push_back(&it.rsrc);
        for (AttrPlan& a : it.attrs)
            if (a.inFork) forks.push_back(&a.fork);
    }
    // Every explicit run is marked before any first-fit search, so automatic placement can never
    // take blocks a fork asked for by position.
    for (ForkPlan* f : forks) placeExplicit(alloc, *f);
    for (ForkPlan* f : forks) placeAuto(alloc, *f);

    // Records with their final extents, and the trees.
    std::vector<std::uint8_t> vol(volBytes, 0);
    // Copies len bytes across the extents in order and stops once len is used up. The extents must
    // hold at least len bytes, which ceilDiv sizing and sizeTree provide.
    auto writeFork = [&](const ForkPlan& f, const std::uint8_t* src, std::size_t len) {
        std::size_t done = 0;
        for (const Run& r : f.extents) {
            std::size_t room = std::size_t(r.count) * v.bs;
            std::size_t n = std::min(room, len - done);
            if (n) std::copy(src + done, src + done + n, vol.begin() + std::ptrdiff_t(std::uint64_t(r.start) * v.bs));
            done += n;
        }
    };
    // The node count divides exactly, because sizeTree rounded logicalSize to whole nodes. The
    // records are rebuilt now so fork records and overflow keys carry the real extents.
    auto writeTreeFile = [&](ForkPlan& f, const std::vector<TreeRecord>& recs, TreeParams p) {
        p.clumpSize = std::uint32_t(f.logicalSize);
        std::vector<std::uint8_t> file = writeTree(recs, p, std::uint32_t(f.logicalSize / p.nodeSize));
        writeFork(f, file.data(), file.size());
    };
    writeTreeFile(v.catFile, catalogRecords(v), catalogParams(v));
    writeTreeFile(v.extFile, extentsRecords(v), extentsParams(v));
    writeTreeFile(v.attrFile, attributesRecords(v), attributesParams(v));

    // File contents.
    for (Item& it : v.items) {
        // The root and the journal files have no Entry, so they get no content here; the info
        // block is filled below and the journal last.
        if (it.entry) {
            writeFork(it.data, it.entry->data.data(), it.entry->data.size());
            writeFork(it.rsrc, it.entry->rsrc.data(), it.entry->rsrc.size());
        }
        for (AttrPlan& a : it.attrs)
            if (a.inFork) writeFork(a.fork, a.x->data.data(), a.x->data.size());
    }

    // Journal.
    std::uint32_t jibBlock = 0;
    if (m.journal.enabled) {
        const Item& jf = v.items[v.journalIndex];
        const Item& ji = v.items[v.jibIndex];
        // The info block gets its flag, the journal's byte offset at 36 and its size at 44. A
        // multi-extent journal is rejected here.
        jibBlock = ji.data.extents[0].start;
        std::uint64_t journalOffset = std::uint64_t(jf.data.extents[0].start) * v.bs;
        std::uint64_t journalSize = jf.data.logicalSize;
        if (jf.data.extents.size() != 1)
            throw BuildError("the journal must be contiguous");
        std::uint8_t* jib = vol.data() + std::uint64_t(jibBlock) * v.bs;
        put32(jib, 1); // journal in this file system
        put64(jib + 36, journalOffset);
        put64(jib + 44, journalSize);
    }

    // Bitmap.
    std::vector<std::uint8_t> bitmap(v.allocFile.logicalSize, 0);
    // Most significant bit first: block 10 sets 0x20 in byte 1. Header blocks are set too, since
    // they were marked in the Allocator.
    for (std::uint32_t b = 0; b < v.totalBlocks; ++b)
        if (alloc.used(b)) bitmap[b / 8] |= std::uint8_t(0x80 >> (b % 8));
    writeFork(v.allocFile, bitmap.data(), bitmap.size());

    // Volume header.
    std::uint32_t files = 0, folders = 0;
    // Counts every item except the root, so the journal's two files count as files.
    for (const Item& it : v.items)
        if (it.cnid != kRootFolderID) (it.folder ? folders : files)++;
    std::uint8_t vh[512] = {};
    put16(vh + 0, v.hfsx ? 0x4858 : 0x482B);
    put16(vh + 2, v.hfsx ? 5 : 4);
    // Enabling the journal adds 0x2000 to the attributes and uses the journaled last-mounted
    // value.
    put32(vh + 4, 0x80000100u | (m.journal.enabled ? 0x2000u : 0u));
    put32(vh + 8, m.journal.enabled ? 0x4846534A : 0x31302E30); // 'HFSJ' or '10.0'
    put32(vh + 12, jibBlock);
    put32(vh + 16, m.date);
    put32(vh + 20, m.date);
    put32(vh + 24, 0);
    put32(vh + 28, m.date);
    put32(vh + 32, files);
    put32(vh + 36, folders);
    put32(vh + 40, v.bs);
    put32(vh + 44, v.totalBlocks);
    put32(vh + 48, alloc.freeCount());
    // One past the highest block used by any fork, wrapping to 0 when that is the end of the
    // volume. The header blocks are not forks and do not count.
    std::uint32_t nextAlloc = 0;
    for (ForkPlan* f : forks)
        for (const Run& r : f->extents) nextAlloc = std::max(nextAlloc, r.start + r.count);
    put32(vh + 52, nextAlloc < v.totalBlocks ? nextAlloc : 0);
    // Default clump sizes for resource and data forks, the next unused CNID, write count 1 and
    // encoding bit 0 for Mac Roman.
    put32(vh + 56, 65536);
    put32(vh + 60, 65536);
    put32(vh + 64, nextID);
    put32(vh + 68, 1);
    put64(vh + 72, 1); // Mac Roman
    putFork(vh + 112, v.allocFile, std::uint32_t(v.allocFile.logicalSize));
    putFork(vh + 192, v.extFile, std::uint32_t(v.extFile.logicalSize));
    putFork(vh + 272, v.catFile, std::uint32_t(v.catFile.logicalSize));
    putFork(vh + 352, v.attrFile, std::uint32_t(v.attrFile.logicalSize));
    // The same 512 bytes go to the primary location at byte 1024 and the alternate at
    // volBytes-1024.
    std::copy(vh, vh + 512, vol.begin() + 1024);
    std::copy(vh, vh + 512, vol.begin() + std::ptrdiff_t(volBytes - 1024));
    if (m.journal.enabled) {
        // A non-empty journal holds one transaction that rewrites the header
        // sector with what is already there, so replaying it changes nothing.
        const Item& jf = v.items[v.journalIndex];
        std::uint64_t journalOffset = std::uint64_t(jf.data.extents[0].start) * v.bs;
        // Written after both headers, so a non-empty journal copies the final header sector.
        writeJournal(vol.data() + journalOffset, jf.data.logicalSize, m.journal.nonEmpty ? vol.data() + 1024 : nullptr, 2,
                     512);
    }

    // Callers can map each path to its assigned CNID.
    info.blockSize = v.bs;
    info.totalBlocks = v.totalBlocks;
    for (const Item& it : v.items)
        info.cnids[it.path] = it.cnid;
    return vol;
}

Bytes buildImage(const Manifest& m, BuildInfo* infoOut)
{
    BuildInfo info;
    // Without a size: the smallest of 8 MiB, 16 MiB, 32 MiB ... that holds everything.
    std::uint64_t size = m.sizeBytes ? m.sizeBytes : 8 * 1024 * 1024;
    Bytes volume;
    for (;;) {
        try {
            if (m.wrapped) {
                volume = buildWrapped(m, size, info);
            } else {
                volume = buildHfsPlusVolume(m, size, info);
                // An unwrapped volume is the HFS Plus volume itself, starting at offset 0.
                info.hfsPlusOffset = 0;
                info.hfsPlusSize = volume.size();
            }
            break;
        } catch (const BuildError& e) {
            if (m.sizeBytes || size >= (std::uint64_t(1) << 32) || std::string(e.what()).find("no room") == std::string::npos)
                throw;
            size *= 2;
            info = BuildInfo{};
        }
    }
    info.volumeSize = volume.size();
    Bytes image = wrapInPartitionMap(m, std::move(volume), info);
    info.imageSize = image.size();
    if (infoOut) *infoOut = info;
    return image;
}

BuildInfo build(const Manifest& m, const std::string& path)
{
    BuildInfo info;
    Bytes image = buildImage(m, &info);
    // Checks the stream both on opening and after close, so a failed write or flush is reported as
    // well.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f)
        throw BuildError("cannot write " + path);
    f.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    f.close();
    if (!f)
        throw BuildError("write failed: " + path);
    return info;
}

} // namespace hfsfix
