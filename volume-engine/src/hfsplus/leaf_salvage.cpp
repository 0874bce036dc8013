// HFS Plus leaf loading and salvage: the record stores filled from the leaf
// chain, or node by node from a broken tree.
#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <tuple>
#include <unordered_set>

#include "../load_common.h"
#include "zk/engine/block_io.h"
#include "zk/engine/tree_search.h"

namespace zk::engine {

using namespace load;

namespace {

int freshClaims(EngineState& st, CatalogLoad& ld)
{
    try {
        ld.claims.assign(lrgBitmapBytes(st), 0);
    } catch (const std::bad_alloc&) {
        return -108;
    }
    return 0;
}

// Chain walk of a tree for the normal loaders: bounded by the file's node
// count, never a node twice. visit(node) answers 0 to go on or a code.
template <typename Visit>
int walkChain(EngineState& st, bool catalog, uint32_t limit, Visit visit)
{
    const TreeFile& file = catalog ? st.catalog : st.extents;
    uint32_t current = file.header.firstLeafNode;
    std::vector<uint8_t> visited((size_t(limit) + 8) / 8, 0);
    std::vector<uint8_t> node;
    for (uint32_t walked = 0; current != 0; ++walked) {
        if (walked >= limit || current >= limit || (visited[current / 8] & (0x80 >> (current % 8))))
            return kChainLoop;
        visited[current / 8] |= uint8_t(0x80 >> (current % 8));
        const int r = catalog ? readLrgCatalogNodeRec(st, current, false, node)
                              : readLrgExtentNodeRecord(st, current, false, node);
        if (r != 0)
            return r;
        const NodeHead h = head(node);
        if (!isLeaf(h))
            return kNotALeaf;
        if (const int v = visit(node, h))
            return v;
        if (userStopped(st))
            return kUserStopped;
        current = h.fLink == current ? 0 : h.fLink;
    }
    return 0;
}

// The order in which the salvage visits a tree's nodes: first the leaves
// reachable along the chain, then the other nodes the node map marks in use,
// then the free nodes (whose records are taken only where nothing else
// supplies them). Nodes past the file are never listed.
struct SalvageOrder {
    std::vector<uint32_t> nodes;
    std::vector<uint8_t> inUse;     // per node: 1 reachable or marked in use
};

SalvageOrder salvageOrder(EngineState& st, bool catalog, uint32_t limit)
{
    SalvageOrder o;
    o.inUse.assign(limit, 0);
    std::vector<uint8_t> map;
    const bool haveMap = loadNodeMap(st, catalog, true, map) == 0;
    std::vector<uint8_t> node;
    const TreeFile& file = catalog ? st.catalog : st.extents;
    uint32_t current = file.header.firstLeafNode;
    for (uint32_t walked = 0; current != 0 && current < limit && walked < limit; ++walked) {
        if (o.inUse[current] != 0)
            break;
        const int r = catalog ? readLrgCatalogNodeRec(st, current, false, node)
                              : readLrgExtentNodeRecord(st, current, false, node);
        if (r != 0 || !isLeaf(head(node)))
            break;
        o.inUse[current] = 2;
        o.nodes.push_back(current);
        current = head(node).fLink;
    }
    auto marked = [&](uint32_t n) {
        return !haveMap || (n / 8 < map.size() && (map[n / 8] & (0x80 >> (n % 8))));
    };
    for (uint32_t n = 1; n < limit; ++n) {
        if (o.inUse[n] == 0 && marked(n)) {
            o.inUse[n] = 1;
            o.nodes.push_back(n);
        }
    }
    for (uint32_t n = 1; n < limit; ++n)
        if (o.inUse[n] == 0)
            o.nodes.push_back(n);
    return o;
}

// Claims made for one record, undone when the record is dropped.
struct Claims {
    CatalogLoad& ld;
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    explicit Claims(CatalogLoad& l) : ld(l) {}
    // -694 (blocks claimed by another owner) or 0; runs past `bits` are passed over.
    int claim(uint64_t start, uint64_t count, uint32_t owner)
    {
        const uint64_t bits = uint64_t(ld.claims.size()) * 8;
        if (count == 0 || start + count > bits)
            return 0;
        for (uint64_t b = start; b < start + count; ++b) {
            if (claimed(ld.claims, b)) {
                ld.badFile_FileID = owner;
                undo();
                return kBlockClaimedTwice;
            }
        }
        for (uint64_t b = start; b < start + count; ++b)
            setClaim(ld.claims, b, true);
        runs.emplace_back(start, count);
        return 0;
    }
    void undo()
    {
        for (const auto& [s, c] : runs)
            for (uint64_t b = s; b < s + c; ++b)
                setClaim(ld.claims, b, false);
        runs.clear();
    }
};

bool keyRuleRepairs(CatalogRecordBuffer& b)
{
    const uint32_t keyLength = b.keyLength();
    const uint32_t n = b.nameLength();
    if (keyLength <= 6 || n == 0 || n > 255)
        return false;
    if (keyLength != 2 * n + 6 && keyLength != 2 * n + 7)
        return false;
    b.setKeyLength(uint16_t(2 * n + 6));
    return true;
}

bool isThreadKey(const CatalogRecordBuffer& b) { return b.keyLength() == 6 && b.nameLength() == 0; }

// Checks, trims and claims one fork of a file record (data at `fork`).
// False drops the file.
bool forkSound(EngineState& st, uint8_t* fork, uint8_t forkType, uint32_t fileID)
{
    const uint64_t volumeBlocks = st.volHeader.totalBlocks;
    const uint32_t total = be32(fork + 12);
    uint64_t sum = 0;
    for (int i = 0; i < 8; ++i) {
        uint8_t* e = fork + 16 + 8 * i;
        const uint32_t s = be32(e), c = be32(e + 4);
        if (c == 0) {
            // The list ends at its first empty extent: whatever follows
            // (damage) is no extent of this fork.
            std::memset(e, 0, size_t(8 * (8 - i)));
            break;
        }
        if (uint64_t(s) + c > volumeBlocks)
            return false;
        if (sum + c > total) {
            put32(e + 4, uint32_t(total - sum));
            std::memset(e + 8, 0, size_t(8 * (7 - i)));
            sum = total;
            break;
        }
        sum += c;
    }
    if (sum < total) {
        uint32_t missing = uint32_t(total - sum);
        if (searchLrgExtents(st, forkType, fileID, 0, nullptr, missing, true) != 0)
            return false;
    }
    return true;
}

// The logical size may not pass the blocks the fork owns.
void clampForkSize(EngineState& st, uint8_t* fork)
{
    const uint64_t limit = uint64_t(be32(fork + 12)) * st.volHeader.blockSize;
    if (be64(fork) > limit)
        put64(fork, limit);
}

} // namespace

namespace {

// Where the catalog record at `off` ends when a sound one starts there: an
// even offset, a key whose length matches its name, a record type of known
// size, all before `limit`. 0 when no such record starts there.
size_t soundCatalogRecordEnd(const std::vector<uint8_t>& node, size_t off, size_t limit)
{
    limit = std::min(limit, node.size());
    if (off < 14 || off % 2 != 0 || off + 8 > limit)
        return 0;
    const size_t keyLength = be16(node.data() + off);
    if (keyLength < 6 || keyLength > 516 || keyLength != 6 + 2 * size_t(be16(node.data() + off + 6)))
        return 0;
    const size_t data = off + 2 + keyLength;
    if (data + 2 > limit)
        return 0;
    size_t size = 0;
    switch (be16(node.data() + data)) {
    case 1: size = 88; break;
    case 2: size = 248; break;
    case 3:
    case 4:
        if (data + 10 > limit || be16(node.data() + data + 8) > 255)
            return 0;
        size = 10 + 2 * size_t(be16(node.data() + data + 8));
        break;
    default: return 0;
    }
    return data + size <= limit ? data + size : 0;
}

} // namespace

int loadLrgCatalogLeafRecords(EngineState& st, CatalogLoad& ld)
{
    if (const int r = freshClaims(st, ld))
        return r;
    const BTHeaderRec& hdr = st.catalog.header;
    if (hdr.firstLeafNode == 0)
        return 0;
    const uint32_t limit = fileNodes(st.volHeader.catalogFile.logicalSize, st.catalog.nodeSize);
    uint64_t total = 0;
    const int r = walkChain(st, true, limit, [&](const std::vector<uint8_t>& node, const NodeHead& h) {
        total += h.numRecords;
        if (total > hdr.leafRecords)
            return kTooManyLeafRecords;
        // Records lie back to back from byte 14; an offset elsewhere (odd,
        // inside a record, in the free space) leaves the node to the salvage.
        size_t expected = 14;
        for (size_t j = 0; j < h.numRecords; ++j) {
            if (!slotExists(node, j))
                return kBadRecordOffsets;
            const size_t off = slot(node, j);
            const size_t end = slotPosition(node, j);
            if (off < 14 || off >= end || be16(node.data() + off) == 0 ||
                dataStart(node, off, true) >= end || off != expected)
                return kBadRecordOffsets;
            expected = soundCatalogRecordEnd(node, off, end);
            CatalogRecordBuffer b;
            b.fromNode(node.data(), off, end);
            if (const int a = ld.catalogStore.addCatalogRecord(b))
                return a;
            if (userStopped(st))
                return kUserStopped;
        }
        return 0;
    });
    if (r != 0)
        return r == kChainLoop ? kNotALeaf : r;
    return total == hdr.leafRecords ? 0 : kNotALeaf;
}

int loadLrgCatalogBadLeafRecords(EngineState& st, CatalogLoad& ld)
{
    ld.maxCNID = 0;
    ld.unreadableNodes.clear();
    ld.droppedRecords = 0;
    if (const int r = freshClaims(st, ld))
        return r;
    const HFSPlusVolumeHeader& vh = st.volHeader;
    const uint64_t bits = uint64_t(ld.claims.size()) * 8;
    auto claimQuiet = [&](uint64_t s, uint64_t c) {
        if (c == 0 || s + c > bits)
            return;
        for (uint64_t b = s; b < s + c; ++b)
            setClaim(ld.claims, b, true);
    };
    // Boot blocks and volume header, alternate header.
    const uint32_t bs = vh.blockSize;
    claimQuiet(0, bs >= 1536 ? 1 : bs == 1024 ? 2 : 3);
    if (vh.totalBlocks > 0) {
        const uint32_t tail = bs >= 1024 ? 1 : 2;
        if (vh.totalBlocks >= tail)
            claimQuiet(vh.totalBlocks - tail, tail);
    }
    auto claimFork = [&](const HFSPlusForkData& f) {
        if (f.totalBlocks == 0)
            return;
        for (const auto& e : f.extents) {
            if (e.blockCount == 0)
                break;
            claimQuiet(e.startBlock, e.blockCount);
        }
    };
    auto claimRows = [&](const HFSPlusForkData& f, const ExtentTable& t) {
        if (f.totalBlocks == 0)
            return;
        for (size_t row = 0; row < t.size(); ++row)
            for (const auto& e : t[row].large) {
                if (e.blockCount == 0)
                    return;
                claimQuiet(e.startBlock, e.blockCount);
            }
    };
    claimFork(vh.allocationFile);
    claimRows(vh.extentsFile, st.extents.backupLarge[0].large[0].blockCount ? st.extents.backupLarge
                                                                            : st.extents.working);
    claimRows(vh.catalogFile, st.catalog.backupLarge[0].large[0].blockCount ? st.catalog.backupLarge
                                                                            : st.catalog.working);
    claimFork(vh.attributesFile);
    claimFork(vh.startupFile);

    std::vector<uint8_t> node;
    if (const int r = readLrgCatalogNodeRec(st, 0, false, node))
        return r;
    const uint32_t limit = fileNodes(vh.catalogFile.logicalSize, st.catalog.nodeSize);
    const SalvageOrder order = salvageOrder(st, true, limit);
    const bool tables = ld.folders.present();

    // IDs kept so far and IDs that kept records name (as parent or by a
    // thread): a free node may only supply a record nothing else supplied.
    std::unordered_set<uint32_t> kept, named;

    auto slotOf = [&](uint32_t id) -> FolderCountSlot* {
        if (!tables)
            return nullptr;
        const long i = ld.folders.locateFolderCountRecord(id);
        return i < 0 ? nullptr : &ld.folders[size_t(i)];
    };
    auto fileSlot = [&](uint32_t id) -> FileThreadSlot* {
        if (!ld.fileThreads.present())
            return nullptr;
        const long i = ld.fileThreads.locateFileThreadRecord(id);
        return i < 0 ? nullptr : &ld.fileThreads[size_t(i)];
    };

    // Judges one record; true keeps it (b may be repaired).
    uint32_t takenFile = 0;   // the file whose table entry the record under judgement took
    auto judge = [&](CatalogRecordBuffer& b, bool freeNode, Claims& claims) -> bool {
        const int16_t type = b.recordType();
        uint8_t* d = b.data;
        if (type == 2) {
            const uint32_t id = be32(d + 8);
            if (id == 0)
                return false;
            if (freeNode && (kept.count(id) || !named.count(id)))
                return false;
            if (!forkSound(st, d + 88, 0x00, id) || !forkSound(st, d + 168, 0xFF, id))
                return false;
            if (!keyRuleRepairs(b))
                return false;
            const uint32_t parent = b.parentID();
            if (id < 16 || (parent < 16 && parent != 2))
                return false;
            if (slotOf(id))
                return false;
            for (const uint8_t* fork : {d + 88, d + 168}) {
                if (be32(fork + 12) == 0)
                    continue;
                for (int i = 0; i < 8; ++i) {
                    const uint32_t c = be32(fork + 16 + 8 * i + 4);
                    if (c == 0)
                        break;
                    if (claims.claim(be32(fork + 16 + 8 * i), c, id) != 0)
                        return false;
                }
            }
            if (ld.fileThreads.present()) {
                FileThreadSlot* f = fileSlot(id);
                if (!f) {
                    if (!ld.fileThreads.addFileThreadRec(id, getUniStrCRC(keyName(b.key, sizeof b.key), st.sink()),
                                                         false, true))
                        return false;
                    ld.fileThreads.processFileThreadRecords();
                } else if (f->recordTaken) {
                    return false;
                } else {
                    f->recordTaken = 1;
                }
                takenFile = id;
            }
            clampForkSize(st, d + 88);
            clampForkSize(st, d + 168);
            ld.maxCNID = std::max(ld.maxCNID, id);
            return true;
        }
        if (type == 1) {
            const uint32_t id = be32(d + 8);
            if (freeNode && (kept.count(id) || !named.count(id)))
                return false;
            if (id == 2 && b.parentID() == 2)
                b.setParentID(1);
            if (!keyRuleRepairs(b))
                return false;
            const uint32_t parent = b.parentID();
            if ((id < 16 && id != 2) || (parent < 16 && parent != 1 && parent != 2))
                return false;
            if (fileSlot(id))
                return false;
            ld.maxCNID = std::max(ld.maxCNID, id);
            return true;
        }
        if (type == 3) {
            if (b.parentID() == 2 && be32(d + 4) == 2)
                put32(d + 4, 1);
            const uint32_t n = be16(d + 8);
            if (n == 0 || n > 255 || !isThreadKey(b))
                return false;
            const uint32_t folder = b.parentID();
            if (freeNode && !kept.count(folder))
                return false;
            if ((folder < 16 && folder != 2) || fileSlot(folder))
                return false;
            return true;
        }
        if (type == 4) {
            const uint32_t n = be16(d + 8);
            if (n == 0 || n > 255 || !isThreadKey(b))
                return false;
            if (freeNode && !kept.count(b.parentID()))
                return false;
            if (ld.fileThreads.present()) {
                FileThreadSlot* f = fileSlot(b.parentID());
                if (!f || f->threadTaken ||
                    f->nameChecksum != getUniStrCRC(threadName(d, sizeof b.data), st.sink()))
                    return false;
                f->threadTaken = 1;
            }
            return true;
        }
        return false;
    };

    // The keep decision of the folder-count table.
    auto keep = [&](CatalogRecordBuffer& b) -> bool {
        const int16_t type = b.recordType();
        if (!tables)
            return true;
        if (type == 1) {
            FolderCountSlot* s = slotOf(be32(b.data + 8));
            if (!s || !s->recordSeen || s->recordTaken)
                return false;
            s->recordTaken = 1;
        } else if (type == 3) {
            FolderCountSlot* s = slotOf(b.parentID());
            const uint16_t crc = getUniStrCRC(threadName(b.data, sizeof b.data), st.sink());
            if (!slotOf(be32(b.data + 4)) || !s || s->nameChecksum != crc || !s->threadSeen ||
                s->threadTaken)
                return false;
            s->threadTaken = 1;
        }
        if (type == 1 || type == 2) {
            if (FolderCountSlot* p = slotOf(b.parentID())) {
                ++p->valence;
            } else if (FolderCountSlot* root = slotOf(2)) {
                b.setParentID(2);
                ++root->valence;
            } else {
                return false;
            }
        }
        return true;
    };

    for (const uint32_t n : order.nodes) {
        const int r = readLrgCatalogNodeRec(st, n, false, node);
        if (r == kBeyondFile)
            continue;
        if (r != 0) {
            load::reportUnreadable(st, ld, "catalog", n, r);
            continue;
        }
        const NodeHead h = head(node);
        if (!isLeaf(h))
            continue;
        const bool freeNode = order.inUse[n] == 0;
        // Records lie back to back from byte 14: where the one before ended
        // is where the next begins. An offset that says otherwise (odd, in
        // the free space, inside another record) gives way to that place
        // when a sound record starts there, so one damaged slot loses
        // nothing.
        size_t expected = 14;
        for (size_t j = 0; slotExists(node, j + 1); ++j) {
            if (h.numRecords != 0 && j >= h.numRecords)
                break;
            if (slot(node, j + 1) == 0)
                break;
            size_t off = slot(node, j);
            const size_t end = slotPosition(node, j);
            if (expected != 0 && off != expected && soundCatalogRecordEnd(node, expected, end) != 0)
                off = expected;
            expected = soundCatalogRecordEnd(node, off, end);
            // A record whose offset or key length is garbage is skipped:
            // the records after it keep their own slots. Without a record
            // count, an offset outside the records ends the table.
            const bool offsetOutside = off < 14 || off >= end;
            if (offsetOutside && h.numRecords == 0)
                break;
            if (offsetOutside || be16(node.data() + off) == 0 || dataStart(node, off, true) >= end) {
                ++ld.droppedRecords;
                continue;
            }
            CatalogRecordBuffer b;
            b.fromNode(node.data(), off, end);
            Claims claims(ld);
            takenFile = 0;
            const int16_t type = b.recordType();
            if (!judge(b, freeNode, claims) || !keep(b)) {
                // A dropped file gives back its blocks and its table entry.
                claims.undo();
                if (takenFile != 0)
                    if (FileThreadSlot* f = fileSlot(takenFile))
                        f->recordTaken = 0;
                ++ld.droppedRecords;
                continue;
            }
            if (const int a = ld.catalogStore.addCatalogRecord(b))
                return a;
            if (type == 1 || type == 2) {
                const uint32_t id = be32(b.data + 8);
                kept.insert(id);
                named.insert(b.parentID());
            } else if (type == 3 || type == 4) {
                named.insert(b.parentID());
            }
            if (userStopped(st))
                return kUserStopped;
        }
        if (userStopped(st))
            return kUserStopped;
    }
    return 0;
}

bool lrgTreeHeaderNodeDamaged(EngineState& st, bool catalog)
{
    std::vector<uint8_t> node;
    const int r = catalog ? readLrgCatalogNodeRec(st, 0, false, node)
                          : readLrgExtentNodeRecord(st, 0, false, node);
    return r == 0 && head(node).kind != kBTHeaderNode;
}

int loadLrgExtentLeafRecords(EngineState& st, CatalogLoad& ld, const uint8_t* extra)
{
    if (const int r = freshClaims(st, ld))
        return r;
    int status = 0;
    const BTHeaderRec& hdr = st.extents.header;
    if (hdr.firstLeafNode == 0 && lrgTreeHeaderNodeDamaged(st, false)) {
        // The header the open made in place of a damaged one has no chain:
        // the leaves are left to the node-by-node load.
        status = kNotALeaf;
    } else if (hdr.firstLeafNode != 0) {
        const uint32_t limit = std::min<uint32_t>(
            fileNodes(st.volHeader.extentsFile.logicalSize, st.extents.nodeSize),
            hdr.totalNodes >= hdr.freeNodes ? hdr.totalNodes - hdr.freeNodes : 0);
        status = walkChain(st, false, limit, [&](const std::vector<uint8_t>& node, const NodeHead& h) {
            for (size_t j = 0; j < h.numRecords; ++j) {
                if (!slotExists(node, j))
                    return kBadRecordOffsets;
                const size_t off = slot(node, j);
                const size_t end = slotPosition(node, j);
                if (off < 14 || off >= end || dataStart(node, off, true) >= end)
                    return kBadRecordOffsets;
                if (be16(node.data() + off) == 0)
                    return kNotALeaf;
                uint8_t item[kExtentItemSize] = {};
                std::memcpy(item, node.data() + off, std::min<size_t>(12, end - off));
                const size_t d = dataStart(node, off, true);
                std::memcpy(item + 12, node.data() + d, std::min<size_t>(64, end - d));
                if (const int a = ld.extentStore.addExtentRecord(item))
                    return a;
            }
            return 0;
        });
        if (status == kChainLoop)
            status = kNotALeaf;
    }
    if (extra) {
        if (const int a = ld.extentStore.addExtentRecord(extra))
            return a;
        st.volHeader.attributes |= 0x0200;
        return 0;
    }
    return status;
}

int loadLrgExtentBadLeafRecords(EngineState& st, CatalogLoad& ld)
{
    ld.unreadableNodes.clear();
    ld.droppedRecords = 0;
    try {
        ld.rebuildBitmap = VolumeBitmap{};
        ld.rebuildBitmap.bits.assign(lrgBitmapBytes(st), 0);
    } catch (const std::bad_alloc&) {
        return -108;
    }
    (void)setVolBitsLrgCatalog(st, ld.rebuildBitmap);
    std::vector<uint8_t> node;
    if (const int r = readLrgExtentNodeRecord(st, 0, false, node))
        return r;
    const uint32_t limit = fileNodes(st.volHeader.extentsFile.logicalSize, st.extents.nodeSize);
    const SalvageOrder order = salvageOrder(st, false, limit);
    std::set<std::tuple<uint32_t, uint8_t, uint32_t>> taken;
    VolumeBitmap& bm = ld.rebuildBitmap;
    for (const uint32_t n : order.nodes) {
        const int r = readLrgExtentNodeRecord(st, n, false, node);
        if (r == kBeyondFile)
            continue;
        if (r != 0) {
            load::reportUnreadable(st, ld, "extents", n, r);
            continue;
        }
        const NodeHead h = head(node);
        if (!isLeaf(h))
            continue;
        for (size_t j = 0; slotExists(node, j + 1); ++j) {
            if (h.numRecords != 0 && j >= h.numRecords)
                break;
            if (slot(node, j + 1) == 0)
                break;
            const size_t off = slot(node, j);
            const size_t end = slotPosition(node, j);
            // A record whose offset or key is garbage is skipped when the
            // node counts its records (the ones after it keep their own
            // slots); without a count it ends the node's table.
            const bool counted = h.numRecords != 0;
            if (off < 14 || off + 12 > end) {
                if (!counted)
                    break;
                ++ld.droppedRecords;
                continue;
            }
            const uint8_t* key = node.data() + off;
            const uint32_t fileID = be32(key + 4);
            if ((fileID >= 16 || fileID == 4) &&
                searchLrgCatalogIndx(ld.fileIDList(), fileID) == kFileIDNotListed) {
                ++ld.droppedRecords;
                continue;
            }
            const uint16_t keyLength = be16(key);
            const size_t d = dataStart(node, off, true);
            if (keyLength == 0 || keyLength == 0xFFFF || (key[2] != 0 && key[2] != 0xFF) || d >= end ||
                d + 64 > end) {
                if (!counted)
                    break;
                ++ld.droppedRecords;
                continue;
            }
            const auto id = std::make_tuple(fileID, key[2], be32(key + 8));
            if (taken.count(id)) {
                ++ld.droppedRecords;   // a copy of a record already taken (free node)
                continue;
            }
            // Claim the eight extents; a failure drops the record and frees
            // what it had claimed.
            std::vector<std::pair<uint64_t, uint64_t>> done;
            int claim = 0;
            for (int i = 0; i < 8 && claim == 0; ++i) {
                const uint64_t s = be32(node.data() + d + 8 * i), c = be32(node.data() + d + 8 * i + 4);
                claim = setBits(bm, s, c);
                if (claim == 0 && c != 0)
                    done.emplace_back(s, c);
            }
            if (claim != 0) {
                if (claim == kBlockClaimedTwice)
                    bm.badFile_FileID = fileID;
                for (const auto& [s, c] : done)
                    for (uint64_t b = s; b < s + c; ++b)
                        setClaim(bm.bits, b, false);
                ++ld.droppedRecords;
                continue;
            }
            uint8_t item[kExtentItemSize] = {};
            std::memcpy(item, key, 12);
            std::memcpy(item + 12, node.data() + d, 64);
            if (const int a = ld.extentStore.addExtentRecord(item))
                return a;
            taken.insert(id);
        }
        if (userStopped(st))
            return kUserStopped;
    }
    return 0;
}

} // namespace zk::engine
