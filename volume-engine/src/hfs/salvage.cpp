// HFS salvage loaders: every node of the catalog or extents file read by
// number, records kept by the salvage rules; in-use nodes first, and a free
// node's record only where nothing else supplies it.
#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <tuple>
#include <unordered_set>

#include "../load_common.h"
#include "zk/engine/diag.h"
#include "zk/engine/tree_search.h"

namespace zk::engine {

using namespace load;

namespace {

// Node numbers in salvage order and whether each is in use.
void smlOrder(EngineState& st, bool catalog, uint32_t limit, std::vector<uint32_t>& nodes,
              std::vector<uint8_t>& inUse)
{
    // Without a readable node map, every node counts as in use. Pass 0 gathers in-use nodes and
    // pass 1 gathers free ones, so free nodes are always visited last; node 0, the header, is
    // never listed.
    std::vector<uint8_t> map;
    const bool haveMap = loadNodeMap(st, catalog, false, map) == 0;
    inUse.assign(limit, 0);
    nodes.clear();
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t n = 1; n < limit; ++n) {
            // Bits run from the high bit, so node 10 is byte 1 with mask 0x20. A node past the end
            // of the map counts as free.
            const bool marked = !haveMap || (n / 8 < map.size() && (map[n / 8] & (0x80 >> (n % 8))));
            if (marked == (pass == 0)) {
                nodes.push_back(n);
                inUse[n] = marked;
            }
        }
}

using load::reportUnreadable;

uint16_t pascalSum(const uint8_t* name)
{
    // The name is cut to 31 characters in a zero-filled 32-byte buffer, so the checksum is taken
    // over a fixed-size Pascal string.
    uint8_t buffer[32] = {};
    buffer[0] = std::min<uint8_t>(name[0], 31);
    std::memcpy(buffer + 1, name + 1, buffer[0]);
    return getStrCRC(buffer);
}

} // namespace

// Salvages catalog leaf records into ld.catalogStore, node by node in smlOrder, checking each with
// judge and, when a folder table is present, with keep. Fork blocks are tracked in ld.claims so
// two records cannot own the same block. A record that fails either check has its claims undone
// and is counted in droppedRecords.
int loadSmlCatalogBadLeafRecords(EngineState& st, CatalogLoad& ld)
{
    ld.maxCNID = 0;
    ld.unreadableNodes.clear();
    ld.droppedRecords = 0;
    try {
        ld.claims.assign(smlBitmapBytes(st), 0);
    } catch (const std::bad_alloc&) {
        return -108;
    }
    const HFSMasterDirectoryBlock& mdb = st.volMDB;
    const uint64_t bits = uint64_t(ld.claims.size()) * 8;
    // The extents and catalog files claim their own blocks first, so any fork that overlaps them
    // is rejected later. An extent that runs past the bitmap is left unclaimed as a whole, and a
    // zero count ends that file's table.
    for (const ExtentTable* t : {&st.extents.working, &st.catalog.working})
        for (size_t row = 0; row < t->size(); ++row) {
            bool end = false;
            for (int i = 0; i < 3 && !end; ++i) {
                const HFSExtentDescriptor& e = (*t)[row].small[i];
                if (e.blockCount == 0) {
                    end = true;
                    break;
                }
                if (uint64_t(e.startBlock) + e.blockCount <= bits)
                    for (uint64_t b = e.startBlock; b < uint64_t(e.startBlock) + e.blockCount; ++b)
                        setClaim(ld.claims, b, true);
            }
            if (end)
                break;
        }
    std::vector<uint8_t> node;
    // The header node has to be readable, or the load stops with its code.
    if (const int r = readSmlCatalogNodeRec(st, 0, false, node))
        return r;
    const uint32_t limit = fileNodes(mdb.drCTFlSize, 512);
    std::vector<uint32_t> order;
    std::vector<uint8_t> inUse;
    smlOrder(st, true, limit, order, inUse);
    const bool tables = ld.folders.present();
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
    // Nodes beyond the file are passed over silently; any other read error is reported and the
    // node is skipped.
    for (const uint32_t n : order) {
        const int r = readSmlCatalogNodeRec(st, n, false, node);
        if (r == kBeyondFile)
            continue;
        if (r != 0) {
            reportUnreadable(st, ld, "catalog", n, r);
            continue;
        }
        const NodeHead h = head(node);
        if (!isLeaf(h))
            continue;
        const bool freeNode = !inUse[n];
        for (size_t j = 0; slotExists(node, j + 1); ++j) {
            // Records end at the header's count when it is nonzero, or where the next offset slot
            // is zero.
            if ((h.numRecords != 0 && j >= h.numRecords) || slot(node, j + 1) == 0)
                break;
            const size_t off = slot(node, j);
            const size_t end = slotPosition(node, j);
            // A record that starts inside the 14-byte node descriptor, is shorter than a 7-byte
            // key, has a zero key length or leaves no room for data ends this node's records.
            if (off < 14 || off + 7 > end || node[off] == 0 || dataStart(node, off, false) >= end)
                break;
            // The record is copied so judge and keep can rewrite its key and data before it is
            // stored.
            CatalogRecordBuffer b;
            b.fromSmlNode(node.data(), off, end);
            uint8_t* k = b.key;
            uint8_t* d = b.data;
            const uint8_t type = d[0];
            std::vector<std::pair<uint64_t, uint64_t>> claimedRuns;
            uint32_t takenFile = 0;
            // A name of 1 to 31 bytes is accepted with a key length of name + 6, or name + 7 when
            // padded. The key length is then set to name + 6 and the name's tail is zeroed; name
            // length 5 with key length 12 becomes key length 11, followed by 26 zero bytes.
            auto keyRule = [&]() {
                const uint32_t kl = k[0], nl = k[6];
                if (kl < 7 || nl == 0 || nl > 31 || (kl != nl + 6 && kl != nl + 7))
                    return false;
                k[0] = uint8_t(nl + 6);
                std::memset(k + 7 + nl, 0, 31 - nl);
                return true;
            };
            auto judge = [&]() -> bool {
                if (type == 2) {
                    const uint32_t id = be32(d + 20);
                    // From a free node, a file is taken only if its ID was not kept yet and some
                    // kept record's key already names that ID as parent or owner, such as its
                    // thread.
                    if (id == 0 || (freeNode && (kept.count(id) || !named.count(id))))
                        return false;
                    // The data fork's extents sit at offset 74 with its physical size at 30; the
                    // resource fork's extents sit at 86 with its size at 40. Fork types 0x00 and
                    // 0xFF select each fork in the extents tree.
                    for (const auto& [ext, phys, forkType] :
                         {std::tuple<size_t, size_t, uint8_t>{74, 30, 0x00}, {86, 40, 0xFF}}) {
                        const int32_t physical = int32_t(be32(d + phys));
                        if (physical <= 0)
                            continue;
                        uint64_t sum = 0;
                        for (int i = 0; i < 3; ++i) {
                            const uint64_t s = be16(d + ext + 4 * i), c = be16(d + ext + 4 * i + 2);
                            if (c == 0)
                                break;
                            sum += c;
                            // A run past the bitmap counts toward the sum but is not claimed. A
                            // run that overlaps any claimed block rejects the record, and the runs
                            // claimed so far are listed in claimedRuns so they can be undone.
                            if (s + c > bits)
                                continue;
                            for (uint64_t blk = s; blk < s + c; ++blk)
                                if (claimed(ld.claims, blk))
                                    return false;
                            for (uint64_t blk = s; blk < s + c; ++blk)
                                setClaim(ld.claims, blk, true);
                            claimedRuns.emplace_back(s, c);
                        }
                        // Blocks that the physical size needs beyond the inline extents must be
                        // found by searchSmlExtents: 40960 bytes at 4096 bytes per block need 10
                        // blocks, so with 6 inline it searches for 4.
                        const uint64_t needed = mdb.drAlBlkSiz ? uint64_t(physical) / mdb.drAlBlkSiz : 0;
                        if (sum < needed) {
                            uint32_t missing = uint32_t(needed - sum);
                            if (searchSmlExtents(st, forkType, id, 0, nullptr, missing, true) != 0)
                                return false;
                        }
                    }
                    // File IDs below 16 are rejected, and a parent below 16 is allowed only if it
                    // is 2.
                    if (!keyRule() || id < 16)
                        return false;
                    const uint32_t parent = be32(k + 2);
                    if (parent < 16 && parent != 2)
                        return false;
                    // An ID that has a folder slot belongs to a folder, so the file record is
                    // refused.
                    if (slotOf(id))
                        return false;
                    // The file's thread slot is marked taken so a second record with the same ID
                    // is refused. An ID not yet in the table gets a new slot with the name's
                    // checksum, and the table is processed again. takenFile lets a later rejection
                    // release the mark.
                    if (ld.fileThreads.present()) {
                        FileThreadSlot* f = fileSlot(id);
                        if (f && f->recordTaken)
                            return false;
                        if (f) {
                            f->recordTaken = 1;
                        } else {
                            if (!ld.fileThreads.addFileThreadRec(id, pascalSum(k + 6), false, true))
                                return false;
                            ld.fileThreads.processFileThreadRecords();
                        }
                        takenFile = id;
                    }
                    // A logical size above the physical size, compared as signed values, is
                    // lowered to the physical size for the data fork (26, 30) and the resource
                    // fork (36, 40).
                    for (const auto& [logical, phys] : {std::pair<size_t, size_t>{26, 30}, {36, 40}})
                        if (int32_t(be32(d + logical)) > int32_t(be32(d + phys)))
                            put32(d + logical, be32(d + phys));
                    ld.maxCNID = std::max(ld.maxCNID, id);
                    return true;
                }
                if (type == 1) {
                    const uint32_t id = be32(d + 6);
                    if (freeNode && (kept.count(id) || !named.count(id)))
                        return false;
                    // A root folder (ID 2) keyed under itself is re-parented to 1.
                    if (id == 2 && be32(k + 2) == 2)
                        put32(k + 2, 1);
                    // A folder whose data words at offsets 10 and 14 are both zero is refused.
                    if (!keyRule() || (be32(d + 10) == 0 && be32(d + 14) == 0))
                        return false;
                    const uint32_t parent = be32(k + 2);
                    // Folder IDs below 16 other than 2 are refused. So are parents below 16 other
                    // than 1 and 2, and any ID that has a file thread slot.
                    if ((id < 16 && id != 2) || (parent < 16 && parent != 1 && parent != 2) || fileSlot(id))
                        return false;
                    ld.maxCNID = std::max(ld.maxCNID, id);
                    return true;
                }
                if (type == 3 || type == 4) {
                    const uint32_t owner = be32(k + 2);
                    // A root folder thread that names 2 as its parent is rewritten to name 1,
                    // matching the folder record rule above.
                    if (type == 3 && owner == 2 && be32(d + 10) == 2)
                        put32(d + 10, 1);
                    // The thread's name length at data byte 14 must be 1 to 31, and its key's name
                    // must be empty.
                    if (d[14] == 0 || d[14] > 31 || k[6] != 0)
                        return false;
                    // From a free node, a thread is taken only for an owner that is already kept.
                    if (freeNode && !kept.count(owner))
                        return false;
                    if (type == 3)
                        return (owner >= 16 || owner == 2) && !fileSlot(owner);
                    if (ld.fileThreads.present()) {
                        FileThreadSlot* f = fileSlot(owner);
                        // With a file thread table, a file thread needs a slot for its owner that
                        // is not yet taken and whose checksum matches the thread's name.
                        if (!f || f->threadTaken || f->nameChecksum != pascalSum(d + 14))
                            return false;
                        f->threadTaken = 1;
                    }
                    return true;
                }
                return false;
            };
            auto keep = [&]() -> bool {
                // Without a folder table, every record that judge accepts is kept.
                if (!tables)
                    return true;
                if (type == 1) {
                    FolderCountSlot* s = slotOf(be32(d + 6));
                    // Each folder's slot is taken once, and only if its record was seen while
                    // counting.
                    if (!s || !s->recordSeen || s->recordTaken)
                        return false;
                    s->recordTaken = 1;
                } else if (type == 3) {
                    FolderCountSlot* s = slotOf(be32(k + 2));
                    // A folder thread needs slots for its owner and for the parent it names, a
                    // matching name checksum, a seen thread and no earlier taker.
                    if (!slotOf(be32(d + 10)) || !s || s->nameChecksum != pascalSum(d + 14) || !s->threadSeen ||
                        s->threadTaken)
                        return false;
                    s->threadTaken = 1;
                }
                if (type == 1 || type == 2) {
                    // Files and folders add to their parent's valence. A record whose parent has
                    // no slot is moved under the root (2), and without a root slot it is refused.
                    if (FolderCountSlot* p = slotOf(be32(k + 2))) {
                        ++p->valence;
                    } else if (FolderCountSlot* root = slotOf(2)) {
                        put32(k + 2, 2);
                        ++root->valence;
                    } else {
                        return false;
                    }
                }
                return true;
            };
            // A refused record gives back its block claims and its file thread mark.
            if (!judge() || !keep()) {
                for (const auto& [s, c] : claimedRuns)
                    for (uint64_t blk = s; blk < s + c; ++blk)
                        setClaim(ld.claims, blk, false);
                if (takenFile != 0)
                    if (FileThreadSlot* f = fileSlot(takenFile))
                        f->recordTaken = 0;
                ++ld.droppedRecords;
                continue;
            }
            if (const int a = ld.catalogStore.addCatalogRecord(b))
                return a;
            if (type == 1 || type == 2) {
                // kept holds the IDs of kept files and folders, and named holds the parent or
                // owner IDs of every kept key; together they gate records from free nodes.
                kept.insert(be32(d + (type == 1 ? 6 : 20)));
                named.insert(be32(k + 2));
            } else {
                named.insert(be32(k + 2));
            }
        }
        // A stop request is checked after each node.
        if (userStopped(st))
            return kUserStopped;
    }
    return 0;
}

// Salvages extents leaf records into ld.extentStore in smlOrder, claiming their blocks in a fresh
// ld.rebuildBitmap. The first record seen for each file ID, fork type and start block wins, and
// in-use nodes are visited first.
int loadSmlExtentBadLeafRecords(EngineState& st, CatalogLoad& ld)
{
    ld.unreadableNodes.clear();
    ld.droppedRecords = 0;
    try {
        ld.rebuildBitmap = VolumeBitmap{};
        ld.rebuildBitmap.bits.assign(smlBitmapBytes(st), 0);
    } catch (const std::bad_alloc&) {
        return -108;
    }
    std::vector<uint8_t> node;
    if (const int r = readSmlExtentNodeRecord(st, 0, false, node))
        return r;
    const uint32_t limit = fileNodes(st.volMDB.drXTFlSize, 512);
    std::vector<uint32_t> order;
    std::vector<uint8_t> inUse;
    smlOrder(st, false, limit, order, inUse);
    std::set<std::tuple<uint32_t, uint8_t, uint16_t>> taken;
    VolumeBitmap& bm = ld.rebuildBitmap;
    for (const uint32_t n : order) {
        const int r = readSmlExtentNodeRecord(st, n, false, node);
        if (r == kBeyondFile)
            continue;
        if (r != 0) {
            reportUnreadable(st, ld, "extents", n, r);
            continue;
        }
        const NodeHead h = head(node);
        if (!isLeaf(h))
            continue;
        for (size_t j = 0; slotExists(node, j + 1); ++j) {
            if ((h.numRecords != 0 && j >= h.numRecords) || slot(node, j + 1) == 0)
                break;
            const size_t off = slot(node, j);
            const size_t end = slotPosition(node, j);
            if (off < 14 || off + 8 > end)
                break;
            const uint8_t* key = node.data() + off;
            // A key length of 0 or 0xFF, or a fork type other than 0x00 or 0xFF, ends this node's
            // records.
            if (key[0] == 0 || key[0] == 0xFF || (key[1] != 0 && key[1] != 0xFF))
                break;
            const size_t d = dataStart(node, off, false);
            if (d + 12 > end)
                break;
            const uint32_t fileID = be32(key + 2);
            // Records of the catalog file (4) and of IDs above 15 are kept only when the ID is in
            // the file-ID list; IDs 1 to 15 other than 4 skip this check.
            if ((fileID > 15 || fileID == 4) && searchSmlCatalogIndx(ld.fileIDList(), fileID) == -1) {
                ++ld.droppedRecords;
                continue;
            }
            const auto id = std::make_tuple(fileID, key[1], be16(key + 6));
            if (taken.count(id)) {
                ++ld.droppedRecords;
                continue;
            }
            std::vector<std::pair<uint64_t, uint64_t>> done;
            int claim = 0;
            // Each of the three descriptors is claimed with setBits. On the first failure, the
            // runs already set for this record are cleared again and the record is dropped.
            for (int i = 0; i < 3 && claim == 0; ++i) {
                const uint64_t s = be16(node.data() + d + 4 * i), c = be16(node.data() + d + 4 * i + 2);
                claim = setBits(bm, s, c);
                if (claim == 0 && c != 0)
                    done.emplace_back(s, c);
            }
            if (claim != 0) {
                for (const auto& [s, c] : done)
                    for (uint64_t b = s; b < s + c; ++b)
                        setClaim(bm.bits, b, false);
                ++ld.droppedRecords;
                continue;
            }
            // The item holds the 8-byte key at offset 0 and the 12-byte extent record at offset
            // 12; the rest stays zero.
            uint8_t item[kExtentItemSize] = {};
            std::memcpy(item, key, 8);
            std::memcpy(item + 12, node.data() + d, 12);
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
