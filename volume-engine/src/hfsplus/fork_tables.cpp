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

constexpr uint32_t kBigKeys = 0x2;
constexpr uint32_t kVariableIndexKeys = 0x4;
constexpr uint8_t kCaseFoldingCompare = 0xCF;
constexpr uint8_t kBinaryCompare = 0xBC;

bool powerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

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
// node; only powers of two are node sizes. Looks through at most the largest
// node size and never past the file's first extent; a read error ends the
// search with nothing found.
uint32_t findNodeSize(EngineState& st, const LrgFile& f, uint32_t blockBytes)
{
    std::vector<uint8_t> block(blockBytes);
    uint32_t sectorsSeen = 0;
    const uint64_t firstExtentBlocks = f.fork.extents[0].blockCount;
    for (uint64_t blockIndex = 0; sectorsSeen < kLargestNode / 512 && blockIndex < firstExtentBlocks;
         ++blockIndex) {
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

// The key compare type of a reset header: an HFSX catalog keeps a valid type
// of its header (case-folding or binary) and otherwise compares binary, so
// that names differing only in case stay apart; the HFS Plus catalog keeps
// the case-folding type or 0; the extents tree takes 0.
uint8_t keyCompareTypeFor(const EngineState& st, const LrgFile& f, uint8_t fromHeader)
{
    if (f.type != kStructCatalog)
        return 0;
    if (st.volHeader.signature == kHFSXSigWord)
        return (fromHeader == kCaseFoldingCompare || fromHeader == kBinaryCompare) ? fromHeader
                                                                                   : kBinaryCompare;
    return fromHeader == kCaseFoldingCompare ? fromHeader : 0;
}

int loadLrgFile(EngineState& st, LrgFile f)
{
    TreeFile& file = f.file;
    const bool rebuild = st.rebuildModeActive;
    const uint32_t blockBytes = st.volHeader.blockSize;
    const uint64_t B = st.allocationBlockSize;
    BTNodeDescriptor desc{};
    BTHeaderRec hdr{};
    bool descriptorRewritten = false;
    if (const int r = readHeaderNode(st, file, f.type, f.fork.extents[0].startBlock,
                                     f.fork.extents[0].blockCount == 0, blockBytes, rebuild,
                                     f.missingCode, desc, hdr, descriptorRewritten))
        return r;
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
            // A valid node size (from the header or found on the disk) is
            // kept: the nodes on the disk have that size whatever the usual
            // one is. Only when none is known does the usual size stand.
            const uint32_t nodeSize = nodeSizeAcceptable(f, hdr.nodeSize, fileSize)
                                          ? hdr.nodeSize
                                          : f.resetNodeSize;
            const uint8_t compareType = hdr.keyCompareType;
            hdr = BTHeaderRec{};
            hdr.nodeSize = static_cast<uint16_t>(nodeSize);
            hdr.maxKeyLength = f.maxKeyLength;
            hdr.totalNodes = static_cast<uint32_t>(std::min<uint64_t>(fileSize / nodeSize,
                                                                        UINT32_MAX));
            hdr.freeNodes = hdr.totalNodes > 0 ? hdr.totalNodes - 1 : 0;
            hdr.clumpSize = static_cast<uint32_t>(fileSize);
            hdr.btreeType = 0;
            // Big keys in both trees; catalog index keys are of variable length.
            hdr.attributes = f.type == kStructCatalog ? kBigKeys | kVariableIndexKeys : kBigKeys;
            hdr.keyCompareType = keyCompareTypeFor(st, f, compareType);
        }
    }
    if (!powerOfTwo(hdr.nodeSize) || hdr.nodeSize < 512) {
        file.release();
        return f.missingCode;
    }
    storeHeaderNode(st, file, desc, hdr);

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
                // An empty tree ends the list; a tree that cannot be read is
                // an error, never a shorter list.
                const int r = collectLrgOverflowRecords(st, f.fileID, 0, overflow);
                if (r == 1)
                    break;
                if (r != 0) {
                    file.release();
                    return r;
                }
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
    bool found = false;
    return walkExtentLeaves(st, st.extents.nodeSize, [&](const uint8_t* record, size_t available) {
        if (available < 12 + 64)
            return -6;
        HFSPlusExtentKey key{};
        recordFromDisk(record, 12, key, kSwapExtentKey, st.sink());
        if (key.keyLength != 10)
            return -6;
        if (key.fileID != fileID || key.forkType != forkType)
            return found ? 1 : 0;  // keys are ordered: the fork's records are all seen
        ExtentRow row{};
        recordFromDisk(record + 12, 64, row, kSwapExtentRecord, st.sink());
        rows.push_back(row);
        found = true;
        return rows.size() >= kExtentTableRecords ? 1 : 0;
    });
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
