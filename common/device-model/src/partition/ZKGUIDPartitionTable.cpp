/*
 * Reads a GUID partition table. parsePartitionMap tries the primary header at block 1, then the
 * backup header in the last block. parseFromHeaderAt checks, in order: the signature and revision,
 * the header size, the header CRC, the header's own-LBA field, the bounds of the entry array and
 * the array CRC. Only after all of these pass does it add each used entry as a dictionary.
 * mUsedBackup records that only the backup worked, and createFromDevNode reads that flag. Registry
 * entries are matched by UUID when they carry one.
 */
#include "zk/ZKPartitionMap.h"

#include "partition_io.h"
#include "zk/Utf.h"

#include "zk/raw_volume.h"

#include <algorithm>
#include <cstring>

namespace zk {

namespace {

constexpr std::uint32_t kRevision = 0x00010000;
constexpr std::uint32_t kMinHeaderSize = 92;
// These caps bound the entry array that is read: at most 16384 entries and 4 MiB.
constexpr std::uint32_t kMaxEntryCount = 16384;
constexpr std::uint64_t kMaxArrayBytes = 4u << 20;

bool allZero(const std::uint8_t* p, std::size_t n)
{
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

} // namespace

ZKGUIDPartitionTable::ZKGUIDPartitionTable(std::shared_ptr<ZKRawDevice> devNode)
    : ZKPartitionMap(std::move(devNode), kZKGUIDPartitionScheme)
{
}

// Reads the header at `lba` and, when it and its entry array check out, fills
// the list from it. False (list untouched) for any damage.
bool ZKGUIDPartitionTable::parseFromHeaderAt(std::uint64_t lba, std::uint64_t expectedLBA)
{
    std::uint32_t blockSize = mDevNode->getBlockSize();
    // The guard keeps lba * blockSize from overflowing.
    if (blockSize < 512 || lba > UINT64_MAX / blockSize)
        return false;
    auto block = partition_io::readExact(*mDevNode, lba * blockSize, blockSize);
    if (!block)
        return false;
    const std::uint8_t* h = block->data();
    if (std::memcmp(h, "EFI PART", 8) != 0 || partition_io::le32(h + 8) != kRevision)
        return false;
    std::uint32_t headerSize = partition_io::le32(h + 12);
    // The header must fit inside the single block that was read, because the CRC below covers
    // headerSize bytes of it.
    if (headerSize < kMinHeaderSize || headerSize > blockSize)
        return false;
    Data header(h, h + headerSize);
    // The CRC is computed over a copy with its own 4-byte field at offset 16 set to zero, as the
    // stored value was.
    std::memset(header.data() + 16, 0, 4);
    if (zk::crc32(0, header.data(), header.size()) != partition_io::le32(h + 16))
        return false;
    // The header must name the block it was read from, so a header found at the wrong place is
    // rejected.
    if (partition_io::le64(h + 24) != expectedLBA)
        return false;
    std::uint64_t entryLBA = partition_io::le64(h + 72);
    std::uint32_t count = partition_io::le32(h + 80);
    std::uint32_t entrySize = partition_io::le32(h + 84);
    if (count > kMaxEntryCount || entrySize < 128 || entrySize % 8 != 0)
        return false;
    std::uint64_t arrayBytes = static_cast<std::uint64_t>(count) * entrySize;
    // An entry array starting below block 2 would overlap the MBR and the primary header.
    if (arrayBytes > kMaxArrayBytes || entryLBA < 2 || entryLBA > UINT64_MAX / blockSize)
        return false;
    // With zero entries, the CRC is checked over empty data. Otherwise arrayBytes is at most 4
    // MiB, so it fits the 32-bit count.
    std::optional<Data> entries = arrayBytes == 0 ? Data{}
                                                  : partition_io::readExact(*mDevNode, entryLBA * blockSize,
                                                                            static_cast<std::uint32_t>(arrayBytes));
    if (!entries || zk::crc32(0, entries->data(), entries->size()) != partition_io::le32(h + 88))
        return false;

    // Every check has passed before the first push, so a false return never leaves entries behind.
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* e = entries->data() + static_cast<std::size_t>(i) * entrySize;
        // A type GUID of all zeros marks an unused slot.
        if (allZero(e, 16))
            continue;
        std::uint64_t first = partition_io::le64(e + 32);
        std::uint64_t last = partition_io::le64(e + 40);
        // Inverted ranges are skipped. So is a range where last - first == UINT64_MAX, since
        // adding 1 to it for the count would wrap to 0.
        if (last < first || last - first == UINT64_MAX)
            continue;
        std::u16string name;
        // The name is up to 36 UTF-16LE units at offset 56 and ends at the first zero unit.
        for (int u = 0; u < 36; ++u) {
            char16_t unit = partition_io::le16(e + 56 + 2 * u);
            if (unit == 0)
                break;
            name.push_back(unit);
        }
        // The type GUID comes from bytes 0 to 15 and the unique GUID from bytes 16 to 31.
        std::string type = ZKGUIDStringFromBytes(e);
        Value p = Value::dictionary();
        p[kZKPartitionTypeKey] = type;
        p[kZKPartitionUUIDKey] = ZKGUIDStringFromBytes(e + 16);
        p[kZKPartitionNameKey] = utf::utf16ToUtf8(name);
        p[kZKPartitionStartBlockKey] = static_cast<unsigned long long>(first);
        // Both ends are inclusive: first 34 and last 2047 give 2014 blocks.
        p[kZKPartitionBlockCountKey] = static_cast<unsigned long long>(last - first + 1);
        p[kZKPartitionFileSystemKey] =
            type == kZKHFSPlusPartitionTypeGUID ? kZK_HFS_FileSystemType : kZK_NON_FileSystemType;
        // The number is the slot index plus one, so unused slots leave gaps in the numbering.
        p[kZKPartitionNumberKey] = static_cast<unsigned long long>(i) + 1;
        mPartitionList.push_back(std::move(p));
    }
    return true;
}

void ZKGUIDPartitionTable::parsePartitionMap()
{
    mPartitionList.clear();
    mUsedBackup = false;
    if (parseFromHeaderAt(1, 1))
        return;
    // The primary header or its entries are damaged: the backup header sits
    // in the last block of the disk.
    std::uint64_t blocks = mDevNode->getBlockCount();
    // A disk of fewer than 3 blocks has no room for a backup header apart from the MBR and the
    // primary header.
    if (blocks < 3)
        return;
    mPartitionList.clear();
    // A backup header names the last block as its own location.
    if (parseFromHeaderAt(blocks - 1, blocks - 1))
        mUsedBackup = true;
}

std::optional<Value> ZKGUIDPartitionTable::partitionDataForRegistryEntry(const RegistryEntry& entry) const
{
    const Value& uuid = entry.properties["UUID"];
    if (uuid.isString()) {
        // The UUID is uppercased because ZKGUIDStringFromBytes prints uppercase hex. An entry that
        // has a UUID but matches none returns nullopt and does not fall back to the Partition ID.
        std::string want = uuid.toString();
        std::transform(want.begin(), want.end(), want.begin(), [](unsigned char c) { return std::toupper(c); });
        for (const Value& p : mPartitionList) {
            if (p[kZKPartitionUUIDKey].toString() == want)
                return p;
        }
        return std::nullopt;
    }
    return partitionDataByPartitionID(entry);
}

} // namespace zk
