/*
 * Opens an HFS Plus or HFSX volume on a raw device and loads three of its special files into
 * memory: the extents-overflow tree, the allocation bitmap and the catalog tree. With them,
 * callers can ask whether a device block is allocated, which file owns it, and what the volume is
 * called. createVolParserWithDevice sets the order. setVolOffset turns the partition's first
 * device block into a byte offset, and parseVolume reads the header, stepping into an embedded
 * volume when a classic HFS wrapper is found. parseHFSPlusVolume then loads the extents file
 * before the allocation and catalog files, because those two may need the overflow tree for their
 * later extents. Every read in this file goes through readFromOffset, which adds mVolOffset, so
 * all other offsets here are relative to the volume start.
 */
#include "zk/ZKHFSVolParser.h"

#include "../rawvolume/byte_fields.h"
#include "zk/engine/byte_order.h"

#include <cstring>

namespace zk {

namespace {

// The volume header sits this many bytes into the volume; parseVolume and handleHFSWrapper both
// read 512 bytes from here.
constexpr std::uint32_t kHeaderOffset = 1024;
// appendExtent reads an extent in pieces of at most 8 << 20 = 8388608 bytes, so one large extent
// never asks the device for a single huge buffer.
constexpr std::uint32_t kReadChunk = 8u << 20;
// Catalog node IDs of the special files; readFullFile passes the ID on to the overflow tree when a
// fork needs more extents.
constexpr std::uint32_t kExtentsFileID = 3;
constexpr std::uint32_t kCatalogFileID = 4;
constexpr std::uint32_t kAllocationFileID = 6;
// volumeName looks up the thread record of this ID to get the volume's name.
constexpr std::uint32_t kRootFolderID = 2;

} // namespace

std::unique_ptr<ZKHFSVolParser> ZKHFSVolParser::createVolParserWithDevice(std::shared_ptr<ZKRawDevice> device,
                                                                          std::uint64_t partitionStart)
{
    if (!device)
        return nullptr;
    // Both steps must succeed, in this order; any failure yields nullptr, so a returned parser has
    // its header and all three special files loaded.
    std::unique_ptr<ZKHFSVolParser> parser(new ZKHFSVolParser(std::move(device)));
    if (!parser->setVolOffset(partitionStart) || !parser->parseVolume())
        return nullptr;
    return parser;
}

bool ZKHFSVolParser::setVolOffset(std::uint64_t partitionStart)
{
    mDevBlockSize = mDevNode->getBlockSize();
    // Rejects a zero block size and any product past INT64_MAX; with 512-byte device blocks,
    // partitionStart 2048 gives mVolOffset 1048576.
    if (mDevBlockSize == 0 || partitionStart > static_cast<std::uint64_t>(INT64_MAX) / mDevBlockSize)
        return false;
    mVolOffset = static_cast<std::int64_t>(partitionStart * mDevBlockSize);
    return true;
}

std::optional<Data> ZKHFSVolParser::readFromOffset(std::uint64_t volumeOffset, std::uint32_t count)
{
    // Guards the signed sum of mVolOffset and volumeOffset against overflow before the device is
    // asked.
    if (volumeOffset > static_cast<std::uint64_t>(INT64_MAX - mVolOffset))
        return std::nullopt;
    auto data = mDevNode->readFromOffset(mVolOffset + static_cast<std::int64_t>(volumeOffset), count);
    // A short read is a failure and a longer one is trimmed, so callers always get exactly count
    // bytes.
    if (!data || data->size() < count)
        return std::nullopt;
    data->resize(count);
    return std::move(*data);
}

bool ZKHFSVolParser::parseVolume()
{
    auto header = readFromOffset(kHeaderOffset, 512);
    if (!header)
        return false;
    mVolHeaderData = std::move(*header);
    // A classic HFS signature means these bytes are a wrapper's master directory block;
    // handleHFSWrapper then moves to the embedded volume before the HFS Plus checks run on its
    // header.
    if (bytes::be16(mVolHeaderData.data()) == engine::kHFSSigWord && !handleHFSWrapper())
        return false;
    return parseHFSPlusVolume();
}

// The HFS Plus volume of a wrapper starts at the wrapper's first allocation
// block plus the embedded extent's start, in wrapper allocation blocks.
bool ZKHFSVolParser::handleHFSWrapper()
{
    engine::HFSMasterDirectoryBlock mdb;
    if (!engine::recordFromDisk(mVolHeaderData.data(), mVolHeaderData.size(), mdb, engine::kSwapMDB))
        return false;
    // The wrapper is followed only when it embeds an HFS Plus volume and its allocation block size
    // is a nonzero multiple of 512.
    if (mdb.drEmbedSigWord != engine::kHFSPlusSigWord || mdb.drAlBlkSiz == 0 || mdb.drAlBlkSiz % 512 != 0)
        return false;
    // drAlBlSt counts 512-byte sectors, while the extent start counts wrapper allocation blocks:
    // drAlBlSt 8, startBlock 100 and drAlBlkSiz 4096 give 8 * 512 + 100 * 4096 = 413696 bytes.
    std::int64_t embedded = static_cast<std::int64_t>(mdb.drAlBlSt) * 512 +
                            static_cast<std::int64_t>(mdb.drEmbedExtent.startBlock) * mdb.drAlBlkSiz;
    // From here on every read, including the header reread below, is relative to the embedded
    // volume.
    mVolOffset += embedded;
    auto header = readFromOffset(kHeaderOffset, 512);
    if (!header)
        return false;
    mVolHeaderData = std::move(*header);
    return true;
}

bool ZKHFSVolParser::parseHFSPlusVolume()
{
    // The header with its five fork records, in host order.
    if (!engine::recordFromDisk(mVolHeaderData.data(), mVolHeaderData.size(), mVolHeader, engine::kSwapVolumeHeader))
        return false;
    if (mVolHeader.signature != engine::kHFSPlusSigWord && mVolHeader.signature != engine::kHFSXSigWord)
        return false;
    std::uint32_t bs = mVolHeader.blockSize;
    // (bs & (bs - 1)) is zero only for powers of two, so 4096 passes and 3072 fails; a block size
    // under 512 or an empty volume is also rejected.
    if (bs < 512 || (bs & (bs - 1)) != 0 || mVolHeader.totalBlocks == 0)
        return false;
    // The extents tree must exist before readFullFile can look up the overflow extents of the
    // allocation and catalog files; && stops at the first failure.
    bool ok = parseExtentsData() && parseAllocData() && parseCatalogData();
    // The catalog is attached whenever both trees were built, even when a later step reported
    // failure.
    if (mExtentsTree && mCatalogTree)
        mExtentsTree->setVolumeCatalog(mCatalogTree);
    return ok;
}

bool ZKHFSVolParser::appendExtent(Data& out, std::uint32_t start, std::uint32_t count)
{
    std::uint64_t blockSize = mVolHeader.blockSize;
    // Block numbers are widened to 64 bits before the multiply, so a large start block times the
    // block size cannot wrap.
    std::uint64_t offset = static_cast<std::uint64_t>(start) * blockSize;
    std::uint64_t remaining = static_cast<std::uint64_t>(count) * blockSize;
    while (remaining > 0) {
        // With 4096-byte blocks, 5000 blocks (20480000 bytes) are read as 8388608, 8388608 and
        // 3702784 bytes.
        auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, kReadChunk));
        auto bytes = readFromOffset(offset, n);
        if (!bytes)
            return false;
        // Any failed piece fails the extent; readFullFile then returns nullopt, so the partly
        // filled buffer is dropped.
        out.insert(out.end(), bytes->begin(), bytes->end());
        offset += n;
        remaining -= n;
    }
    return true;
}

std::optional<Data> ZKHFSVolParser::readFullFile(std::uint32_t fileID, const engine::HFSPlusForkData& fork,
                                                 bool withOverflow)
{
    std::uint64_t total = mVolHeader.totalBlocks;
    // A fork with no blocks, or with more blocks than the whole volume, is rejected before any
    // read.
    if (fork.totalBlocks == 0 || fork.totalBlocks > total)
        return std::nullopt;
    Data out;
    std::uint64_t blocks = 0;
    // Each extent must lie inside the volume and fit in what is left of the fork's block count
    // before its bytes are appended.
    auto take = [&](std::uint32_t start, std::uint32_t count) {
        // An extent outside the volume, or more blocks than the fork has,
        // fails the whole file.
        if (static_cast<std::uint64_t>(start) + count > total || blocks + count > fork.totalBlocks)
            return false;
        blocks += count;
        return appendExtent(out, start, count);
    };
    for (const auto& e : fork.extents) {
        // The inline extent list ends at the first entry with a zero start or a zero count.
        if (e.startBlock == 0 || e.blockCount == 0)
            break;
        if (!take(e.startBlock, e.blockCount))
            return std::nullopt;
    }
    // Overflow extents are consulted only when the inline ones fall short and the caller allows
    // it; parseExtentsData passes false for the extents file itself.
    if (blocks < fork.totalBlocks && withOverflow && mExtentsTree && !mExtentsTree->treeIsEmpty()) {
        for (const auto& e : mExtentsTree->extentsForCNID(fileID, 0)) {
            // Extra overflow extents beyond the fork's block count are ignored.
            if (blocks == fork.totalBlocks)
                break;
            if (!take(e.startBlock(), e.blockCount()))
                return std::nullopt;
        }
    }
    // A fork whose extents add up to fewer blocks than it declares is rejected as incomplete.
    if (blocks != fork.totalBlocks)
        return std::nullopt;
    // Reads are whole blocks, so the tail past logicalSize is cut: a 10000-byte file in three
    // 4096-byte blocks keeps 10000 of 12288 bytes.
    if (fork.logicalSize < out.size())
        out.resize(fork.logicalSize);
    return out;
}

bool ZKHFSVolParser::parseExtentsData()
{
    auto bytes = readFullFile(kExtentsFileID, mVolHeader.extentsFile, false);
    if (!bytes)
        return false;
    // The tree and the parser share this one buffer.
    mExtentsFileExtentData = std::make_shared<const Data>(std::move(*bytes));
    mExtentsTree = ZKHFSExtentsTree::createWithData(mExtentsFileExtentData, mVolHeader.blockSize);
    // An invalid or incomplete extents tree stops parsing before the allocation and catalog files
    // are read.
    return mExtentsTree && mExtentsTree->validTree() && mExtentsTree->extentsComplete();
}

bool ZKHFSVolParser::parseAllocData()
{
    auto bytes = readFullFile(kAllocationFileID, mVolHeader.allocationFile, true);
    if (!bytes)
        return false;
    // Kept as the raw bitmap that isBlockInUse reads bit by bit.
    mAllocFileExtentData = std::make_shared<const Data>(std::move(*bytes));
    return true;
}

bool ZKHFSVolParser::parseCatalogData()
{
    auto bytes = readFullFile(kCatalogFileID, mVolHeader.catalogFile, true);
    if (!bytes)
        return false;
    mCatalogFileExtentData = std::make_shared<const Data>(std::move(*bytes));
    mCatalogTree = ZKHFSCatalogTree::createWithData(mCatalogFileExtentData, mVolHeader.blockSize);
    return mCatalogTree && mCatalogTree->validTree();
}

std::string ZKHFSVolParser::volumeName() const
{
    // Goes from the root folder's leaf to its thread record to its name; any missing step falls
    // back to the fixed text below.
    if (mCatalogTree && mCatalogTree->validTree()) {
        if (auto leaf = mCatalogTree->leafNodeForCNID(kRootFolderID)) {
            if (auto thread = leaf->threadRecordForID(kRootFolderID)) {
                if (auto name = thread->getNodeName())
                    return *name;
            }
        }
    }
    return "Unknown Volume Name";
}

std::optional<std::uint32_t> ZKHFSVolParser::convertDeviceBlockToVolBlock(std::uint64_t deviceBlock) const
{
    // Same overflow guard as setVolOffset, for the device block's byte offset.
    if (mDevBlockSize == 0 || deviceBlock > static_cast<std::uint64_t>(INT64_MAX) / mDevBlockSize)
        return std::nullopt;
    std::uint64_t byte = deviceBlock * mDevBlockSize;
    // A block before the volume's first byte is outside it, however close.
    if (byte < static_cast<std::uint64_t>(mVolOffset))
        return std::nullopt;
    // With 512-byte device blocks, mVolOffset 1048576 and 4096-byte volume blocks, device block
    // 2056 is byte 1052672, which is 4096 bytes into the volume: volume block 1.
    std::uint64_t block = (byte - static_cast<std::uint64_t>(mVolOffset)) / mVolHeader.blockSize;
    // Blocks at or past totalBlocks lie outside the volume, so the result always fits in 32 bits.
    if (block >= mVolHeader.totalBlocks)
        return std::nullopt;
    return static_cast<std::uint32_t>(block);
}

bool ZKHFSVolParser::isBlockInUse(std::uint64_t deviceBlock) const
{
    if (!mAllocFileExtentData)
        return false;
    auto block = convertDeviceBlockToVolBlock(deviceBlock);
    // A block outside the volume, or past the end of the bitmap, counts as not in use.
    if (!block || *block / 8 >= mAllocFileExtentData->size())
        return false;
    // Bits run from the most significant bit of each byte: block 10 is byte 1 with mask 0x80 >> 2
    // = 0x20.
    return ((*mAllocFileExtentData)[*block / 8] & (0x80u >> (*block % 8))) != 0;
}

std::optional<std::string> ZKHFSVolParser::fileNameAtBlock(std::uint64_t deviceBlock)
{
    if (!mCatalogTree)
        return std::nullopt;
    auto block = convertDeviceBlockToVolBlock(deviceBlock);
    if (!block)
        return std::nullopt;
    // The leaf iterator is state held by the catalog tree, so each call resets it and scans from
    // the first leaf; the first file record that contains the block wins.
    mCatalogTree->resetLeafIterator();
    while (auto node = mCatalogTree->nextLeafNode()) {
        auto leaf = std::dynamic_pointer_cast<ZKHFSCatalogLeafNode>(node);
        if (!leaf)
            continue;
        for (const auto& file : leaf->fileRecords()) {
            if (file->containsVolumeBlock(*block, mExtentsTree.get()))
                return mCatalogTree->fullPathForCNID(file->getFileID());
        }
    }
    return std::nullopt;
}

} // namespace zk
