// HFS catalog and extents loading: the file-ID list, the folder table and
// file-thread table with their checks, the work bitmap, and the chain
// loaders of the record stores.
#include <algorithm>
#include <cstring>
#include <new>

#include "../load_common.h"
#include "zk/engine/block_io.h"

namespace zk::engine {

using namespace load;

size_t smlBitmapBytes(const EngineState& st)
{
    // One bit per allocation block, allocated in 512-byte groups that each cover 4096 blocks: 5000
    // blocks give (5000 + 4095) / 4096 = 2 groups, so 1024 bytes.
    return (size_t(st.volMDB.drNmAlBlks) + 4095) / 4096 * 512;
}

namespace {

uint32_t catalogNodes(const EngineState& st) { return fileNodes(st.volMDB.drCTFlSize, 512); }

// Records of an HFS leaf for the counting passes: records 0 .. numRecords-1
// while their offsets stay inside the node.
template <typename Visit>
int smlRecords(const std::vector<uint8_t>& node, Visit visit)
{
    // Stops at the first record whose key begins inside the 14-byte node descriptor, ends past its
    // slot, or leaves under 2 data bytes; a non-zero return from visit stops the walk and is
    // passed up.
    const NodeHead h = head(node);
    for (size_t j = 0; j < h.numRecords && slotExists(node, j); ++j) {
        const size_t off = slot(node, j);
        const size_t end = slotPosition(node, j);
        if (off < 14 || off + 7 > end)
            break;
        const size_t d = dataStart(node, off, false);
        if (d + 2 > end)
            break;
        if (const int r = visit(node.data() + off, d - off, node.data() + d, end - d))
            return r;
    }
    return 0;
}

template <typename Visit>
int visitSmlLeaves(EngineState& st, bool scavenge, Visit visit)
{
    // The chain mode follows fLink from firstLeafNode and reads each node at most once and at most
    // totalNodes - freeNodes nodes; an out-of-range or repeated node ends the walk quietly. It
    // returns kValenceCorrected when no leaf was read at all, and 0 otherwise.
    const uint32_t limit = catalogNodes(st);
    std::vector<uint8_t> node;
    if (!scavenge) {
        const BTHeaderRec& h = st.catalog.header;
        uint32_t current = h.firstLeafNode;
        if (current == 0)
            return kNoLeafChain;
        const uint32_t nodeLimit = std::min<uint32_t>(limit, h.totalNodes >= h.freeNodes ? h.totalNodes - h.freeNodes : 0);
        // One bit per node, most significant bit first, with room for indices 0 through limit.
        std::vector<uint8_t> visited((size_t(limit) + 8) / 8, 0);
        int status = kValenceCorrected;
        for (uint32_t walked = 0; current != 0 && walked < nodeLimit; ++walked) {
            if (current >= limit || (visited[current / 8] & (0x80 >> (current % 8))))
                break;
            visited[current / 8] |= uint8_t(0x80 >> (current % 8));
            if (const int r = readSmlCatalogNodeRec(st, current, true, node))
                return r;
            const NodeHead nh = head(node);
            if (!isLeaf(nh))
                return kNoLeafChain;
            status = 0;
            if (const int r = smlRecords(node, visit))
                return r;
            if (userStopped(st))
                return kUserStopped;
            // A node that links to itself ends the chain instead of repeating.
            current = nh.fLink == current ? 0 : nh.fLink;
        }
        return status;
    }
    // Scavenging first needs node 0 to read, then reads every later node in order, visits each
    // leaf, skips unreadable nodes and stops at kBeyondFile.
    if (const int r = readSmlCatalogNodeRec(st, 0, false, node))
        return r;
    for (uint32_t n = 1; n < limit; ++n) {
        const int r = readSmlCatalogNodeRec(st, n, false, node);
        if (r == kBeyondFile)
            break;
        if (r != 0 || !isLeaf(head(node)))
            continue;
        if (const int v = smlRecords(node, visit))
            return v;
        if (userStopped(st))
            return kUserStopped;
    }
    return 0;
}

// Marks an HFS extent in the work bitmap: an extent that ends past the
// volume's blocks fails with -694 (one that ends exactly at its last block
// is sound); with check, a block already marked fails too.
int markSml(CatalogLoad& ld, const EngineState& st, uint64_t s, uint64_t c, uint32_t owner, bool check)
{
    return claimExtent(ld, st.volMDB.drNmAlBlks, s, c, owner, check);
}

int markSmlExtents(CatalogLoad& ld, const EngineState& st, const uint8_t* extents, uint32_t owner, bool check)
{
    // Three 4-byte big-endian descriptors of start block and count; a zero count ends the list.
    for (int i = 0; i < 3; ++i) {
        const uint16_t c = be16(extents + 4 * i + 2);
        if (c == 0)
            break;
        if (const int r = markSml(ld, st, be16(extents + 4 * i), c, owner, check))
            return r;
    }
    return 0;
}

int markSmlTable(CatalogLoad& ld, const EngineState& st, const ExtentTable& t, uint32_t owner, bool check)
{
    for (size_t row = 0; row < t.size(); ++row)
        for (int i = 0; i < 3; ++i) {
            const HFSExtentDescriptor& e = t[row].small[i];
            // A zero count ends the whole table, not just its row.
            if (e.blockCount == 0)
                return 0;
            if (const int r = markSml(ld, st, e.startBlock, e.blockCount, owner, check))
                return r;
        }
    return 0;
}

uint16_t pascalSum(const uint8_t* name, size_t available)
{
    uint8_t buffer[32] = {};
    if (available == 0)
        return 0;
    // At most 31 name bytes are summed, and never more than available - 1, so a truncated key adds
    // only the bytes present: a length of 40 with 20 bytes available sums 19.
    buffer[0] = uint8_t(std::min<size_t>({name[0], 31, available - 1}));
    std::memcpy(buffer + 1, name + 1, buffer[0]);
    return getStrCRC(buffer);
}

int smlFolderCounts(EngineState& st, CatalogLoad& ld, bool countValence, bool scavenge)
{
    try {
        // The claims bitmap is rebuilt, and the blocks of the extents file (owner 3) and of the
        // catalog file (owner 4) are marked before any file's extents; duplicates are checked only
        // when countValence is set.
        ld.claims.assign(smlBitmapBytes(st), 0);
    } catch (const std::bad_alloc&) {
        return -108;
    }
    const HFSMasterDirectoryBlock& mdb = st.volMDB;
    int r = 0;
    if (mdb.drXTFlSize != 0)
        r = markSmlTable(ld, st, st.extents.working, 3, countValence);
    if (r == 0 && mdb.drCTFlSize != 0)
        r = markSmlTable(ld, st, st.catalog.working, 4, countValence);
    if (r != 0)
        return r;
    if (!ld.folders.present())
        return 0;
    // At most 512 / 20 = 25 records fit in one node, so 100 catalog nodes cap both tables at 2500
    // entries, whatever the master directory block claims.
    const uint64_t maxRecords = uint64_t(catalogNodes(st)) * (512 / 20);
    ld.folders.dispose();
    if (ld.folders.create(std::min<uint64_t>(mdb.drDirCnt, maxRecords)) != 0)
        return -108;
    ld.fileThreads.dispose();
    ld.fileThreads.setLimits(std::min<uint64_t>(mdb.drFilCnt, maxRecords), maxRecords);
    ld.maxCNID = 0;
    ld.fileRecords = ld.folderRecords = ld.folderThreads = ld.fileThreadRecords = 0;
    uint32_t threadsExpected = 0;
    FolderCountSlot root{};
    root.folderID = 1;
    // The root, ID 1, starts with both flags set, so it never fails the record or thread checks.
    root.recordSeen = root.threadSeen = 1;
    if (ld.folders.append(root) != 0)
        return -108;
    // One pass: entries are appended as met (the table is merged at the end).
    r = visitSmlLeaves(st, scavenge, [&](const uint8_t* key, size_t keyAvail, const uint8_t* data,
                                         size_t dataAvail) {
        // The key's parent ID is at offset 2 and the record type is at data[0]. Each folder (type
        // 1) or file (type 2) record adds one to its parent's folder or file count, and to its
        // valence when countValence is set.
        const uint32_t parent = be32(key + 2);
        const uint8_t type = data[0];
        FolderCountSlot s{};
        if ((type == 1 && dataAvail >= 70) || (type == 2 && dataAvail >= 102)) {
            s.folderID = parent;
            s.valence = countValence ? 1 : 0;
            s.folderCount = type == 1;
            s.fileCount = type == 2;
            if (ld.folders.append(s) != 0)
                return -108;
            ld.maxCNID = std::max(ld.maxCNID, parent);
            if (type == 2) {
                ++ld.fileRecords;
                // Bit 0x02 of data[2] marks a file that expects a thread; its ID at data + 20 and
                // its key name's sum go into the file-thread table.
                if (data[2] & 0x02) {
                    ++threadsExpected;
                    if (!ld.fileThreads.addFileThreadRec(be32(data + 20), pascalSum(key + 6, keyAvail - 6), false, false))
                        return kFileThreadTableFull;
                }
                const uint32_t id = be32(data + 20);
                // Physical lengths at data + 30 and data + 40; each positive one has its three
                // inline extents at data + 74 or data + 86 marked with the file's ID as owner.
                if (int32_t(be32(data + 30)) > 0)
                    if (const int m = markSmlExtents(ld, st, data + 74, id, countValence))
                        return m;
                if (int32_t(be32(data + 40)) > 0)
                    if (const int m = markSmlExtents(ld, st, data + 86, id, countValence))
                        return m;
            } else {
                ++ld.folderRecords;
                FolderCountSlot own{};
                // The folder's own ID sits at data + 6; its slot carries recordSeen and the key
                // name's sum for matching against its thread.
                own.folderID = be32(data + 6);
                own.recordSeen = 1;
                own.nameChecksum = pascalSum(key + 6, keyAvail - 6);
                if (ld.folders.append(own) != 0)
                    return -108;
            }
        } else if (type == 3 && dataAvail >= 46) {
            ++ld.folderThreads;
            FolderCountSlot own{};
            // A folder thread is keyed by the folder's own ID and holds a name at data + 14. The
            // flagless slot for the ID at data + 10 only makes sure that folder gets a slot.
            own.folderID = parent;
            own.threadSeen = 1;
            own.nameChecksum = pascalSum(data + 14, 32);
            if (ld.folders.append(own) != 0)
                return -108;
            FolderCountSlot up{};
            up.folderID = be32(data + 10);
            if (ld.folders.append(up) != 0)
                return -108;
        } else if (type == 4 && dataAvail >= 46) {
            ++ld.fileThreadRecords;
            // A file thread's key parent field is the file's ID, which pairs it with the file
            // record's data + 20 entry.
            if (!ld.fileThreads.addFileThreadRec(parent, pascalSum(data + 14, 32), true, false))
                return kFileThreadTableFull;
        }
        return 0;
    });
    if (r != 0) {
        ld.folders.dispose();
        return r;
    }
    // Merge: counts add up, seen flags combine; a name sum that differs
    // between a folder's record and its thread leaves one flag unset.
    {
        // Counts add up across all slots of an ID. Flags join only when the kept sum is 0, the
        // sums match, or the ID is the root, whose sum is forced to 0. A record sum of 300 against
        // a thread sum of 301 leaves threadSeen unset, which then fails as kFolderWithoutThread.
        std::vector<FolderCountSlot> all;
        for (size_t i = 0; i < ld.folders.fldrBufferCount(); ++i)
            all.push_back(ld.folders[i]);
        std::stable_sort(all.begin(), all.end(),
                         [](const FolderCountSlot& a, const FolderCountSlot& b) { return a.folderID < b.folderID; });
        std::vector<FolderCountSlot> merged;
        for (const FolderCountSlot& s : all) {
            if (merged.empty() || merged.back().folderID != s.folderID) {
                merged.push_back(s);
                continue;
            }
            FolderCountSlot& m = merged.back();
            m.valence += s.valence;
            m.folderCount += s.folderCount;
            m.fileCount += s.fileCount;
            if (s.recordSeen || s.threadSeen) {
                if (m.nameChecksum == 0 || m.nameChecksum == s.nameChecksum || m.folderID == 1) {
                    m.nameChecksum = m.folderID == 1 ? 0 : s.nameChecksum;
                    m.recordSeen |= s.recordSeen;
                    m.threadSeen |= s.threadSeen;
                }
            }
        }
        ld.folders.dispose();
        // The table is rebuilt from the merged slots; processing then drops any ID-0 slot, which
        // leaves the root (ID 1) at index 0, so both checks below start at 1.
        if (ld.folders.create(merged.size()) != 0)
            return -108;
        for (const FolderCountSlot& s : merged)
            if (ld.folders.append(s) != 0)
                return -108;
        ld.folders.processFolderCountRecords();
    }
    // The thread check runs first, so a folder lacking both its record and its thread reports
    // kFolderWithoutThread.
    for (size_t i = 1; i < ld.folders.fldrBufferCount(); ++i)
        if (!ld.folders[i].threadSeen)
            return kFolderWithoutThread;
    for (size_t i = 1; i < ld.folders.fldrBufferCount(); ++i)
        if (!ld.folders[i].recordSeen)
            return kFolderWithoutRecord;
    // The number of files flagged as having threads must equal the number of file thread records,
    // and after merging each file ID needs both its record and its thread.
    if (threadsExpected != ld.fileThreadRecords)
        return kFileThreadsUnpaired;
    if (ld.fileThreads.present()) {
        ld.fileThreads.processFileThreadRecords();
        for (size_t i = 0; i < ld.fileThreads.fileThreadCount(); ++i) {
            const FileThreadSlot& f = ld.fileThreads[i];
            if (f.fileID != 0 && (!f.fileRecordSeen || !f.threadSeen))
                return kFileThreadsUnpaired;
        }
    }
    // Both folder records and folder threads must equal drDirCnt + 1, e.g. 11 each when drDirCnt
    // is 10.
    if (uint64_t(mdb.drDirCnt) + 1 != ld.folderRecords || uint64_t(mdb.drDirCnt) + 1 != ld.folderThreads)
        return kFolderCountOff;
    return 0;
}

} // namespace

void loadSmlCatalogFileIDs(EngineState& st, CatalogLoad& ld)
{
    // Collects the IDs of files whose forks need more than their three inline extents. The list
    // counts as present only when the walk saw exactly leafRecords records without a stop;
    // otherwise it is cleared.
    ld.fileIDs.clear();
    ld.fileIDsPresent = false;
    if (st.extents.header.firstLeafNode == 0)
        return;
    const HFSMasterDirectoryBlock& mdb = st.volMDB;
    const uint32_t leafRecords = st.catalog.header.leafRecords;
    uint64_t inline3 = 0;
    for (const HFSExtentDescriptor& e : mdb.drCTExtRec) {
        if (e.blockCount == 0)
            break;
        inline3 += e.blockCount;
    }
    // For example, inline extents of 10 blocks at 512 bytes cover 5120 bytes; a catalog of 8192
    // bytes then has overflow extents, so ID 4 is listed first.
    if (mdb.drCTFlSize != 0 && inline3 * mdb.drAlBlkSiz < mdb.drCTFlSize)
        ld.fileIDs.push_back(4);
    uint64_t seen = 0;
    bool stopped = false;
    const BTHeaderRec& h = st.catalog.header;
    const uint32_t limit = catalogNodes(st);
    const uint32_t nodeLimit = std::min<uint32_t>(limit, h.totalNodes >= h.freeNodes ? h.totalNodes - h.freeNodes : 0);
    std::vector<uint8_t> visited((size_t(limit) + 8) / 8, 0), node;
    uint32_t current = h.firstLeafNode;
    // Extent counts 2, 1 and 0 at 4096-byte blocks cover 12288 bytes, so a physical length of
    // 16384 overflows; a zero or negative length never does.
    auto overflows = [&](const uint8_t* extents, int32_t physical) {
        if (physical <= 0)
            return false;
        uint64_t sum = 0;
        for (int i = 0; i < 3; ++i) {
            const uint16_t c = be16(extents + 4 * i + 2);
            if (c == 0)
                break;
            sum += c;
        }
        return sum * mdb.drAlBlkSiz < uint64_t(physical);
    };
    for (uint32_t walked = 0; current != 0 && walked < nodeLimit && seen < leafRecords; ++walked) {
        if (current >= limit || (visited[current / 8] & (0x80 >> (current % 8))))
            break;
        visited[current / 8] |= uint8_t(0x80 >> (current % 8));
        // A read failure or a non-leaf node ends the walk quietly; the count check below then
        // clears the list.
        if (readSmlCatalogNodeRec(st, current, true, node) != 0 || !isLeaf(head(node)))
            break;
        // Every record counts toward seen, not only file records, and a file whose two forks both
        // overflow is listed twice.
        smlRecords(node, [&](const uint8_t*, size_t, const uint8_t* data, size_t avail) {
            if (data[0] == 2 && avail >= 102) {
                const uint32_t id = be32(data + 20);
                if (overflows(data + 74, int32_t(be32(data + 30))))
                    ld.fileIDs.push_back(id);
                if (overflows(data + 86, int32_t(be32(data + 40))))
                    ld.fileIDs.push_back(id);
            }
            ++seen;
            return 0;
        });
        if (userStopped(st)) {
            stopped = true;
            break;
        }
        const uint32_t next = head(node).fLink;
        current = next == current ? 0 : next;
    }
    if (!stopped && seen == leafRecords)
        ld.fileIDsPresent = true;
    else
        ld.fileIDs.clear();
}

// The chain walk from firstLeafNode; the scavenge variant below reads every catalog node instead.
int loadSmlFolderCounts(EngineState& st, CatalogLoad& ld, bool countValence)
{
    return smlFolderCounts(st, ld, countValence, false);
}

int loadSmlFolderCountsScavenge(EngineState& st, CatalogLoad& ld, bool countValence)
{
    return smlFolderCounts(st, ld, countValence, true);
}

namespace {

// Unlike visitSmlLeaves, running past the live-node limit, leaving the file or revisiting a node
// fails with kNotALeaf rather than ending quietly, and the limit comes from the catalog or extents
// file size.
template <typename Visit>
int smlChain(EngineState& st, bool catalog, Visit visit)
{
    const TreeFile& file = catalog ? st.catalog : st.extents;
    const BTHeaderRec& h = file.header;
    const uint32_t limit = fileNodes(catalog ? st.volMDB.drCTFlSize : st.volMDB.drXTFlSize, 512);
    const uint32_t nodeLimit = std::min<uint32_t>(limit, h.totalNodes >= h.freeNodes ? h.totalNodes - h.freeNodes : 0);
    std::vector<uint8_t> visited((size_t(limit) + 8) / 8, 0), node;
    uint32_t current = h.firstLeafNode;
    for (uint32_t walked = 0; current != 0; ++walked) {
        if (walked >= nodeLimit || current >= limit || (visited[current / 8] & (0x80 >> (current % 8))))
            return kNotALeaf;
        visited[current / 8] |= uint8_t(0x80 >> (current % 8));
        const int r = catalog ? readSmlCatalogNodeRec(st, current, false, node)
                              : readSmlExtentNodeRecord(st, current, false, node);
        if (r != 0)
            return r;
        const NodeHead nh = head(node);
        if (!isLeaf(nh))
            return kNotALeaf;
        if (const int v = visit(node, nh))
            return v;
        if (userStopped(st))
            return kUserStopped;
        current = nh.fLink == current ? 0 : nh.fLink;
    }
    return 0;
}

} // namespace

int loadSmlCatalogLeafRecords(EngineState& st, CatalogLoad& ld)
{
    try {
        // The claims bitmap is reset even when the catalog has no leaves, in which case nothing is
        // loaded and 0 is returned.
        ld.claims.assign(smlBitmapBytes(st), 0);
    } catch (const std::bad_alloc&) {
        return -108;
    }
    const BTHeaderRec& h = st.catalog.header;
    if (h.firstLeafNode == 0)
        return 0;
    uint64_t total = 0;
    const int r = smlChain(st, true, [&](const std::vector<uint8_t>& node, const NodeHead& nh) {
        total += nh.numRecords;
        // The running total of numRecords may never exceed the header's leafRecords, and must
        // equal it at the end or the load fails with kNotALeaf.
        if (total > h.leafRecords)
            return kTooManyLeafRecords;
        for (size_t j = 0; j < nh.numRecords && slotExists(node, j); ++j) {
            const size_t off = slot(node, j);
            const size_t end = slotPosition(node, j);
            // A zero key length byte or a bad offset ends the node's records.
            if (off < 14 || off >= end || node[off] == 0 || dataStart(node, off, false) >= end)
                break;
            CatalogRecordBuffer b;
            b.fromSmlNode(node.data(), off, end);
            // The name field after the name's last character is cleared.
            if (b.key[6] <= 31)
                std::memset(b.key + 7 + b.key[6], 0, 31 - b.key[6]);
            if (const int a = ld.catalogStore.addCatalogRecord(b))
                return a;
        }
        return 0;
    });
    if (r != 0)
        return r;
    return total == h.leafRecords ? 0 : kNotALeaf;
}

int loadSmlExtentLeafRecords(EngineState& st, CatalogLoad& ld, const uint8_t* extra)
{
    int status = 0;
    if (st.extents.header.firstLeafNode != 0) {
        bool zeroKey = false;
        status = smlChain(st, false, [&](const std::vector<uint8_t>& node, const NodeHead& nh) {
            for (size_t j = 0; j < nh.numRecords && slotExists(node, j); ++j) {
                const size_t off = slot(node, j);
                const size_t end = slotPosition(node, j);
                // Each item holds the 8-byte key at offset 0 and the 12-byte extent record at
                // offset 12, with the bytes between left zero.
                if (off < 14 || off + 8 > end || dataStart(node, off, false) + 12 > end)
                    break;
                if (node[off] == 0) {
                    zeroKey = true;
                    break;
                }
                uint8_t item[kExtentItemSize] = {};
                std::memcpy(item, node.data() + off, 8);
                std::memcpy(item + 12, node.data() + dataStart(node, off, false), 12);
                if (const int a = ld.extentStore.addExtentRecord(item))
                    return a;
            }
            return 0;
        });
        // A zero key length turns a successful walk into kNotALeaf but never replaces an earlier
        // error.
        if (status == 0 && zeroKey)
            status = kNotALeaf;
    }
    // extra is added even when the walk failed; a failure to add it is returned in place of
    // status, and a success sets bit 0x0200 in the master directory block's attributes.
    if (extra) {
        if (const int a = ld.extentStore.addExtentRecord(extra))
            return a;
        st.volMDB.drAtrb |= 0x0200;
    }
    return status;
}

} // namespace zk::engine
