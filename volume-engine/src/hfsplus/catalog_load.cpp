// HFS Plus catalog loading: the file-ID list, the folder-count and
// file-thread tables with their checks, the claim bitmap, and the record
// stores' sizes; shared helpers of every loader and check.
#include <algorithm>
#include <cstring>
#include <new>

#include "../load_common.h"
#include "zk/engine/block_io.h"
#include "zk/engine/byte_order.h"

namespace zk::engine {

using namespace load;

namespace load {

// Returns a file's node count: its logical size divided by the node size, capped at UINT32_MAX, so
// a 1 MiB file with 4096-byte nodes has 256. Node sizes below 512 give 0, so loops bounded by the
// result do nothing.
uint32_t fileNodes(uint64_t logicalSize, uint32_t nodeSize)
{
    if (nodeSize < 512)
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(logicalSize / nodeSize, UINT32_MAX));
}

// Marks count blocks from start in ld.claims. A run past the volume's blocks or past the bitmap
// fails with kBlockClaimedTwice, as does any block already claimed when check is set; both
// failures record owner in badFile_FileID. Blocks set before a conflict stay set.
int claimExtent(CatalogLoad& ld, uint64_t blocks, uint64_t start, uint64_t count, uint32_t owner,
                bool check)
{
    if (count == 0)
        return 0;
    if (start + count > blocks || start + count > uint64_t(ld.claims.size()) * 8) {
        ld.badFile_FileID = owner;
        return kBlockClaimedTwice;
    }
    for (uint64_t b = start; b < start + count; ++b) {
        if (check && claimed(ld.claims, b)) {
            ld.badFile_FileID = owner;
            return kBlockClaimedTwice;
        }
        setClaim(ld.claims, b, true);
    }
    return 0;
}

HFSUniStr255 keyName(const uint8_t* key, size_t available)
{
    HFSUniStr255 n;
    if (available < 8)
        return n;
    // The name length at key byte 6 is capped at 255 and at the number of UTF-16 units that fit
    // after byte 8; with 20 bytes available that is at most 6.
    const size_t length = std::min<size_t>({be16(key + 6), 255, (available - 8) / 2});
    n.length = static_cast<uint16_t>(length);
    for (size_t i = 0; i < length; ++i)
        n.unicode[i] = static_cast<char16_t>(be16(key + 8 + 2 * i));
    return n;
}

HFSUniStr255 threadName(const uint8_t* data, size_t available)
{
    // Record type, reserved, parent ID, then the name as in a key's name field.
    if (available < 10)
        return {};
    // Starting two bytes in places the thread's name length and characters at keyName's offsets 6
    // and 8. Fewer than 10 bytes give an empty name.
    return keyName(data + 2, available - 2);
}

} // namespace load

// Without a configured exchange this never stops. Otherwise each call makes one synchronous
// exchange, and a zero keepRunning asks the caller's loop to end.
bool userStopped(EngineState& st)
{
    if (!st.exchange.configured())
        return false;
    st.exchange.DoSendReceiveSync(st.actionRecord);
    return st.actionRecord.keepRunning == 0;
}

// Returns the HFS Plus bitmap size: at least one bit per block, at most the needed bytes plus one
// allocation block, rounded up to whole blocks.
size_t lrgBitmapBytes(const EngineState& st)
{
    const HFSPlusVolumeHeader& vh = st.volHeader;
    uint64_t bytes = vh.allocationFile.logicalSize;
    const uint64_t needed = (uint64_t(vh.totalBlocks) + 7) / 8;
    if (bytes < needed)
        bytes = needed;
    // A damaged logical size cannot make the bitmap larger than the blocks
    // need, rounded to whole allocation blocks.
    const uint64_t block = vh.blockSize >= 512 ? vh.blockSize : 512;
    bytes = std::min<uint64_t>(bytes, needed + block);
    // For example, 100000 blocks of 4096 bytes need 12500 bytes. A zero logical size gives 16384,
    // and a damaged size of 1 GiB is capped at 16596 and rounded up to 20480.
    bytes = (bytes + block - 1) / block * block;
    return static_cast<size_t>(bytes);
}

// Sizes the record stores from the configured sector counts. When those are zero it falls back to
// the volume header for HFS Plus or to the header nodes for plain HFS; any signature other than
// plain HFS counts as large.
void CatalogLoad::configureStores(const EngineState& st, const std::string& workDir)
{
    const bool large = st.gVolumeStructure != static_cast<int16_t>(kHFSSigWord);
    uint64_t catalogBytes = st.configRec.catalogSectors * 512;
    uint64_t extentsBytes = st.configRec.extentsSectors * 512;
    if (catalogBytes == 0)
        catalogBytes = large ? st.volHeader.catalogFile.logicalSize
                             : uint64_t(st.catalog.header.totalNodes) * st.catalog.nodeSize;
    if (extentsBytes == 0)
        extentsBytes = large ? st.volHeader.extentsFile.logicalSize
                             : uint64_t(st.extents.header.totalNodes) * st.extents.nodeSize;
    // Room for the records of every node of the tree, with their keys spread
    // out to item size; bounded by the record store's 32-bit offsets.
    catalogStore.configure(std::min<uint64_t>(catalogBytes * 2 + 1024 * 1024, UINT32_MAX),
                           st.catalog.header.leafRecords, workDir, st.sink(), !large);
    // Allows one extent item per 12 bytes of the extents file plus 64 spare, so a 1 MiB file gives
    // 87381 + 64 = 87445 items.
    const uint64_t extentItems = extentsBytes / 12 + 64;
    extentStore.configure(extentItems * kExtentItemSize);
}

// Builds the tree's node-use bitmap, one bit per node. It reads the header node's map record
// (record 2), then record 0 of each map node down the forward-link chain, until ceil(totalNodes /
// 8) bytes are held; 1000 nodes need 125. A chain node that is out of range, seen twice or not a
// map node gives -700. The result is padded with zero bits or cut to exactly that size.
int loadNodeMap(EngineState& st, bool catalog, bool hfsPlus, std::vector<uint8_t>& map)
{
    TreeFile& file = catalog ? st.catalog : st.extents;
    const int type = catalog ? kStructCatalog : kStructExtents;
    map.clear();
    const uint32_t totalNodes = file.header.totalNodes;
    const size_t bytes = (size_t(totalNodes) + 7) / 8;
    std::vector<uint8_t> node;
    (void)hfsPlus;   // both formats keep the map in the same records
    auto read = [&](uint32_t n) { return detail::readNode(st, file, type, n, false, node); };
    if (const int r = read(0))
        return r;
    // The map record is the header node's third record.
    auto appendMapRecord = [&](size_t record) {
        const NodeHead h = head(node);
        if (h.numRecords <= record || !slotExists(node, record + 1))
            return;
        const size_t from = slot(node, record);
        size_t to = slot(node, record + 1);
        // The record's end is clipped to the offset table's position for numRecords, and the copy
        // is limited to the bytes still missing.
        to = std::min(to, slotPosition(node, h.numRecords));
        if (from < 14 || to <= from)
            return;
        const size_t take = std::min(to - from, bytes - std::min(bytes, map.size()));
        map.insert(map.end(), node.begin() + long(from), node.begin() + long(from + take));
    };
    appendMapRecord(2);
    std::vector<uint8_t> seen(bytes + 1, 0);
    uint32_t next = head(node).fLink;
    while (next != 0 && map.size() < bytes) {
        if (next >= totalNodes || (seen[next / 8] & (0x80 >> (next % 8))))
            return -700;
        seen[next / 8] |= uint8_t(0x80 >> (next % 8));
        if (const int r = read(next))
            return r;
        if (head(node).kind != kBTMapNode)
            return -700;
        appendMapRecord(0);
        next = head(node).fLink;
    }
    map.resize(bytes, 0);
    return 0;
}

// Lists the file IDs whose forks hold more blocks than their inline extents describe, meaning
// their remaining extents are in overflow records. Nothing is listed when the extents tree has no
// first leaf. The list counts as present only when the walk stopped neither early nor by request
// and saw exactly the header's leaf record count; otherwise it is emptied.
void loadLrgCatalogFileIDs(EngineState& st, CatalogLoad& ld)
{
    ld.fileIDs.clear();
    ld.fileIDsPresent = false;
    if (st.extents.header.firstLeafNode == 0)
        return;
    const uint32_t leafRecords = st.catalog.header.leafRecords;
    const HFSPlusForkData& cat = st.volHeader.catalogFile;
    // A raw fork holds its total blocks at byte 12 and eight start/count pairs from byte 16. A
    // total of 20 with counts summing to 12 overflows, and a total of 0 never does.
    auto overflows = [](const uint8_t* fork) {
        const uint32_t total = be32(fork + 12);
        if (total == 0)
            return false;
        uint64_t sum = 0;
        for (int i = 0; i < 8; ++i) {
            const uint32_t c = be32(fork + 16 + 8 * i + 4);
            if (c == 0)
                break;
            sum += c;
        }
        return sum < total;
    };
    {
        uint64_t sum = 0;
        for (const auto& e : cat.extents) {
            if (e.blockCount == 0)
                break;
            sum += e.blockCount;
        }
        // The catalog file (4) is listed when its own eight extents fall short of its total
        // blocks.
        if (cat.totalBlocks != 0 && sum < cat.totalBlocks)
            ld.fileIDs.push_back(4);
    }
    uint64_t seen = 0;
    std::vector<uint8_t> node;
    const uint32_t limit = fileNodes(cat.logicalSize, st.catalog.nodeSize);
    std::vector<uint8_t> visited((size_t(limit) + 8) / 8, 0);
    uint32_t current = st.catalog.header.firstLeafNode;
    bool stopped = false;
    // The leaf chain is followed under a node limit and a visited bitmap, so a loop or an
    // out-of-range link ends it.
    for (uint32_t walked = 0; current != 0 && walked < limit && seen < leafRecords; ++walked) {
        if (current >= limit || (visited[current / 8] & (0x80 >> (current % 8))))
            break;
        visited[current / 8] |= uint8_t(0x80 >> (current % 8));
        if (readLrgCatalogNodeRec(st, current, true, node) != 0)
            break;
        const NodeHead h = head(node);
        if (!isLeaf(h))
            break;
        for (size_t j = 0; j < h.numRecords && slotExists(node, j); ++j) {
            const size_t off = slot(node, j);
            const size_t end = slotPosition(node, j);
            if (off < 14 || off >= end)
                break;
            const size_t d = dataStart(node, off, true);
            // A file record (type 2) of at least 248 bytes has its ID at offset 8, its data fork
            // at 88 and its resource fork at 168. An ID is listed once for each fork that
            // overflows.
            if (d + 248 <= end && be16(node.data() + d) == 2) {
                const uint32_t id = be32(node.data() + d + 8);
                if (overflows(node.data() + d + 88))
                    ld.fileIDs.push_back(id);
                if (overflows(node.data() + d + 168))
                    ld.fileIDs.push_back(id);
            }
            ++seen;
        }
        if (userStopped(st)) {
            stopped = true;
            break;
        }
        // A node that links to itself ends the chain.
        current = h.fLink == current ? 0 : h.fLink;
    }
    if (!stopped && seen == leafRecords) {
        ld.fileIDs.shrink_to_fit();
        ld.fileIDsPresent = true;
    } else {
        ld.fileIDs.clear();
    }
}

namespace {

// Visits the records of the catalog's leaves, by the chain or node by node.
// visit(node, j, keyPtr, keyAvail, dataPtr, dataAvail) answers 0 or a code.
template <typename Visit>
int visitCountingLeaves(EngineState& st, bool scavenge, Visit visit)
{
    // In chain mode, a missing first leaf or a non-leaf node in the chain gives kNoLeafChain, and
    // a read error is returned. A chain that ends before any node is read gives kValenceCorrected,
    // and visiting one leaf turns the result to 0. In scavenge mode the header must be readable,
    // and then every later node is read until one lies beyond the file.
    const uint32_t limit = fileNodes(st.volHeader.catalogFile.logicalSize, st.catalog.nodeSize);
    std::vector<uint8_t> node;
    auto records = [&]() {
        const NodeHead h = head(node);
        for (size_t j = 0; j < h.numRecords && slotExists(node, j); ++j) {
            const size_t off = slot(node, j);
            const size_t end = slotPosition(node, j);
            if (off < 14 || off >= end)
                break;
            const size_t d = dataStart(node, off, true);
            if (d + 2 > end)
                break;
            // The visitor gets the key with its length up to the data start, and the data with its
            // remaining length. A nonzero answer ends the walk with that code.
            if (const int r = visit(node.data() + off, d - off, node.data() + d, end - d))
                return r;
        }
        return 0;
    };
    if (!scavenge) {
        uint32_t current = st.catalog.header.firstLeafNode;
        if (current == 0)
            return kNoLeafChain;
        std::vector<uint8_t> visited((size_t(limit) + 8) / 8, 0);
        int status = kValenceCorrected;
        for (uint32_t walked = 0; current != 0 && walked < limit; ++walked) {
            if (current >= limit || (visited[current / 8] & (0x80 >> (current % 8))))
                break;
            visited[current / 8] |= uint8_t(0x80 >> (current % 8));
            if (const int r = readLrgCatalogNodeRec(st, current, true, node))
                return r;
            const NodeHead h = head(node);
            if (!isLeaf(h))
                return kNoLeafChain;
            status = 0;
            if (const int r = records())
                return r;
            if (userStopped(st))
                return kUserStopped;
            current = h.fLink == current ? 0 : h.fLink;
        }
        return status;
    }
    if (const int r = readLrgCatalogNodeRec(st, 0, false, node))
        return r;
    for (uint32_t n = 1; n < limit; ++n) {
        const int r = readLrgCatalogNodeRec(st, n, false, node);
        if (r == kBeyondFile)
            break;
        if (r != 0)
            continue;   // an unreadable node is passed over; the next may hold records
        if (!isLeaf(head(node)))
            continue;
        if (const int v = records())
            return v;
        if (userStopped(st))
            return kUserStopped;
    }
    return 0;
}

// Claims a raw fork's extents, up to eight, read from the same offsets the overflow check uses. A
// total of zero blocks claims nothing.
int claimForkInline(CatalogLoad& ld, uint64_t blocks, const uint8_t* fork, uint32_t owner, bool check)
{
    if (be32(fork + 12) == 0)
        return 0;
    for (int i = 0; i < 8; ++i) {
        const uint32_t s = be32(fork + 16 + 8 * i), c = be32(fork + 16 + 8 * i + 4);
        if (c == 0)
            break;
        if (const int r = claimExtent(ld, blocks, s, c, owner, check))
            return r;
    }
    return 0;
}

int claimInlineHost(CatalogLoad& ld, uint64_t blocks, const HFSPlusForkData& f, uint32_t owner,
                    bool check)
{
    if (f.totalBlocks == 0)
        return 0;
    for (const auto& e : f.extents) {
        if (e.blockCount == 0)
            break;
        if (const int r = claimExtent(ld, blocks, e.startBlock, e.blockCount, owner, check))
            return r;
    }
    return 0;
}

// A zero block count ends the whole table, not just the current row.
int claimTable(CatalogLoad& ld, uint64_t blocks, const ExtentTable& t, uint32_t owner, bool check)
{
    for (size_t row = 0; row < t.size(); ++row) {
        for (const auto& e : t[row].large) {
            if (e.blockCount == 0)
                return 0;
            if (const int r = claimExtent(ld, blocks, e.startBlock, e.blockCount, owner, check))
                return r;
        }
    }
    return 0;
}

// Makes two passes over the catalog leaves to build and fill the folder-count and file-thread
// tables, claiming fork blocks along the way, then checks the tables. Outside scavenge mode, the
// special files are claimed first under IDs 6, 3, 4, 8 and 7. Without a folder table, only those
// claims are made.
int folderCounts(EngineState& st, CatalogLoad& ld, bool check, bool scavenge)
{
    try {
        ld.claims.assign(lrgBitmapBytes(st), 0);
    } catch (const std::bad_alloc&) {
        return -108;
    }
    const HFSPlusVolumeHeader& vh = st.volHeader;
    const uint64_t blocks = vh.totalBlocks;
    if (!scavenge) {
        int r = claimInlineHost(ld, blocks, vh.allocationFile, 6, check);
        if (r == 0 && vh.extentsFile.totalBlocks != 0)
            r = claimTable(ld, blocks, st.extents.working, 3, check);
        if (r == 0 && vh.catalogFile.totalBlocks != 0)
            r = claimTable(ld, blocks, st.catalog.working, 4, check);
        if (r == 0)
            r = claimInlineHost(ld, blocks, vh.attributesFile, 8, check);
        if (r == 0)
            r = claimInlineHost(ld, blocks, vh.startupFile, 7, check);
        if (r != 0)
            return r;
    }
    if (!ld.folders.present())
        return 0;

    ld.maxCNID = 0;
    ld.fileRecords = ld.folderRecords = ld.folderThreads = ld.fileThreadRecords = 0;
    // The most records the catalog file can hold bounds both tables, whatever
    // the damaged header counts say.
    const uint64_t maxRecords =
        uint64_t(fileNodes(vh.catalogFile.logicalSize, st.catalog.nodeSize)) * (st.catalog.nodeSize / 20);
    ld.folders.dispose();
    // The bound is one record per 20 bytes of node: 1000 nodes of 4096 bytes cap both tables at
    // 204 × 1000 = 204000.
    if (ld.folders.create(std::min<uint64_t>(vh.folderCount, maxRecords)) != 0)
        return -108;
    ld.fileThreads.dispose();
    ld.fileThreads.setLimits(std::min<uint64_t>(vh.fileCount, maxRecords), maxRecords);
    // This slot is for ID 1, the root's parent, marked as seen for both record and thread. The
    // checks at the end start from index 1.
    FolderCountSlot root{};
    root.folderID = 1;
    root.recordSeen = root.threadSeen = 1;
    if (ld.folders.append(root) != 0)
        return -108;

    // An error from either pass drops the folder table before returning.
    auto fail = [&](int code) {
        ld.folders.dispose();
        return code;
    };
    auto slotOf = [&](uint32_t id) -> FolderCountSlot* {
        const long i = ld.folders.locateFolderCountRecord(id);
        return i < 0 ? nullptr : &ld.folders[size_t(i)];
    };

    // First pass: a slot for every folder, parent and thread's folder.
    int r = visitCountingLeaves(st, scavenge, [&](const uint8_t* key, size_t keyAvail,
                                                  const uint8_t* data, size_t dataAvail) {
        if (keyAvail < 6)
            return 0;
        const int16_t type = static_cast<int16_t>(be16(data));
        const uint32_t parent = be32(key + 2);
        FolderCountSlot s{};
        // Duplicate slots are appended as they are met; processFolderCountRecords runs before any
        // lookup.
        if (type == 1 || type == 2) {
            s.folderID = parent;
            if (ld.folders.append(s) != 0)
                return -108;
        }
        if (type == 1 && dataAvail >= 12) {
            s.folderID = be32(data + 8);
            s.recordSeen = 1;
            s.nameChecksum = getUniStrCRC(keyName(key, keyAvail), st.sink());
            if (ld.folders.append(s) != 0)
                return -108;
        } else if (type == 3 && dataAvail >= 10) {
            s.folderID = parent;
            s.threadSeen = 1;
            s.nameChecksum = getUniStrCRC(threadName(data, dataAvail), st.sink());
            if (ld.folders.append(s) != 0)
                return -108;
            // The parent that the thread names, at data byte 4, gets a slot too.
            FolderCountSlot p{};
            p.folderID = be32(data + 4);
            if (ld.folders.append(p) != 0)
                return -108;
        }
        return 0;
    });
    if (r != 0)
        return fail(r);
    // With an exchange configured, a yield is forced between the passes.
    if (st.exchange.configured()) {
        st.exchange.next_yield = 0;
        st.exchange.DoSendReceiveSync(st.actionRecord);
    }
    ld.folders.processFolderCountRecords();

    // Second pass: counts, file threads, claims.
    r = visitCountingLeaves(st, scavenge, [&](const uint8_t* key, size_t keyAvail,
                                              const uint8_t* data, size_t dataAvail) {
        if (keyAvail < 6)
            return 0;
        const int16_t type = static_cast<int16_t>(be16(data));
        const uint32_t parent = be32(key + 2);
        // Folder records need 88 bytes and file records need 248 before they are counted under
        // their parent. Valence is tallied only when check is set, and each file adds a
        // file-thread entry under its ID with its name's checksum.
        if ((type == 1 && dataAvail >= 88) || (type == 2 && dataAvail >= 248)) {
            if (FolderCountSlot* p = slotOf(parent)) {
                if (check)
                    ++p->valence;
                if (type == 1) {
                    ++p->folderCount;
                } else {
                    ++p->fileCount;
                    ++ld.fileRecords;
                    const uint16_t crc = getUniStrCRC(keyName(key, keyAvail), st.sink());
                    if (!ld.fileThreads.addFileThreadRec(be32(data + 8), crc, false, false))
                        return kFileThreadTableFull;
                }
                // Here maxCNID follows only the parent IDs of counted records.
                ld.maxCNID = std::max(ld.maxCNID, parent);
            }
        }
        if (type == 2 && dataAvail >= 248) {
            const uint32_t id = be32(data + 8);
            if (const int c = claimForkInline(ld, blocks, data + 88, id, check))
                return c;
            if (const int c = claimForkInline(ld, blocks, data + 168, id, check))
                return c;
        } else if (type == 1 && dataAvail >= 88) {
            ++ld.folderRecords;
            if (FolderCountSlot* s = slotOf(be32(data + 8))) {
                const uint16_t crc = getUniStrCRC(keyName(key, keyAvail), st.sink());
                // The slot adopts the name checksum when it has none and keeps it when it matches;
                // a different name leaves the slot unchanged.
                if (s->nameChecksum == 0 || s->nameChecksum == crc) {
                    s->nameChecksum = crc;
                    s->recordSeen = 1;
                }
            }
        } else if (type == 3 && dataAvail >= 10) {
            ++ld.folderThreads;
            if (FolderCountSlot* s = slotOf(parent)) {
                const uint16_t crc = getUniStrCRC(threadName(data, dataAvail), st.sink());
                if (s->nameChecksum == 0 || s->nameChecksum == crc) {
                    s->nameChecksum = crc;
                    s->threadSeen = 1;
                }
            }
        } else if (type == 4 && dataAvail >= 10) {
            ++ld.fileThreadRecords;
            const uint16_t crc = getUniStrCRC(threadName(data, dataAvail), st.sink());
            // A file thread is keyed by its file's ID, which sits in the key's parent field.
            if (!ld.fileThreads.addFileThreadRec(parent, crc, true, false))
                return kFileThreadTableFull;
        }
        return 0;
    });
    if (r != 0)
        return fail(r);

    if (ld.fileThreads.present())
        ld.fileThreads.processFileThreadRecords();
    // Every folder slot after the first needs both a thread and a record.
    for (size_t i = 1; i < ld.folders.fldrBufferCount(); ++i) {
        if (!ld.folders[i].threadSeen)
            return kFolderWithoutThread;
        if (!ld.folders[i].recordSeen)
            return kFolderWithoutRecord;
    }
    if (ld.fileThreadRecords != ld.fileRecords)
        return kFileThreadsUnpaired;
    if (ld.fileThreads.present()) {
        for (size_t i = 0; i < ld.fileThreads.fileThreadCount(); ++i) {
            const FileThreadSlot& f = ld.fileThreads[i];
            if (f.fileID != 0 && (!f.fileRecordSeen || !f.threadSeen))
                return kFileThreadsUnpaired;
        }
    }
    // The header's folder count plus one must equal both the number of folder records and the
    // number of folder threads; a count of 9 expects 10 of each.
    if (uint64_t(vh.folderCount) + 1 != ld.folderRecords ||
        uint64_t(vh.folderCount) + 1 != ld.folderThreads)
        return kFolderCountOff;
    return 0;
}

} // namespace

int loadLrgFolderCounts(EngineState& st, CatalogLoad& ld, bool check)
{
    return folderCounts(st, ld, check, false);
}

int loadLrgFolderCountsScavenge(EngineState& st, CatalogLoad& ld, bool check)
{
    return folderCounts(st, ld, check, true);
}

// kRemoveRecord decrements the valence and the per-type count, never below zero. A null valence
// only checks that the folder is in the table. Otherwise a value that differs is overwritten with
// the counted one: a caller's 5 against 7 counted becomes 7 and returns kValenceCorrected. No
// folder table gives 0, and an unknown folder gives kFolderNotInTable.
int countLrgCatalogFolder(CatalogLoad& ld, uint32_t folderID, uint32_t* valence, int16_t recordType)
{
    if (!ld.folders.present())
        return 0;
    const long i = ld.folders.locateFolderCountRecord(folderID);
    if (i < 0)
        return kFolderNotInTable;
    FolderCountSlot& s = ld.folders[size_t(i)];
    if (valence == kRemoveRecord) {
        if (s.valence > 0)
            --s.valence;
        if (recordType == 1 && s.folderCount > 0)
            --s.folderCount;
        if (recordType == 2 && s.fileCount > 0)
            --s.fileCount;
        return 0;
    }
    if (!valence)
        return 0;
    if (*valence != s.valence) {
        *valence = s.valence;
        return kValenceCorrected;
    }
    return 0;
}

// The header's first and last leaves are accepted at once. Otherwise the chain is walked from the
// first leaf until the node is met, the chain ends, a link leaves range or loops, or a node cannot
// be read.
bool validLeafNode(EngineState& st, uint32_t node)
{
    const BTHeaderRec& h = st.catalog.header;
    if (node == h.firstLeafNode || node == h.lastLeafNode)
        return true;
    const uint32_t limit = fileNodes(st.volHeader.catalogFile.logicalSize, st.catalog.nodeSize);
    std::vector<uint8_t> visited((size_t(limit) + 8) / 8, 0);
    std::vector<uint8_t> bytes;
    uint32_t current = h.firstLeafNode;
    while (current != 0 && current < limit && !(visited[current / 8] & (0x80 >> (current % 8)))) {
        if (current == node)
            return true;
        visited[current / 8] |= uint8_t(0x80 >> (current % 8));
        if (readLrgCatalogNodeRec(st, current, false, bytes) != 0)
            return false;
        current = head(bytes).fLink;
    }
    return false;
}

} // namespace zk::engine
