// Plain HFS: header nodes and extent tables of the extents and catalog files.
#include <algorithm>
#include <cstring>
#include <new>

#include "zk/engine/block_io.h"
#include "zk/engine/byte_order.h"
#include "zk/engine/engine_codes.h"
#include "zk/engine/fork_tables.h"

namespace zk::engine {

namespace {

constexpr uint16_t kHFSNodeSize = 512;

// Gathers what loadSmlFile needs for one of the two trees. The members are references or a pointer
// into st, so header and MDB edits made through a copy of this struct still reach the engine
// state.
struct SmlFile {
    TreeFile& file;
    HFSExtentDescriptor* extents;  // the MDB's three descriptors
    HFSMasterDirectoryBlock& mdb;
    int type;
    uint32_t fileID;
    uint16_t maxKeyLength;
    int missingCode;
    BTHeaderRec& display;
};

// Any type other than kStructCatalog is read as the extents file.
uint32_t fileSizeOf(const SmlFile& f)
{
    return f.type == kStructCatalog ? f.mdb.drCTFlSize : f.mdb.drXTFlSize;
}

void setFileSize(SmlFile& f, uint32_t size)
{
    if (f.type == kStructCatalog)
        f.mdb.drCTFlSize = size;
    else
        f.mdb.drXTFlSize = size;
}

int loadSmlFile(EngineState& st, SmlFile f, bool repairAllowed)
{
    TreeFile& file = f.file;
    // Header repair needs both rebuild mode and the caller's permission; otherwise an unacceptable
    // header is an error.
    const bool repair = st.rebuildModeActive && repairAllowed;
    const uint32_t blockBytes = st.volMDB.drAlBlkSiz;
    BTNodeDescriptor desc{};
    BTHeaderRec hdr{};
    bool rewritten = false;
    if (const int r = readHeaderNode(st, file, f.type, f.extents[0].startBlock,
                                     f.extents[0].blockCount == 0, blockBytes, repair,
                                     f.missingCode, desc, hdr, rewritten))
        return r;
    // The header is copied for display as it was read, before any correction below.
    f.display = hdr;
    // A valid header has 512-byte nodes, the expected key length and one node per 512 bytes of the
    // MDB file size; a drCTFlSize of 262144 expects 512 nodes.
    const uint32_t expectedNodes = fileSizeOf(f) / kHFSNodeSize;
    const bool acceptable = hdr.nodeSize == kHFSNodeSize && hdr.maxKeyLength == f.maxKeyLength &&
                            hdr.totalNodes == expectedNodes;
    if (!acceptable) {
        // Without repair, the tree is released and the file's own bad-header code is returned.
        if (!repair) {
            file.release();
            return f.missingCode;
        }
        hdr.maxKeyLength = f.maxKeyLength;
        hdr.nodeSize = kHFSNodeSize;
        if (hdr.totalNodes != expectedNodes)
            hdr.totalNodes = expectedNodes;
    }
    storeHeaderNode(st, file, desc, hdr);
    // With 4096-byte allocation blocks this is 8 nodes per block.
    file.nodesPerAllocBlock = double(blockBytes) / kHFSNodeSize;
    file.nodeMultiplier = 1;
    try {
        // The work buffer holds one allocation block; running out of memory releases the tree and
        // returns kMemoryFull.
        file.workBuffer.assign(blockBytes, 0);
    } catch (const std::bad_alloc&) {
        file.release();
        return kMemoryFull;
    }

    file.working.clear();
    file.backupSmall.clear();
    const bool fixCatalog = st.rebuildModeActive && f.type == kStructCatalog;
    // Past the check above, totalNodes equals the file size divided by 512, so this only trims the
    // catalog size to whole nodes: 262300 bytes give 512 nodes and a new size of 262144.
    if (fixCatalog && fileSizeOf(f) != uint64_t(hdr.totalNodes) * hdr.nodeSize &&
        uint64_t(hdr.totalNodes) * hdr.nodeSize <= UINT32_MAX)
        setFileSize(f, hdr.totalNodes * uint32_t(hdr.nodeSize));
    // This is the upper bound, in allocation blocks, for the catalog's extents when trimming; a
    // zero block size gives zero.
    const uint64_t limitBlocks = blockBytes ? fileSizeOf(f) / blockBytes : 0;
    std::vector<ExtentRow> overflow;
    uint64_t total = 0;
    bool ended = false;
    // Row 0 comes from the MDB's three descriptors and later rows come from the file's overflow
    // records. The list ends at a zero block count or at the table's row limit.
    for (size_t j = 0; j < kExtentTableRecords && !ended; ++j) {
        ExtentRow row{};
        if (j == 0) {
            std::memcpy(row.small, f.extents, sizeof(HFSExtentDescriptor) * 3);
        } else {
            if (j == 1) {
                // An empty extents tree ends the list; one that cannot be
                // read is an error, never a shorter list.
                const int r = collectSmlOverflowRecords(st, f.fileID, 0, overflow);
                if (r == 1)
                    break;
                if (r != 0) {
                    f.file.release();
                    return r;
                }
            }
            // The overflow rows are collected once, at row 1, and indexed from there; running out
            // of them ends the list.
            if (j - 1 >= overflow.size())
                break;
            row = overflow[j - 1];
        }
        for (int i = 0; i < 3; ++i) {
            HFSExtentDescriptor& d = row.small[i];
            // A zero count ends the fork, and the rest of the row is cleared so no stale
            // descriptor follows it.
            if (d.blockCount == 0) {
                ended = true;
                std::memset(&row.small[i], 0, sizeof(HFSExtentDescriptor) * (3 - i));
                break;
            }
            // Trims the extent that crosses the limit: with a limit of 100, 90 blocks counted and
            // a count of 20, the count becomes 10. A trim in row 0 is copied back into the MDB,
            // and a trim to zero ends the list.
            if (fixCatalog && total + d.blockCount > limitBlocks) {
                d.blockCount = static_cast<uint16_t>(limitBlocks - std::min(total, limitBlocks));
                if (j == 0)
                    f.extents[i].blockCount = d.blockCount;
                if (d.blockCount == 0) {
                    ended = true;
                    break;
                }
            }
            total += d.blockCount;
        }
        // The working and backup tables start out identical.
        file.working[j] = row;
        file.backupSmall[j] = row;
    }
    file.totalFileBlocks = total;
    return 0;
}

} // namespace

int collectSmlOverflowRecords(EngineState& st, uint32_t fileID, uint8_t forkType,
                              std::vector<ExtentRow>& rows)
{
    rows.clear();
    bool found = false;
    // The visitor returns 0 to keep walking and 1 once a run of matching records has ended or the
    // row limit is reached. It returns -6 for a record too short for an 8-byte key plus one
    // 12-byte, three-descriptor record, or for a key length other than 7.
    return walkExtentLeaves(st, kHFSNodeSize, [&](const uint8_t* record, size_t available) {
        // Key: length 7, fork type, file ID, start block; the record follows at 8.
        if (available < 8 + 12 || record[0] != 7)
            return -6;
        uint8_t key[8];
        std::memcpy(key, record, sizeof key);
        DoByteSwap(kSwapHFSExtentKey, key, sizeof key, st.sink());
        uint32_t keyFileID = 0;
        std::memcpy(&keyFileID, key + 2, 4);
        // Matching records are taken to lie together in the leaves: a mismatch before the first
        // match keeps walking, and a mismatch after it ends the walk.
        if (keyFileID != fileID || key[1] != forkType)
            return found ? 1 : 0;
        ExtentRow row{};
        std::memcpy(row.small, record + 8, 12);
        DoByteSwap(kSwapHFSExtentRecord, row.small, 12, st.sink());
        rows.push_back(row);
        found = true;
        return rows.size() >= kExtentTableRecords ? 1 : 0;
    });
}

int initExtSmlDataBuffer(EngineState& st, bool repairAllowed)
{
    // The extents file is file ID 3 with 7-byte keys.
    return loadSmlFile(st,
                       SmlFile{st.extents, st.volMDB.drXTExtRec, st.volMDB,
                               kStructExtents, 3, 7, kExtentsHeaderBad,
                               st.rebuildDisplayRec.before.extentsHeader},
                       repairAllowed);
}

int initCatSmlDataBuffer(EngineState& st, bool repairAllowed)
{
    // The catalog file is file ID 4 with keys of up to 37 bytes.
    return loadSmlFile(st,
                       SmlFile{st.catalog, st.volMDB.drCTExtRec, st.volMDB,
                               kStructCatalog, 4, 37, kCatalogHeaderBad,
                               st.rebuildDisplayRec.before.catalogHeader},
                       repairAllowed);
}

} // namespace zk::engine
