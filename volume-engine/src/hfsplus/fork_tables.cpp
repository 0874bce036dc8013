// HFS Plus: header nodes and extent tables of the extents and catalog files.
#include <algorithm>
#include <cstring>
#include <new>

#include "zk/engine/block_io.h"
#include "zk/engine/byte_order.h"
#include "zk/engine/engine_codes.h"
#include "zk/engine/fork_tables.h"

namespace zk::engine {

namespace {

constexpr uint16_t kExtentsMaxKeyLength = 10;
constexpr uint16_t kCatalogMaxKeyLength = 516;
constexpr uint32_t kLargestNode = 32768;

bool powerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

struct LrgFile {
    TreeFile& file;
    HFSPlusForkData& fork;
    int type;
    uint32_t fileID;
    uint16_t maxKeyLength;
    uint16_t resetNodeSize;
    int missingCode;
    BTHeaderRec& display;
};

bool nodeSizeAcceptable(const LrgFile& f, uint32_t nodeSize, uint64_t fileSize)
{
    if (!powerOfTwo(nodeSize) || nodeSize < 512 || nodeSize > kLargestNode)
        return false;
    return fileSize != 0 && fileSize % nodeSize == 0 && (f.type != kStructCatalog || nodeSize >= 512);
}

// Rebuild mode: finds the node size of a header node whose record says
// nothing usable. Record 0 of a header node begins at byte 14, so the last two
// bytes of the node hold 14: the first sector whose last byte is 14 ends the
// node. Looks through at most the largest node size.
uint32_t findNodeSize(EngineState& st, const LrgFile& f, uint32_t blockBytes)
{
    std::vector<uint8_t> block(blockBytes);
    uint32_t sectorsSeen = 0;
    for (uint64_t blockIndex = 0; sectorsSeen < kLargestNode / 512; ++blockIndex) {
        const int result = eReadRawBlock(st, st.volFD, block.data(),
                                         f.file.nodeZero + blockIndex * st.allocationBlockSize,
                                         st.allocationBlockSize, f.type);
        if (result != 0)
            return 0;
        for (uint32_t s = 0; s < blockBytes / 512 && sectorsSeen < kLargestNode / 512; ++s) {
            ++sectorsSeen;
            if (block[size_t(s) * 512 + 511] == 14 && powerOfTwo(sectorsSeen))
                return sectorsSeen * 512;
        }
    }
    return 0;
}

int loadLrgFile(EngineState& st, LrgFile f)
{
    TreeFile& file = f.file;
    const bool rebuild = st.rebuildModeActive;
    const uint32_t blockBytes = st.volHeader.blockSize;
    const uint64_t B = st.allocationBlockSize;
    file.release();
    file.allocStartNode = 0;
    if (B == 0 || uint64_t(blockBytes) != B * 512)
        return f.missingCode;
    file.nodeZero = uint64_t(f.fork.extents[0].startBlock) * B + st.allocationBlockZero;
    if (f.fork.extents[0].blockCount == 0)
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
    bool descriptorRewritten = false;
    if (desc.kind != kBTHeaderNode && rebuild) {
        desc = BTNodeDescriptor{};
        desc.kind = kBTHeaderNode;
        desc.numRecords = 3;
        descriptorRewritten = true;
    }
    if (desc.kind != kBTHeaderNode) {
        file.release();
        return f.missingCode;
    }
    BTHeaderRec hdr{};
    recordFromDisk(file.dataBuffer.data() + 14, file.dataBuffer.size() - 14, hdr,
                   kSwapBTHeaderRec, st.sink());
    f.display = hdr;

    const uint64_t fileSize = f.fork.logicalSize;
    auto acceptable = [&] {
        return nodeSizeAcceptable(f, hdr.nodeSize, fileSize) &&
               hdr.maxKeyLength == f.maxKeyLength && hdr.totalNodes == fileSize / hdr.nodeSize;
    };
    if (!acceptable() || descriptorRewritten) {
        if (!rebuild) {
            file.release();
            return f.missingCode;
        }
        hdr.maxKeyLength = f.maxKeyLength;
        if (!nodeSizeAcceptable(f, hdr.nodeSize, fileSize)) {
            const uint32_t found = findNodeSize(st, f, blockBytes);
            if (found != 0)
                hdr.nodeSize = static_cast<uint16_t>(std::min<uint32_t>(found, kLargestNode));
        }
        const bool totalWrong = !nodeSizeAcceptable(f, hdr.nodeSize, fileSize) ||
                                hdr.totalNodes != fileSize / hdr.nodeSize;
        if (descriptorRewritten || totalWrong) {
            const uint32_t nodeSize = f.resetNodeSize;
            hdr = BTHeaderRec{};
            hdr.nodeSize = static_cast<uint16_t>(nodeSize);
            hdr.maxKeyLength = f.maxKeyLength;
            hdr.totalNodes = static_cast<uint32_t>(std::min<uint64_t>(fileSize / nodeSize,
                                                                        UINT32_MAX));
            hdr.freeNodes = hdr.totalNodes > 0 ? hdr.totalNodes - 1 : 0;
            hdr.clumpSize = static_cast<uint32_t>(fileSize);
            hdr.btreeType = 0;
            hdr.attributes = 2;
        }
    }
    // The rebuilt catalog is written with nodes of at least 4096 bytes.
    if (rebuild && f.type == kStructCatalog && hdr.nodeSize < 4096) {
        hdr.nodeSize = 4096;
        hdr.totalNodes = static_cast<uint32_t>(std::min<uint64_t>(fileSize / 4096, UINT32_MAX));
    }
    if (!powerOfTwo(hdr.nodeSize) || hdr.nodeSize < 512) {
        file.release();
        return f.missingCode;
    }
    recordToDisk(desc, file.dataBuffer.data(), file.dataBuffer.size(), kSwapNodeDescriptor,
                 st.sink());
    recordToDisk(hdr, file.dataBuffer.data() + 14, file.dataBuffer.size() - 14, kSwapBTHeaderRec,
                 st.sink());
    file.headerNode = desc;
    file.header = hdr;
    file.nodeSize = hdr.nodeSize;

    file.nodesPerAllocBlock = double(blockBytes) / double(hdr.nodeSize);
    file.nodeMultiplier = 1;
    try {
        if (file.nodesPerAllocBlock < 1.0) {
            file.nodeMultiplier = hdr.nodeSize / blockBytes;
            file.nodesPerAllocBlock = 1.0;
            file.dataBuffer.resize(hdr.nodeSize);
        }
        file.workBuffer.assign(size_t(blockBytes) * file.nodeMultiplier, 0);
    } catch (const std::bad_alloc&) {
        file.release();
        return kMemoryFull;
    }

    // Extent tables.
    file.working.clear();
    file.backupLarge.clear();
    if (rebuild) {
        const uint64_t blocks = uint64_t(hdr.totalNodes) * hdr.nodeSize / (B * 512);
        if (f.fork.totalBlocks != blocks && blocks <= UINT32_MAX)
            f.fork.totalBlocks = static_cast<uint32_t>(blocks);
    }
    std::vector<ExtentRow> overflow;
    uint64_t total = 0;
    bool ended = false;
    for (size_t j = 0; j < kExtentTableRecords && !ended; ++j) {
        ExtentRow row{};
        if (j == 0) {
            std::memcpy(row.large, f.fork.extents, sizeof row.large);
        } else {
            if (j == 1) {
                // The first record ran full: the rest lie in the extents tree.
                if (collectLrgOverflowRecords(st, f.fileID, 0, overflow) != 0)
                    break;
            }
            if (j - 1 >= overflow.size())
                break;
            row = overflow[j - 1];
        }
        for (int i = 0; i < 8; ++i) {
            HFSPlusExtentDescriptor& d = row.large[i];
            if (d.blockCount == 0) {
                ended = true;
                std::memset(&row.large[i], 0, sizeof(HFSPlusExtentDescriptor) * (8 - i));
                break;
            }
            if (rebuild && total + d.blockCount > f.fork.totalBlocks) {
                d.blockCount = static_cast<uint32_t>(f.fork.totalBlocks - std::min<uint64_t>(
                                                                               total, f.fork.totalBlocks));
                if (j == 0)
                    f.fork.extents[i].blockCount = d.blockCount;
                if (d.blockCount == 0) {
                    ended = true;
                    std::memset(&row.large[i], 0, sizeof(HFSPlusExtentDescriptor) * (8 - i));
                    if (j == 0)
                        std::memset(&f.fork.extents[i], 0,
                                    sizeof(HFSPlusExtentDescriptor) * (8 - i));
                    break;
                }
            }
            total += d.blockCount;
        }
        file.working[j] = row;
        file.backupLarge[j] = row;
    }
    file.totalFileBlocks = total;

    if (f.type == kStructCatalog) {
        const uint64_t covered = total * B * 512;
        if (f.fork.logicalSize != covered) {
            if (!rebuild) {
                file.release();
                return kFieldCatalogBlocks;
            }
            if (f.fork.extents[1].blockCount == 0 && f.fork.logicalSize / (B * 512) <= UINT32_MAX &&
                f.fork.logicalSize / (B * 512) > 0) {
                const auto blocks = static_cast<uint32_t>(f.fork.logicalSize / (B * 512));
                file.totalFileBlocks = blocks;
                f.fork.extents[0].blockCount = blocks;
                file.working[0].large[0].blockCount = blocks;
                file.backupLarge[0].large[0].blockCount = blocks;
            }
        }
    }
    return 0;
}

} // namespace

int collectLrgOverflowRecords(EngineState& st, uint32_t fileID, uint8_t forkType,
                              std::vector<ExtentRow>& rows)
{
    rows.clear();
    TreeFile& ext = st.extents;
    const BTHeaderRec& hdr = ext.header;
    if (ext.nodeSize < 512 || hdr.totalNodes == 0)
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
        const int result = readTreeNode(st, ext, kStructExtents, current, ext.nodeSize, node);
        if (result != 0)
            return result;
        BTNodeDescriptor desc{};
        recordFromDisk(node.data(), node.size(), desc, kSwapNodeDescriptor, st.sink());
        if (desc.kind != kBTLeafNode)
            return -6;
        const size_t offsetsStart = node.size() - 2 * (size_t(desc.numRecords) + 1);
        if (2 * (size_t(desc.numRecords) + 1) + 14 > node.size())
            return -6;
        for (uint16_t r = 0; r < desc.numRecords; ++r) {
            const size_t offset = be16(&node[node.size() - 2 * (size_t(r) + 1)]);
            if (offset < 14 || offset + 12 + 64 > offsetsStart)
                return -6;
            HFSPlusExtentKey key{};
            recordFromDisk(&node[offset], 12, key, kSwapExtentKey, st.sink());
            if (key.keyLength != 10)
                return -6;
            if (key.fileID == fileID && key.forkType == forkType) {
                ExtentRow row{};
                recordFromDisk(&node[offset + 12], 64, row, kSwapExtentRecord, st.sink());
                rows.push_back(row);
                found = true;
                if (rows.size() >= kExtentTableRecords)
                    return 0;
            } else if (found) {
                return 0;  // keys are ordered: the fork's records are all seen
            }
        }
        current = desc.fLink;
    }
    return 0;
}

int initExtLrgDataBuffer(EngineState& st)
{
    return loadLrgFile(st, LrgFile{st.extents, st.volHeader.extentsFile, kStructExtents, 3,
                                   kExtentsMaxKeyLength, 1024, kExtentsHeaderBad,
                                   st.rebuildDisplayRec.before.extentsHeader});
}

int initCatLrgDataBuffer(EngineState& st)
{
    return loadLrgFile(st, LrgFile{st.catalog, st.volHeader.catalogFile, kStructCatalog, 4,
                                   kCatalogMaxKeyLength, 4096, kCatalogHeaderBad,
                                   st.rebuildDisplayRec.before.catalogHeader});
}

void disposeExtDataBuffer(EngineState& st)
{
    st.extents.release();
}

void disposeCatDataBuffer(EngineState& st)
{
    st.catalog.release();
}

} // namespace zk::engine
