/*
 * Reads and writes the allocation bitmap of an HFS Plus volume, including one embedded in an HFS
 * wrapper, and sets or clears runs of its bits in memory. The volume header, master directory
 * block and bitmap buffer are file-level globals that callers fill before use. prepare checks
 * them, allocationExtents gathers every extent of the allocation file, and walk moves the file one
 * allocation block at a time between myBitmapHandle and the device. setBits and clrBits change
 * only the in-memory copy, so vBWriteLrgVolBitmap must follow for changes to reach the disk.
 */
#include "zk/raw_volume.h"

#include "zk/ZKHFSExtentsTree.h"

#include <cstdio>

namespace zk {

// All three must hold the current volume's header, its master directory block, and a bitmap buffer
// of at least allocationFile.totalBlocks * blockSize bytes before any call below.
engine::HFSPlusVolumeHeader volHeaderLocal{};
engine::HFSMasterDirectoryBlock volMDBLocal{};
ZKHandle myBitmapHandle;

namespace {

constexpr std::uint32_t kAllocationFileID = 6;

// Where the allocation file lies, in 512-byte sectors and allocation blocks; a fresh one is built
// for each read or write.
struct Layout {
    std::uint32_t sectorsPerBlock = 0;
    std::uint64_t volumeStart = 0; // 512-byte block of the HFS Plus volume's block 0
    // Extents in file order, so their blocks laid end to end form the bitmap from byte 0.
    std::vector<engine::HFSPlusExtentDescriptor> extents;
};

std::uint64_t embeddedStart()
{
    // Anything other than an HFS wrapper holding an HFS Plus volume starts at sector 0 of the
    // partition.
    if (volMDBLocal.drSigWord != engine::kHFSSigWord || volMDBLocal.drEmbedSigWord != engine::kHFSPlusSigWord)
        return 0;
    // Example: drAlBlSt 6, drAlBlkSiz 4096 (8 sectors per block) and an embedded extent starting
    // at block 10 give sector 6 + 80 = 86.
    return volMDBLocal.drAlBlSt +
           static_cast<std::uint64_t>(volMDBLocal.drEmbedExtent.startBlock) * (volMDBLocal.drAlBlkSiz / 512);
}

// The allocation file's extents: the eight of the volume header, then its
// overflow extents from the extents B-tree (read through the device), up to
// the file's block count. 0, -5 (extents file unreadable) or -50 (extents
// missing, outside the volume, or more than the file has).
std::int16_t allocationExtents(ZKRawDevice& device, Layout& layout)
{
    const auto& vh = volHeaderLocal;
    std::uint64_t blocks = 0;
    auto take = [&](std::uint32_t start, std::uint32_t count) {
        // Rejects an extent that runs past the volume, or that would give the file more blocks
        // than its header records.
        if (static_cast<std::uint64_t>(start) + count > vh.totalBlocks || blocks + count > vh.allocationFile.totalBlocks)
            return false;
        layout.extents.push_back({start, count});
        blocks += count;
        return true;
    };
    for (const auto& e : vh.allocationFile.extents) {
        // The header's extent list ends at the first empty record.
        if (e.blockCount == 0)
            break;
        if (!take(e.startBlock, e.blockCount))
            return kZKParamErr;
    }
    // When the header's extents already cover the file, the extents tree is never read.
    if (blocks == vh.allocationFile.totalBlocks)
        return kZKRawNoErr;

    // Overflow extents: the extents file has no overflow of its own.
    auto tree = std::make_shared<Data>();
    std::uint64_t treeBlocks = 0;
    for (const auto& e : vh.extentsFile.extents) {
        if (e.blockCount == 0)
            break;
        if (static_cast<std::uint64_t>(e.startBlock) + e.blockCount > vh.totalBlocks)
            return kZKParamErr;
        std::size_t at = tree->size();
        tree->resize(at + static_cast<std::size_t>(e.blockCount) * vh.blockSize);
        // Volume block numbers become partition sectors by adding the embedded volume's start.
        std::uint64_t first = layout.volumeStart + static_cast<std::uint64_t>(e.startBlock) * layout.sectorsPerBlock;
        std::int16_t rc = ReadRawBlock(device, tree->data() + at, first, e.blockCount * layout.sectorsPerBlock);
        if (rc != kZKRawNoErr)
            return rc;
        treeBlocks += e.blockCount;
    }
    if (treeBlocks != vh.extentsFile.totalBlocks)
        return kZKParamErr;
    // Bytes past the extents file's logical size are cut, so the tree parser sees only the file's
    // contents.
    if (vh.extentsFile.logicalSize < tree->size())
        tree->resize(vh.extentsFile.logicalSize);
    auto extents = ZKHFSExtentsTree::createWithData(tree, vh.blockSize);
    if (!extents || !extents->validTree() || !extents->extentsComplete())
        return kZKParamErr;
    // Overflow extents are taken in the order the tree returns them, and only until the file's
    // block count is reached.
    for (const auto& e : extents->extentsForCNID(kAllocationFileID, 0)) {
        if (blocks == vh.allocationFile.totalBlocks)
            break;
        if (!take(e.startBlock(), e.blockCount()))
            return kZKParamErr;
    }
    return blocks == vh.allocationFile.totalBlocks ? kZKRawNoErr : kZKParamErr;
}

std::int16_t prepare(ZKRawDevice& device, std::uint64_t partitionStart, Layout& layout)
{
    std::uint32_t blockSize = volHeaderLocal.blockSize;
    // The block size must be a whole multiple of 512, so that each allocation block maps to whole
    // sectors.
    if (blockSize < 512 || blockSize % 512 != 0)
        return kZKParamErr;
    std::uint64_t bitmapBytes = static_cast<std::uint64_t>(volHeaderLocal.allocationFile.totalBlocks) * blockSize;
    // A missing or too small bitmap buffer fails before any I/O.
    if (!myBitmapHandle || myBitmapHandle->size() < bitmapBytes)
        return kZKParamErr;
    layout.sectorsPerBlock = blockSize / 512;
    layout.volumeStart = partitionStart + embeddedStart();
    return allocationExtents(device, layout);
}

template <class Transfer>
std::int16_t walk(ZKRawDevice& device, std::uint64_t partitionStart, Transfer transfer)
{
    Layout layout;
    std::int16_t rc = prepare(device, partitionStart, layout);
    if (rc != kZKRawNoErr)
        return rc;
    std::size_t blockBytes = volHeaderLocal.blockSize;
    std::uint64_t k = 0;
    for (const auto& e : layout.extents) {
        for (std::uint32_t j = 0; j < e.blockCount; ++j, ++k) {
            // k counts allocation blocks through the file, so file block k lands at byte k *
            // blockSize of the buffer. Example: with 8 sectors per block, volumeStart 86 and an
            // extent at block 3, that extent's first block is sector 86 + 24 = 110.
            std::uint64_t sector = layout.volumeStart + (static_cast<std::uint64_t>(e.startBlock) + j) * layout.sectorsPerBlock;
            rc = transfer(myBitmapHandle->data() + k * blockBytes, sector, layout.sectorsPerBlock);
            // The first failed transfer stops the walk; on a read, the blocks before it are
            // already in the buffer.
            if (rc != kZKRawNoErr)
                return rc;
        }
    }
    return kZKRawNoErr;
}

void changeBits(std::uint32_t firstBit, std::uint32_t count, bool set, const char* name)
{
    if (count == 0)
        return;
    // An absent buffer counts as zero bits, so any nonzero run then logs and returns.
    std::uint64_t bits = myBitmapHandle ? static_cast<std::uint64_t>(myBitmapHandle->size()) * 8 : 0;
    // A run that passes the end of the buffer is logged and changes nothing, not even its in-range
    // part.
    if (static_cast<std::uint64_t>(firstBit) + count > bits) {
        std::fprintf(stderr, "vBerth %s error startBlock: %ld, blockCount: %ld \n", name, static_cast<long>(firstBit),
                     static_cast<long>(count));
        return;
    }
    Data& map = *myBitmapHandle;
    for (std::uint64_t bit = firstBit; bit < static_cast<std::uint64_t>(firstBit) + count; ++bit) {
        // Bits run most significant first: bit 10 is in byte 1, with mask 0x80 >> 2 = 0x20.
        auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
        if (set)
            map[bit / 8] |= mask;
        else
            map[bit / 8] &= static_cast<std::uint8_t>(~mask);
    }
}

} // namespace

std::int16_t vBReadLrgVolBitmap(ZKRawDevice& device, std::uint64_t partitionStart)
{
    // Fills myBitmapHandle from disk; vBWriteLrgVolBitmap writes the same layout back.
    return walk(device, partitionStart, [&](std::uint8_t* at, std::uint64_t sector, std::uint32_t count) {
        return ReadRawBlock(device, at, sector, count);
    });
}

std::int16_t vBWriteLrgVolBitmap(ZKRawDevice& device, std::uint64_t partitionStart)
{
    return walk(device, partitionStart, [&](std::uint8_t* at, std::uint64_t sector, std::uint32_t count) {
        return WriteRawBlock(device, at, sector, count);
    });
}

void setBits(std::uint32_t firstBit, std::uint32_t count)
{
    changeBits(firstBit, count, true, "setBits");
}

void clrBits(std::uint32_t firstBit, std::uint32_t count)
{
    changeBits(firstBit, count, false, "clrBits");
}

} // namespace zk
