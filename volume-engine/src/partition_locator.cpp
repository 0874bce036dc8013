// The emergency partition locator and the fragment tables.
#include "zk/engine/partition_locator.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "zk/DeviceNames.h"
#include "zk/engine/byte_order.h"

namespace zk::engine {

// locateGUID compares these bytes with bytes 16 to 31 of each used entry after swapping it; the
// 1-based index of the match becomes the partition number.
const std::array<uint8_t, 16> kEmergencyPartitionGUID = {
    0x4F, 0xA3, 0x0A, 0x37, 0x17, 0xF4, 0x4B, 0xF0,
    0x92, 0x70, 0x0B, 0x4D, 0x8E, 0x9F, 0x3C, 0xC4,
};

namespace {

constexpr uint16_t kDriverDescriptorSig = 0x4552;   // "ER"
constexpr uint16_t kPartitionMapSig = 0x504D;       // "PM"
constexpr uint16_t kOldPartitionMapSig = 0x5453;    // "TS"
constexpr size_t kSector = 512;

// Copies through memcpy so a field at any alignment can be read. The value comes out in host
// order, so the bytes must already be swapped.
template <class T>
T hostField(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint16_t bigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A fixed-size text field of a partition entry, up to its first zero byte.
std::string textField(const uint8_t* p, size_t size)
{
    size_t n = 0;
    while (n < size && p[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Apple partition map: entries 1 .. the map's count, each at sector k x j.
int locateApple(RawDisks& disks, int fd, uint64_t sectors, const uint8_t* block0,
                const std::string& name, LocateResult& result)
{
    // k is the block size from block 0, counted in 512-byte sectors, kept to 7 bits, with 0 taken
    // as 1. A size of 2048 gives k = 4, so entry j lies at sector 4j.
    uint32_t k = (bigEndian16(block0 + 2) / kSector) & 0x7F;
    if (k == 0)
        k = 1;
    uint8_t sector[kSector];
    uint8_t entry[kSector];
    // A read failure or a missing signature returns 0 with no partition set, so the caller moves
    // on to the next disk.
    if (ReadRawBlock(disks, fd, sector, k, 1) != 0)
        return 0;
    BlockMoveByteSwap(sector, entry, kSector, kSwapPartitionMapEntry);
    const uint16_t sig = hostField<uint16_t>(entry);
    if (sig != kPartitionMapSig && sig != kOldPartitionMapSig)
        return 0;
    result.scheme = LocateResult::Scheme::Apple;
    // The map's own count, bounded by what the disk can hold.
    uint64_t count = hostField<uint32_t>(entry + 4);
    // Capping the count at sectors / k keeps every entry read at or below sector `sectors`,
    // whatever the stored count.
    count = std::min<uint64_t>(count, sectors / k);
    for (uint64_t j = 1; j <= count; ++j) {
        if (ReadRawBlock(disks, fd, sector, k * j, 1) != 0)
            return 0;
        BlockMoveByteSwap(sector, entry, kSector, kSwapPartitionMapEntry);
        const uint16_t s = hostField<uint16_t>(entry);
        if (s != kPartitionMapSig && s != kOldPartitionMapSig)
            break;  // the map ends at the first entry without a signature
        const std::string type = textField(entry + 48, 32);
        // Both the type and the name must match exactly; the first matching entry wins.
        if ((type == "Apple_HFS" || type == "Apple_HFSX") && textField(entry + 16, 32) == name) {
            result.partition = static_cast<int>(j);
            return 0;
        }
    }
    return 0;
}

// Reads one GUID header at logical block lba and checks it.
bool readGPTHeader(RawDisks& disks, int fd, uint64_t lba, uint32_t blockSize,
                   std::vector<uint8_t>& buf, GPTHeaderInfo& info)
{
    // lba counts blocks of blockSize, but the read counts 512-byte sectors: with 4096-byte blocks,
    // LBA 1 is read as 8 sectors from sector 8.
    buf.assign(blockSize, 0);
    if (ReadRawBlock(disks, fd, buf.data(), lba * (blockSize / kSector),
                     static_cast<int32_t>(blockSize / kSector)) != 0)
        return false;
    return parseGPTHeader(buf.data(), blockSize, info);
}

int locateGUID(RawDisks& disks, int fd, LocateResult& result)
{
    GPTEntryArray table;
    // An invalid array returns 0, with the scheme left unset and no partition; a failed drive-size
    // query, read or allocation passes its code up.
    if (const int rc = readGUIDEntryArray(disks, fd, table); rc != 0 || !table.valid)
        return rc;
    result.scheme = LocateResult::Scheme::GUID;
    // Every entry of the array is looked at: unused entries (all-zero type)
    // may lie between used ones.
    for (uint32_t i = 0; i < table.header.entryCount; ++i) {
        uint8_t entry[128];
        // Only the first 128 bytes of each entry are copied and swapped, whatever the entry size.
        std::memcpy(entry, table.entry(i), sizeof entry);
        DoByteSwapIntelPartition(kSwapGPTEntry, entry, sizeof entry);
        static const uint8_t zero[16] = {};
        if (std::memcmp(entry, zero, 16) == 0)
            continue;
        if (std::memcmp(entry + 16, kEmergencyPartitionGUID.data(), 16) == 0) {
            result.partition = static_cast<int>(i + 1);
            return 0;
        }
    }
    return 0;
}

} // namespace

// Accepts a header only when the signature matches, the header size lies between 92 and the copied
// bytes (at most 512), the CRC matches, and the array is within bounds. Entries must be at least
// 128 bytes and a multiple of 8, the count nonzero, and the total within kMaxGPTEntryArrayBytes
// (128 entries of 128 bytes make 16384). Fields are read from a swapped copy, so block is not
// changed.
bool parseGPTHeader(const uint8_t* block, size_t blockSize, GPTHeaderInfo& info)
{
    if (blockSize < 92 || std::memcmp(block, "EFI PART", 8) != 0)
        return false;
    uint8_t header[512];
    const size_t copy = std::min<size_t>(blockSize, sizeof header);
    std::memcpy(header, block, copy);
    DoByteSwapIntelPartition(kSwapGPTHeader, header, 96);
    const uint32_t headerSize = hostField<uint32_t>(header + 12);
    if (headerSize < 92 || headerSize > copy)
        return false;
    // The CRC covers the header's bytes as stored, with its own field zero.
    uint8_t stored[512];
    // The CRC is taken over the unswapped bytes from block, with the stored CRC field zeroed.
    std::memcpy(stored, block, headerSize);
    std::memset(stored + 16, 0, 4);
    const uint32_t crc = static_cast<uint32_t>(crc32(0L, stored, headerSize));
    if (crc != hostField<uint32_t>(header + 16))
        return false;
    const uint32_t entrySize = hostField<uint32_t>(header + 84);
    const uint32_t count = hostField<uint32_t>(header + 80);
    if (entrySize < 128 || entrySize % 8 != 0 || count == 0 ||
        uint64_t(entrySize) * count > kMaxGPTEntryArrayBytes)
        return false;
    info.entriesLBA = hostField<uint64_t>(header + 72);
    info.entryCount = count;
    info.entrySize = entrySize;
    info.entriesCRC = hostField<uint32_t>(header + 88);
    return true;
}

// Tries the primary header at LBA 1, then the backup at the last block. The array must start at
// LBA 2 or later and end inside the disk, and its CRC must match. A bad header, bad place or CRC
// mismatch returns 0 with table.valid false.
int readGUIDEntryArray(RawDisks& disks, int fd, GPTEntryArray& table)
{
    table = GPTEntryArray{};
    uint64_t sectors = 0;
    uint32_t blockSize = 0;
    if (const int rc = GetDriveSize(disks, fd, sectors, blockSize); rc != 0)
        return rc;
    // A block size that is not a multiple of 512 between 512 and 65536 is replaced by 512.
    if (blockSize < kSector || blockSize > 65536 || blockSize % kSector != 0)
        blockSize = kSector;
    const uint64_t perBlock = blockSize / kSector;
    const uint64_t blocks = sectors / perBlock;
    if (blocks < 3)
        return 0;
    std::vector<uint8_t> buf;
    GPTHeaderInfo info;
    if (!readGPTHeader(disks, fd, 1, blockSize, buf, info) &&
        !readGPTHeader(disks, fd, blocks - 1, blockSize, buf, info))
        return 0;
    const uint64_t bytes = uint64_t(info.entryCount) * info.entrySize;
    // Reads whole blocks: 16384 array bytes take 4 blocks of 4096, which is 32 sectors.
    const uint64_t arrayBlocks = (bytes + blockSize - 1) / blockSize;
    if (info.entriesLBA < 2 || info.entriesLBA >= blocks || arrayBlocks > blocks - info.entriesLBA)
        return 0;
    std::vector<uint8_t> array;
    try {
        array.assign(arrayBlocks * blockSize, 0);
    } catch (const std::bad_alloc&) {
        return -108;
    }
    const int rc = ReadRawBlock(disks, fd, array.data(), info.entriesLBA * perBlock,
                                static_cast<int32_t>(arrayBlocks * perBlock));
    if (rc != 0)
        return rc;
    if (crc32(0L, array.data(), static_cast<uInt>(bytes)) != info.entriesCRC)
        return 0;
    // The CRC covered exactly `bytes`, so the padding read with the last block is dropped here.
    array.resize(bytes);
    table.valid = true;
    table.header = info;
    table.bytes = std::move(array);
    return 0;
}

// Picks the scheme from block 0. The driver descriptor signature selects the Apple map, a 0x55
// 0xAA pair at bytes 510 and 511 (in either order) selects GUID, and anything else returns 0 with
// nothing found. An open returning 0 becomes kRawNoPath, and a negative one is passed back; once
// opened, the disk is always closed.
int locateOnDisk(RawDisks& disks, const std::string& diskPath, const std::string& partitionName,
                 LocateResult& result)
{
    result = LocateResult{};
    const int fd = doOpenRawDiskFile(disks, diskPath, kOpenReadOnly);
    if (fd <= 0)
        return fd == 0 ? kRawNoPath : fd;
    uint64_t sectors = 0;
    uint32_t blockSize = 0;
    uint8_t block0[kSector];
    int rc = GetDriveSize(disks, fd, sectors, blockSize);
    if (rc == 0)
        rc = ReadRawBlock(disks, fd, block0, 0, 1);
    if (rc == 0) {
        if (bigEndian16(block0) == kDriverDescriptorSig) {
            rc = locateApple(disks, fd, sectors, block0, partitionName, result);
        } else if ((block0[510] == 0x55 && block0[511] == 0xAA) ||
                   (block0[510] == 0xAA && block0[511] == 0x55)) {
            rc = locateGUID(disks, fd, result);
        }
    }
    CloseDisk(disks, fd);
    return rc;
}

int doOpenRawDiskFile(RawDisks& disks, const std::string& path, int mode)
{
    return OpenRawDiskFile(disks, path, mode);
}

// Flushes pending writes, then searches the given disks, or else every device that is not a
// partition, in order. The first disk whose matching partition number also names one of its kernel
// partitions sets destination. Failing disks are skipped; with no match, kPartitionNotFound is
// returned and destination stays empty.
int GetRestartvBerth(std::string& destination, const std::string& partitionName,
                     const std::vector<std::string>& diskPaths)
{
    ::sync();
    destination.clear();
    std::vector<std::string> candidates = diskPaths;
    if (candidates.empty()) {
        for (const std::string& name : zk::DeviceNames::all())
            if (!zk::DeviceNames::isPartition(name))
                candidates.push_back(zk::DeviceNames::nodePath(name));
    }
    RawDisks disks;
    for (const std::string& disk : candidates) {
        LocateResult found;
        if (locateOnDisk(disks, disk, partitionName, found) != 0 || found.partition == 0)
            continue;
        // The kernel's partition of that number on this disk.
        for (const std::string& part : zk::DeviceNames::partitions(zk::DeviceNames::baseName(disk))) {
            if (zk::DeviceNames::partitionNumber(part) == found.partition) {
                destination = zk::DeviceNames::nodePath(part);
                return 0;
            }
        }
    }
    return kPartitionNotFound;
}

// Reads 4 bytes at offset in host order; setField writes them back the same way.
uint32_t FragmentRecord::field(size_t offset) const
{
    uint32_t v = 0;
    std::memcpy(&v, bytes + offset, 4);
    return v;
}

void FragmentRecord::setField(size_t offset, uint32_t value) { std::memcpy(bytes + offset, &value, 4); }

// With keepCopies, start block and block count are also written at 50/54 and 58/62, so the copy
// pushed into the table carries them; the caller's 16 bytes are cleared only on success. The
// vector grows by kFragmentGrowRecords at a time. Allocation failure records -108 and clears
// keepRunning.
int preAppendFragRecord(EngineState& st, FragmentTables& tables, FragmentRecord& record,
                        bool keepCopies)
{
    if (keepCopies) {
        for (size_t at : {size_t(50), size_t(58)}) {
            record.setField(at, record.startBlock());
            record.setField(at + 4, record.blockCount());
        }
    }
    try {
        if (tables.fragmentRecords.size() == tables.fragmentRecords.capacity())
            tables.fragmentRecords.reserve(tables.fragmentRecords.size() + kFragmentGrowRecords);
        tables.fragmentRecords.push_back(record);
    } catch (const std::bad_alloc&) {
        st.actionRecord.errorCode = -108;
        st.actionRecord.resultStringNumber = 8;
        st.actionRecord.keepRunning = 0;
        return -108;
    }
    if (keepCopies)
        std::memset(record.bytes + 50, 0, 16);
    return 0;
}

bool preSortDiskFragmentRecords(const DiskSpaceEntry& a, const DiskSpaceEntry& b)
{
    return a.startBlock < b.startBlock;
}

// Builds once and caches: without rebuild, a built table is kept even if fragmentRecords has
// changed since. Each entry keeps its record's index, and stable_sort leaves entries with equal
// start blocks in table order.
int preRebuildDiskSpaceTables(FragmentTables& tables, bool rebuild)
{
    if (rebuild) {
        tables.diskSpace.clear();
        tables.diskSpaceBuilt = false;
    }
    if (tables.diskSpaceBuilt)
        return 0;
    try {
        tables.diskSpace.resize(tables.fragmentRecords.size());
    } catch (const std::bad_alloc&) {
        return -108;
    }
    for (size_t i = 0; i < tables.fragmentRecords.size(); ++i)
        tables.diskSpace[i] = {tables.fragmentRecords[i].startBlock(),
                               tables.fragmentRecords[i].blockCount(), static_cast<uint32_t>(i)};
    std::stable_sort(tables.diskSpace.begin(), tables.diskSpace.end(), preSortDiskFragmentRecords);
    tables.diskSpaceBuilt = true;
    return 0;
}

// Sizes the bitmap to one bit per block, rounded to whole blocks: 100000 blocks need 12500 bytes,
// which makes 16384 with 4096-byte blocks. The allocation file's runs are then read block by block
// until the buffer is full. A block at or past totalBlocks gives kBlockBeyondBitmap, and bytes no
// run reaches stay zero.
int preReadLrgVolBitmap(EngineState& st, VolumeBitmap& bitmap)
{
    const uint32_t blockBytes = st.volHeader.blockSize;
    if (!blockBytes || blockBytes % kSector != 0 || st.volFD <= 0)
        return -1;
    const uint64_t needBytes = (uint64_t(st.volHeader.totalBlocks) + 7) / 8;
    std::vector<HFSPlusExtentDescriptor> runs;
    int rc = forkRuns(st, st.volHeader.allocationFile.extents, 6, 0, runs);
    if (rc != 0)
        return rc;
    try {
        bitmap.bits.assign((needBytes + blockBytes - 1) / blockBytes * blockBytes, 0);
    } catch (const std::bad_alloc&) {
        return -108;
    }
    const uint32_t sectorsPerBlock = blockBytes / kSector;
    uint64_t filled = 0;
    for (const HFSPlusExtentDescriptor& run : runs) {
        for (uint32_t b = 0; b < run.blockCount && filled < bitmap.bits.size(); ++b) {
            if (uint64_t(run.startBlock) + b >= st.volHeader.totalBlocks)
                return kBlockBeyondBitmap;
            const uint64_t sector =
                st.allocationBlockZero + (uint64_t(run.startBlock) + b) * sectorsPerBlock;
            rc = ReadRawBlock(st.disks, st.volFD, bitmap.bits.data() + filled, sector,
                              static_cast<int32_t>(sectorsPerBlock));
            if (rc != 0)
                return rc;
            filled += blockBytes;
        }
    }
    return 0;
}

// A zero count passes at once. Testing count > bits - first keeps first + count from overflowing.
// Bits are most-significant first, and any clear bit gives kBlocksNotMarked.
int preDoTstBits(const VolumeBitmap& bitmap, uint64_t first, uint64_t count)
{
    if (count == 0)
        return 0;
    const uint64_t bits = uint64_t(bitmap.bits.size()) * 8;
    if (first >= bits || count > bits - first)
        return kBitmapRangeOutside;
    for (uint64_t b = first; b < first + count; ++b)
        if (!(bitmap.bits[b / 8] & (0x80u >> (b % 8))))
            return kBlocksNotMarked;
    return 0;
}

} // namespace zk::engine
