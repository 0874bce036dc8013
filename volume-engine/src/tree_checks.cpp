// Catalog and extents tree checks of HFS Plus and HFS: one walk of the leaf
// chain per tree with the format's record rules and codes.
#include "zk/engine/tree_checks.h"

#include <algorithm>
#include <new>
#include <string>

#include "load_common.h"
#include "zk/engine/block_io.h"
#include "zk/engine/key_order.h"
#include "zk/engine/tree_search.h"

namespace zk::engine {

using namespace load;

namespace {

// Each tree and format has its own set of codes. The catalog sets hold 0 for notListed, which only
// the extents walk returns.
struct Codes {
    int offset, start, order, notListed, notLeaf, count1, count2, lastLeaf;
};
constexpr Codes kLrgExtents{-6001, -6002, -6003, -6004, -6005, -6006, -6007, -6008};
constexpr Codes kSmlExtents{-6016, -6017, -6018, -6019, -6020, -6021, -6022, -6023};
constexpr Codes kLrgCatalog{-6009, -6010, -6011, 0, -6012, -6013, -6014, -6015};
constexpr Codes kSmlCatalog{-6024, -6025, -6026, 0, -6028, -6029, -6030, -6031};

// The node count of the tree file comes from its size in the volume header on HFS Plus or the MDB
// on HFS; the walk treats it as the bound on node numbers.
uint64_t treeFileNodes(const EngineState& st, bool large, bool catalog)
{
    const TreeFile& f = catalog ? st.catalog : st.extents;
    if (large)
        return fileNodes(catalog ? st.volHeader.catalogFile.logicalSize
                                 : st.volHeader.extentsFile.logicalSize,
                         f.nodeSize);
    return fileNodes(catalog ? st.volMDB.drCTFlSize : st.volMDB.drXTFlSize, f.nodeSize);
}

// Counts bits most significant first, below limit and within map; for example, map {0xC0, 0x01}
// with limit 16 gives 3.
size_t countBits(const std::vector<uint8_t>& map, uint64_t limit)
{
    size_t n = 0;
    for (uint64_t i = 0; i < limit && i / 8 < map.size(); ++i)
        n += (map[i / 8] & (0x80 >> (i % 8))) ? 1 : 0;
    return n;
}

// Keys of a record for the order check.
struct Key {
    // parentID and name serve HFS Plus catalog keys, parentID and macName HFS ones, and ext extent
    // keys; only the fields of the tree being walked are filled.
    uint32_t parentID = 0;
    std::u16string name;
    std::string macName;
    ExtentKeyView ext;
};

bool catalogKey(const std::vector<uint8_t>& node, size_t off, size_t end, bool large, Key& k)
{
    if (large)
        return readLrgCatalogKey(node.data() + off, end - off, k.parentID, k.name);
    // An HFS key needs 7 bytes: length at 0, parent at 2..5 and name length at 6. The name is
    // clamped to 31, to keyLength-6 and to the bytes left, so keyLength 10 with name length 20
    // keeps 4 bytes.
    if (off + 7 > end)
        return false;
    const size_t keyLength = node[off];
    k.parentID = be32(node.data() + off + 2);
    const size_t n = std::min<size_t>({node[off + 6], 31, keyLength >= 6 ? keyLength - 6 : 0,
                                       end - off - 7});
    k.macName.assign(reinterpret_cast<const char*>(node.data() + off + 7), n);
    return true;
}

bool extentKey(const std::vector<uint8_t>& node, size_t off, size_t end, bool large, Key& k)
{
    // HFS Plus extent keys need 12 bytes and take file id, fork type and start block from offsets
    // 4, 2 and 8; HFS keys need 8 bytes and use offsets 2, 1 and 6.
    if (off + (large ? 12 : 8) > end)
        return false;
    const uint8_t* p = node.data() + off;
    if (large)
        k.ext = {be32(p + 4), p[2], be32(p + 8)};
    else
        k.ext = {be32(p + 2), p[1], be16(p + 6)};
    return true;
}

// Walks a tree's leaf chain for the checks. perRecord(node, j, off, dataAt,
// end) answers 0 or a code; perNode(number, node) is run for a node's first
// record when the index is still trusted.
struct Walker {
    EngineState& st;
    CatalogLoad& ld;
    bool large, catalog;
    Codes codes;
    std::vector<uint8_t> map;
    // counted rises for each record that passes the offset checks, before perRecord runs, so a
    // record whose callback fails is counted too.
    uint64_t counted = 0;
    uint32_t lastWalked = 0;

    TreeFile& file() { return catalog ? st.catalog : st.extents; }
    int type() const { return catalog ? kStructCatalog : kStructExtents; }

    // Must run before walk, because inUse reads map. For the catalog a map mismatch is reported as
    // kNodeNotInUse; for extents the loader's code passes through.
    int mapStatus()
    {
        const int r = loadNodeMap(st, catalog, large, map);
        if (r == kNodeMapMismatch && catalog)
            return kNodeNotInUse;
        return r;
    }
    // Node numbers past the map count as not in use.
    bool inUse(uint32_t n) const { return n / 8 < map.size() && (map[n / 8] & (0x80 >> (n % 8))); }

    template <typename PerRecord>
    int walk(PerRecord perRecord)
    {
        const BTHeaderRec& h = file().header;
        const uint64_t fileLimit = treeFileNodes(st, large, catalog);
        // The walk is capped by the nodes in use (clamped at zero) and by the file's node count,
        // whichever is smaller.
        const uint64_t nodeLimit =
            std::min<uint64_t>(h.totalNodes >= h.freeNodes ? h.totalNodes - h.freeNodes : 0, fileLimit);
        // One bit per node catches a chain that returns to a visited node; that, or a node number
        // past the file, is a notLeaf error only when the header claims leaf records.
        std::vector<uint8_t> visited((size_t(fileLimit) + 8) / 8, 0);
        std::vector<uint8_t> node;
        uint32_t current = h.firstLeafNode, previous = 0;
        for (uint64_t walked = 0; current != 0 && walked < nodeLimit; ++walked) {
            if (current >= fileLimit || (visited[current / 8] & (0x80 >> (current % 8))))
                return h.leafRecords != 0 ? codes.notLeaf : 0;
            visited[current / 8] |= uint8_t(0x80 >> (current % 8));
            if (const int r = detail::readNode(st, file(), type(), current, false, node))
                return r;
            if (!inUse(current))
                return kNodeNotInUse;
            const NodeHead nh = head(node);
            // Each node must be a leaf whose backward link names the node walked before, so the
            // first leaf needs bLink 0. With leafRecords 0 the walk just stops here.
            if (!isLeaf(nh) || nh.bLink != previous) {
                if (h.leafRecords != 0)
                    return codes.notLeaf;
                break;
            }
            for (size_t j = 0; j < nh.numRecords; ++j) {
                if (!slotExists(node, j))
                    return codes.offset;
                const size_t off = slot(node, j);
                const size_t end = slotPosition(node, j);
                // Offsets under 14, or not below the record's end taken from the next slot, are
                // offset errors.
                if (off < 14 || off >= end)
                    return codes.offset;
                // d is where the record's data follows its key; data at or past end is a start
                // error.
                const size_t d = dataStart(node, off, large);
                if (d >= end)
                    return codes.start;
                ++counted;
                if (const int r = perRecord(current, node, j, off, d, end))
                    return r;
            }
            // Set only after all of a node's records pass, so the last-leaf check compares the
            // last complete leaf.
            lastWalked = current;
            if (userStopped(st))
                return kUserStopped;
            previous = current;
            // A node linking to itself ends the walk instead of being visited again.
            current = nh.fLink == current ? 0 : nh.fLink;
        }
        return 0;
    }

    // The final count checks: each failing one replaces the result.
    int finish(int status)
    {
        // finish changes only a zero status; an error from the header checks or the walk is
        // returned as it came.
        const BTHeaderRec& h = file().header;
        if (status == 0 && counted != h.leafRecords)
            status = codes.count1;
        // With both a node-map mismatch and a wrong last leaf, the later check's code, lastLeaf,
        // is returned.
        if (status == 0) {
            const uint64_t used = h.totalNodes >= h.freeNodes ? h.totalNodes - h.freeNodes : 0;
            if (countBits(map, h.totalNodes) != used)
                status = kNodeMapMismatch;
            if (counted != h.leafRecords)
                status = codes.count2;
            if (h.firstLeafNode != 0 && lastWalked != h.lastLeafNode)
                status = codes.lastLeaf;
        }
        return status;
    }
};

int extentsWhole(EngineState& st, CatalogLoad& ld, CheckFlags& flags, bool large)
{
    // One claim bit per allocation block, sized like the volume bitmap and all zero at the start;
    // if allocation fails, the check returns -108.
    const size_t bitmapBytes = large ? lrgBitmapBytes(st) : smlBitmapBytes(st);
    try {
        ld.claims.assign(bitmapBytes, 0);
    } catch (const std::bad_alloc&) {
        return -108;
    }
    Walker w{st, ld, large, false, large ? kLrgExtents : kSmlExtents, {}, 0, 0};
    // A node-map failure returns here without marking the extents tree for rebuild.
    if (const int r = w.mapStatus())
        return r;
    const BTHeaderRec& h = st.extents.header;
    int status = 0;
    // maxKeyLength must be 10 on HFS Plus and 7 on HFS; any header failure skips the walk.
    if (h.firstLeafNode == 0 && h.treeDepth != 0)
        status = kDepthWithoutLeaves;
    else if (h.maxKeyLength != (large ? 10 : 7))
        status = kBadMaxKeyLength;
    if (status == 0 && h.firstLeafNode != 0) {
        Key previous;
        // Extents that reach past the last claim bit are skipped, not claimed.
        const uint64_t bits = uint64_t(ld.claims.size()) * 8;
        const size_t extents = large ? 8 : 3;
        status = w.walk([&](uint32_t nodeNumber, const std::vector<uint8_t>& node, size_t j,
                            size_t off, size_t d, size_t end) {
            Key k;
            // The data must hold 8 descriptors of 8 bytes on HFS Plus, or 3 of 4 bytes on HFS.
            if (!extentKey(node, off, end, large, k) || d + extents * (large ? 8 : 4) > end)
                return w.codes.start;
            for (size_t i = 0; i < extents; ++i) {
                const uint64_t s = large ? be32(node.data() + d + 8 * i) : be16(node.data() + d + 4 * i);
                const uint64_t c =
                    large ? be32(node.data() + d + 8 * i + 4) : be16(node.data() + d + 4 * i + 2);
                if (c == 0 || s + c > bits)
                    continue;
                // Claims persist across records, so extents (100,10) and (105,2) collide at block
                // 105 even in different files; the later key's file id is kept.
                for (uint64_t b = s; b < s + c; ++b) {
                    if (claimed(ld.claims, b)) {
                        ld.badFile_FileID = k.ext.fileID;
                        return kBlockClaimedTwice;
                    }
                    setClaim(ld.claims, b, true);
                }
            }
            // From the second record on, every key sorts after the one before.
            if (w.counted > 1) {
                // An answer of 0 means equal keys, so duplicates fail as well as keys out of
                // order.
                const int order = large ? compareLrgExtRecs(previous.ext, k.ext)
                                        : compareSmlExtRecs(previous.ext, k.ext);
                if (order >= 0)
                    return w.codes.order;
            }
            previous = k;
            // The index and file-list checks run only while no extents rebuild is already planned.
            if (!flags.doRebuildExtents) {
                // For a node's first record, the search from the index must succeed with this node
                // as its start; its failure code ends the walk.
                if (j == 0) {
                    uint32_t found = nodeNumber;
                    ExtentRow row{};
                    const int r = large ? searchLrgExtents(st, k.ext.forkType, k.ext.fileID,
                                                           k.ext.startBlock, &row, found, false)
                                        : searchSmlExtents(st, k.ext.forkType, k.ext.fileID,
                                                           uint16_t(k.ext.startBlock), &row, found, false);
                    if (r != 0)
                        return r;
                }
                // Keys with file id 4 or above 15 must be found in ld's file id list.
                if ((k.ext.fileID > 15 || k.ext.fileID == 4) &&
                    searchLrgCatalogIndx(ld.fileIDList(), k.ext.fileID) == kFileIDNotListed)
                    return w.codes.notListed;
            }
            return 0;
        });
    }
    // Any nonzero result, whether from the header, the walk or the counts, marks the extents tree
    // for rebuild.
    status = w.finish(status);
    if (status != 0)
        flags.doRebuildExtents = true;
    return status;
}

int extentsFork(EngineState& st, CatalogLoad& ld, bool large, uint8_t forkType, uint32_t fileID,
                uint32_t missing)
{
    // missing is handed to the search through its in-out node argument; a double claim records
    // which file failed.
    uint32_t node = missing;
    const int r = large ? searchLrgExtents(st, forkType, fileID, 0, nullptr, node, true)
                        : searchSmlExtents(st, forkType, fileID, 0, nullptr, node, true);
    if (r == kBlockClaimedTwice)
        ld.badFile_FileID = fileID;
    return r;
}

// HFS Plus fork of a file record: extents inside the volume, their sum
// against the fork's blocks, the overflow records for the rest.
int lrgForkExtents(EngineState& st, CatalogLoad& ld, const uint8_t* fork, uint8_t forkType,
                   uint32_t fileID)
{
    // The fork's total is at byte 12 and 8 extent pairs start at byte 16. Each must end inside the
    // volume, and the running sum may not pass the total: a total of 10 with extents of 6 and 6
    // fails on the second.
    const uint32_t total = be32(fork + 12);
    uint64_t sum = 0;
    for (int i = 0; i < 8; ++i) {
        const uint64_t s = be32(fork + 16 + 8 * i), c = be32(fork + 16 + 8 * i + 4);
        if (c == 0)
            break;
        if (s + c > st.volHeader.totalBlocks)
            return kExtentOutsideVolume;
        sum += c;
        if (sum > total)
            return kExtentOutsideVolume;
    }
    // Blocks the 8 extents don't cover go to the extents tree search; for example, a total of 30
    // with a sum of 20 passes 10.
    if (sum < total)
        return extentsFork(st, ld, true, forkType, fileID, uint32_t(total - sum));
    return 0;
}

int smlForkExtents(EngineState& st, CatalogLoad& ld, const uint8_t* extents, uint32_t physical,
                   uint8_t forkType, uint32_t fileID, bool dataFork)
{
    // HFS has 3 pairs of 16-bit start and count, and a zero count does not end the loop. An extent
    // past the volume gives kExtentOutsideVolume for the data fork and -6027 for the other.
    const uint32_t blockSize = st.volMDB.drAlBlkSiz;
    uint64_t sum = 0;
    for (int i = 0; i < 3; ++i) {
        const uint64_t s = be16(extents + 4 * i), c = be16(extents + 4 * i + 2);
        if (s + c > st.volMDB.drNmAlBlks)
            return dataFork ? kExtentOutsideVolume : -6027;
        sum += c;
    }
    // Needed blocks are the physical length divided by the block size, rounded down (5120 over 512
    // gives 10); a zero size gives 0. Any search failure becomes -6027.
    const uint64_t needed = blockSize ? physical / blockSize : 0;
    if (sum < needed && extentsFork(st, ld, false, forkType, fileID, uint32_t(needed - sum)) != 0)
        return -6027;
    return 0;
}

int catalogCheck(EngineState& st, CatalogLoad& ld, CheckFlags& flags, bool large)
{
    Walker w{st, ld, large, true, large ? kLrgCatalog : kSmlCatalog, {}, 0, 0};
    // Unlike the extents check, a node-map failure here marks the catalog for rebuild.
    int status = w.mapStatus();
    if (status != 0) {
        flags.doRebuildCatalog = true;
        return status;
    }
    // maxKeyLength must be 516 on HFS Plus and 37 on HFS; a header failure skips both the walk and
    // the count checks.
    const BTHeaderRec& h = st.catalog.header;
    // An empty catalog is judged by its own depth.
    if (h.firstLeafNode == 0 && h.treeDepth != 0)
        status = kDepthWithoutLeaves;
    else if (h.maxKeyLength != (large ? 516 : 37))
        status = kBadMaxKeyLength;
    uint64_t files = 0, folders = 0;
    // Only HFS Plus can compare case-sensitively.
    const bool caseSensitive = large && catalogIsCaseSensitive(st);
    if (status == 0 && h.firstLeafNode != 0) {
        Key previous;
        bool havePrevious = false;
        status = w.walk([&](uint32_t nodeNumber, const std::vector<uint8_t>& node, size_t j,
                            size_t off, size_t d, size_t end) -> int {
            const uint8_t* key = node.data() + off;
            const uint8_t* rec = node.data() + d;
            const size_t avail = end - d;
            Key k;
            // An unreadable key gives kBadCatalogKey on HFS Plus and the start code on HFS.
            if (!catalogKey(node, off, end, large, k))
                return large ? kBadCatalogKey : w.codes.start;
            // The type is a signed 16-bit word on HFS Plus and the first byte on HFS. Types other
            // than 1, 2 and 3 get only the order and index checks.
            const int type = large ? int16_t(be16(rec)) : rec[0];
            const size_t fileSize = large ? 248 : 102, folderSize = large ? 88 : 70;
            auto keyRule = [&]() {
                if (!large)
                    return true;
                const uint32_t kl = be16(key), n = be16(key + 6);
                // The key length must be 6 plus two bytes per name unit, with at least one unit,
                // so a 4-unit name needs a key length of 14.
                return kl >= 7 && n >= 1 && kl == 2 * n + 6;
            };
            if (type == 2) {
                if (avail < fileSize)
                    return w.codes.start;
                ++files;
                if (!keyRule())
                    return kBadCatalogKey;
                const uint32_t id = be32(rec + (large ? 8 : 20));
                // File ids below 16 fail, and a parent below 16 is allowed only when it is 2.
                if (id < 16)
                    return kBadFileID;
                if (k.parentID < 16 && k.parentID != 2)
                    return kBadParentID;
                ld.maxCNID = std::max(ld.maxCNID, id);
                // Each file, folder and thread record passes its ids to countLrgCatalogFolder, and
                // any nonzero answer ends the walk.
                if (const int r = countLrgCatalogFolder(ld, k.parentID, nullptr, 0))
                    return r;
                // HFS instead requires the signed word at 26 to be at most the one at 30, and the
                // one at 36 at most the one at 40.
                if (large) {
                    for (size_t fork : {88u, 168u}) {
                        // A 128-bit product keeps blocks times block size from overflowing; 3
                        // blocks of 4096 own 12288 bytes, so a 64-bit size of 12289 fails.
                        const unsigned __int128 owned =
                            static_cast<unsigned __int128>(be32(rec + fork + 12)) * st.volHeader.blockSize;
                        if (owned < be64(rec + fork))
                            return kForkSizeBeyondBlocks;
                    }
                } else if (int32_t(be32(rec + 26)) > int32_t(be32(rec + 30)) ||
                           int32_t(be32(rec + 36)) > int32_t(be32(rec + 40))) {
                    return kForkSizeBeyondBlocks;
                }
            } else if (type == 1) {
                if (avail < folderSize)
                    return w.codes.start;
                ++folders;
                if (!keyRule())
                    return kBadCatalogKey;
                const uint32_t id = be32(rec + (large ? 8 : 6));
                // Folder ids below 16 pass only when they are 2, and parents below 16 only when
                // they are 1 or 2.
                if (id < 16 && id != 2)
                    return kBadFolderID;
                if (k.parentID < 16 && k.parentID != 1 && k.parentID != 2)
                    return kBadParentID;
                ld.maxCNID = std::max(ld.maxCNID, id);
                // The valence is 32 bits on HFS Plus and 16 on HFS and goes with the folder's own
                // id, before the parent's call.
                uint32_t valence = large ? be32(rec + 4) : be16(rec + 4);
                if (const int r = countLrgCatalogFolder(ld, id, &valence, 0))
                    return r;
                if (const int r = countLrgCatalogFolder(ld, k.parentID, nullptr, 0))
                    return r;
            } else if (type == 3) {
                // A thread needs 10 bytes on HFS Plus with its parent at 4, or 14 bytes on HFS
                // with its parent at 10.
                if (avail < (large ? 10u : 14u))
                    return w.codes.start;
                const uint32_t threadParent = be32(rec + (large ? 4 : 10));
                if (const int r = countLrgCatalogFolder(ld, threadParent, nullptr, 0))
                    return r;
                if (const int r = countLrgCatalogFolder(ld, k.parentID, nullptr, 0))
                    return r;
            }
            // Every record after the first, of any type, must sort after the one before.
            if (havePrevious) {
                const int order =
                    large ? compareLrgCatRecs({previous.parentID, previous.name}, {k.parentID, k.name},
                                              caseSensitive)
                          : compareSmlCatRecs({previous.parentID, previous.macName},
                                              {k.parentID, k.macName});
                if (order >= 0)
                    return w.codes.order;
            }
            previous = k;
            havePrevious = true;
            if (!flags.doRebuildCatalog) {
                if (j == 0) {
                    uint32_t found = nodeNumber;
                    const int r = large ? searchLrgCatalog(st, k.parentID, k.name, nullptr, found)
                                        : searchSmlCatalog(st, k.parentID, k.macName, nullptr, found);
                    if (r != 0)
                        return r;
                }
                // File records check the fork at 88 (type 0x00) and at 168 (type 0xFF) on HFS
                // Plus. On HFS they check the extents at 74 against the size at 30, and at 86
                // against the size at 40.
                if (type == 2) {
                    const uint32_t id = be32(rec + (large ? 8 : 20));
                    if (large) {
                        if (const int r = lrgForkExtents(st, ld, rec + 88, 0x00, id))
                            return r;
                        if (const int r = lrgForkExtents(st, ld, rec + 168, 0xFF, id))
                            return r;
                    } else {
                        if (const int r = smlForkExtents(st, ld, rec + 74, be32(rec + 30), 0x00, id, true))
                            return r;
                        if (const int r = smlForkExtents(st, ld, rec + 86, be32(rec + 40), 0xFF, id, false))
                            return r;
                    }
                }
            }
            return 0;
        });
    }
    // Here the else-if chain keeps the first failing check, unlike finish, and adds the header's
    // file and folder counts.
    if (status == 0 && w.counted != h.leafRecords)
        status = w.codes.count1;
    if (status == 0) {
        const uint64_t used = h.totalNodes >= h.freeNodes ? h.totalNodes - h.freeNodes : 0;
        if (countBits(w.map, h.totalNodes) != used)
            status = kNodeMapMismatch;
        else if (w.counted != h.leafRecords)
            status = w.codes.count2;
        else if (h.firstLeafNode == 0 || w.lastWalked == h.lastLeafNode) {
            const uint64_t headerFiles = large ? st.volHeader.fileCount : st.volMDB.drFilCnt;
            const uint64_t headerFolders = large ? st.volHeader.folderCount : st.volMDB.drDirCnt;
            // The header's folder count must be one less than the folder records walked: 9 in the
            // header matches 10 records.
            if (files != headerFiles || folders != headerFolders + 1)
                status = kHeaderCountsOff;
        } else {
            status = w.codes.lastLeaf;
        }
    }
    // Count mismatches alone leave the catalog unmarked; every other failure marks it for rebuild.
    if (status != 0 && status != kHeaderCountsOff)
        flags.doRebuildCatalog = true;
    return status;
}

} // namespace

int validateLrgExtentRecs(EngineState& st, CatalogLoad& ld, CheckFlags& flags, uint8_t forkType,
                          uint32_t fileID, uint32_t missing)
{
    // A nonzero fileID checks one fork's extent records; zero walks the whole extents tree.
    if (fileID != 0)
        return extentsFork(st, ld, true, forkType, fileID, missing);
    return extentsWhole(st, ld, flags, true);
}

int validateSmlExtentRecs(EngineState& st, CatalogLoad& ld, CheckFlags& flags, uint8_t forkType,
                          uint32_t fileID, uint32_t missing)
{
    if (fileID != 0)
        return extentsFork(st, ld, false, forkType, fileID, missing);
    return extentsWhole(st, ld, flags, false);
}

int validateLrgCatalogRecs(EngineState& st, CatalogLoad& ld, CheckFlags& flags)
{
    return catalogCheck(st, ld, flags, true);
}

int validateSmlCatalogRecs(EngineState& st, CatalogLoad& ld, CheckFlags& flags)
{
    return catalogCheck(st, ld, flags, false);
}

} // namespace zk::engine
