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

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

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
    const bool repair = st.rebuildModeActive && repairAllowed;
    const uint32_t blockBytes = st.volMDB.drAlBlkSiz;
    const uint64_t B = st.allocationBlockSize;
    file.release();
    file.allocStartNode = 0;
    if (B == 0 || uint64_t(blockBytes) != B * 512)
        return f.missingCode;
    file.nodeZero = uint64_t(f.extents[0].startBlock) * B + st.allocationBlockZero;
    if (f.extents[0].blockCount == 0)
        return f.missingCode;
    try {
        file.dataBuffer.assign(blockBytes, 0);
    } catch (const std::bad_alloc&) {
        return kMemoryFull;
    }
    int result = eReadRawBlock(st, st.volFD, file.dataBuffer.data(), file.nodeZero,
                               static_cast<uint32_t>(B), f.type);
    if (result != 0) {
        file.release();
        return result;
    }
    BTNodeDescriptor desc{};
    recordFromDisk(file.dataBuffer.data(), file.dataBuffer.size(), desc, kSwapNodeDescriptor,
                   st.sink());
    if (desc.kind != kBTHeaderNode && repair) {
        desc = BTNodeDescriptor{};
        desc.kind = kBTHeaderNode;
        desc.numRecords = 3;
    }
    if (desc.kind != kBTHeaderNode) {
        file.release();
        return f.missingCode;
    }
    BTHeaderRec hdr{};
    recordFromDisk(file.dataBuffer.data() + 14, file.dataBuffer.size() - 14, hdr,
                   kSwapBTHeaderRec, st.sink());
    f.display = hdr;
    const uint32_t expectedNodes = fileSizeOf(f) / kHFSNodeSize;
    const bool acceptable = hdr.nodeSize == kHFSNodeSize && hdr.maxKeyLength == f.maxKeyLength &&
                            hdr.totalNodes == expectedNodes;
    if (!acceptable) {
        if (!repair) {
            file.release();
            return f.missingCode;
        }
        hdr.maxKeyLength = f.maxKeyLength;
        hdr.nodeSize = kHFSNodeSize;
        if (hdr.totalNodes != expectedNodes)
            hdr.totalNodes = expectedNodes;
    }
    recordToDisk(desc, file.dataBuffer.data(), file.dataBuffer.size(), kSwapNodeDescriptor,
                 st.sink());
    recordToDisk(hdr, file.dataBuffer.data() + 14, file.dataBuffer.size() - 14, kSwapBTHeaderRec,
                 st.sink());
    file.headerNode = desc;
    file.header = hdr;
    file.nodeSize = kHFSNodeSize;
    file.nodesPerAllocBlock = double(blockBytes) / kHFSNodeSize;
    file.nodeMultiplier = 1;
    try {
        file.workBuffer.assign(blockBytes, 0);
    } catch (const std::bad_alloc&) {
        file.release();
        return kMemoryFull;
    }

    file.working.clear();
    file.backupSmall.clear();
    const bool fixCatalog = st.rebuildModeActive && f.type == kStructCatalog;
    if (fixCatalog && fileSizeOf(f) != uint64_t(hdr.totalNodes) * hdr.nodeSize &&
        uint64_t(hdr.totalNodes) * hdr.nodeSize <= UINT32_MAX)
        setFileSize(f, hdr.totalNodes * uint32_t(hdr.nodeSize));
    const uint64_t limitBlocks = blockBytes ? fileSizeOf(f) / blockBytes : 0;
    std::vector<ExtentRow> overflow;
    uint64_t total = 0;
    bool ended = false;
    for (size_t j = 0; j < kExtentTableRecords && !ended; ++j) {
        ExtentRow row{};
        if (j == 0) {
            std::memcpy(row.small, f.extents, sizeof(HFSExtentDescriptor) * 3);
        } else {
            if (j == 1 && collectSmlOverflowRecords(st, f.fileID, 0, overflow) != 0)
                break;
            if (j - 1 >= overflow.size())
                break;
            row = overflow[j - 1];
        }
        for (int i = 0; i < 3; ++i) {
            HFSExtentDescriptor& d = row.small[i];
            if (d.blockCount == 0) {
                ended = true;
                std::memset(&row.small[i], 0, sizeof(HFSExtentDescriptor) * (3 - i));
                break;
            }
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
    TreeFile& ext = st.extents;
    const BTHeaderRec& hdr = ext.header;
    if (ext.nodeSize != kHFSNodeSize || hdr.totalNodes == 0)
        return -3;
    if (hdr.leafRecords == 0 || hdr.firstLeafNode == 0)
        return 1;
    std::vector<uint8_t> visited((hdr.totalNodes + 7) / 8, 0);
    std::vector<uint8_t> node;
    uint32_t current = hdr.firstLeafNode;
    bool found = false;
    for (uint32_t steps = 0; current != 0 && steps < hdr.totalNodes; ++steps) {
        if (current >= hdr.totalNodes || (visited[current / 8] & (0x80 >> (current % 8))))
            return -4;
        visited[current / 8] |= static_cast<uint8_t>(0x80 >> (current % 8));
        const int result = readTreeNode(st, ext, kStructExtents, current, kHFSNodeSize, node);
        if (result != 0)
            return result;
        BTNodeDescriptor desc{};
        recordFromDisk(node.data(), node.size(), desc, kSwapNodeDescriptor, st.sink());
        if (desc.kind != kBTLeafNode)
            return -6;
        if (2 * (size_t(desc.numRecords) + 1) + 14 > node.size())
            return -6;
        const size_t offsetsStart = node.size() - 2 * (size_t(desc.numRecords) + 1);
        for (uint16_t r = 0; r < desc.numRecords; ++r) {
            const size_t offset = be16(&node[node.size() - 2 * (size_t(r) + 1)]);
            if (offset < 14 || offset + 8 + 12 > offsetsStart)
                return -6;
            uint8_t key[8];
            std::memcpy(key, &node[offset], 8);
            if (key[0] != 7)
                return -6;
            DoByteSwap(kSwapHFSExtentKey, key, sizeof key, st.sink());
            uint32_t keyFileID = 0;
            std::memcpy(&keyFileID, key + 2, 4);
            if (keyFileID == fileID && key[1] == forkType) {
                ExtentRow row{};
                std::memcpy(row.small, &node[offset + 8], 12);
                DoByteSwap(kSwapHFSExtentRecord, row.small, 12, st.sink());
                rows.push_back(row);
                found = true;
                if (rows.size() >= kExtentTableRecords)
                    return 0;
            } else if (found) {
                return 0;
            }
        }
        current = desc.fLink;
    }
    return 0;
}

int initExtSmlDataBuffer(EngineState& st, bool repairAllowed)
{
    return loadSmlFile(st,
                       SmlFile{st.extents, st.volMDB.drXTExtRec, st.volMDB,
                               kStructExtents, 3, 7, kExtentsHeaderBad,
                               st.rebuildDisplayRec.before.extentsHeader},
                       repairAllowed);
}

int initCatSmlDataBuffer(EngineState& st, bool repairAllowed)
{
    return loadSmlFile(st,
                       SmlFile{st.catalog, st.volMDB.drCTExtRec, st.volMDB,
                               kStructCatalog, 4, 37, kCatalogHeaderBad,
                               st.rebuildDisplayRec.before.catalogHeader},
                       repairAllowed);
}

} // namespace zk::engine
