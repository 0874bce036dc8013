/*
 * Reads the MBR in block 0 and adds a dictionary for each of its four primary slots, numbered 1 to
 * 4. Then, if a slot holds an extended type, it follows the chain of extended boot records and
 * adds logical partitions numbered from 5. dictionaryFor builds every entry: it stores the raw
 * type code, and a FAT name when fatTypeName knows the code. No file-system key is set, so
 * partitionListForType never matches these entries.
 */
#include "zk/ZKPartitionMap.h"

#include "partition_io.h"

#include <set>

namespace zk {

namespace {

constexpr std::uint32_t kSectorBytes = 512;
constexpr unsigned kMaxLogicalPartitions = 256;

struct MbrEntry {
    std::uint8_t type;
    std::uint32_t start;
    std::uint32_t count;
};

// The partition table starts at byte 446 with 16-byte slots (slot 2 starts at 478). Type is at
// offset 4, the little-endian start at 8 and the count at 12.
MbrEntry entryAt(const std::uint8_t* sector, int slot)
{
    const std::uint8_t* e = sector + 446 + 16 * slot;
    return {e[4], partition_io::le32(e + 8), partition_io::le32(e + 12)};
}

Value dictionaryFor(std::uint8_t type, std::uint64_t start, std::uint64_t count, unsigned number)
{
    Value p = Value::dictionary();
    // Codes that fatTypeName does not know get only the numeric type code and no type name.
    std::string fat = ZKFDiskPartitionMap::fatTypeName(type);
    if (!fat.empty())
        p[kZKPartitionTypeKey] = fat;
    p[kZKPartitionStartBlockKey] = static_cast<unsigned long long>(start);
    p[kZKPartitionBlockCountKey] = static_cast<unsigned long long>(count);
    p[kZKPartitionNumberKey] = static_cast<unsigned long long>(number);
    p[kZKPartitionTypeCodeKey] = static_cast<unsigned long long>(type);
    return p;
}

} // namespace

ZKFDiskPartitionMap::ZKFDiskPartitionMap(std::shared_ptr<ZKRawDevice> devNode)
    : ZKPartitionMap(std::move(devNode), kZKMBRPartitionScheme)
{
}

std::string ZKFDiskPartitionMap::fatTypeName(std::uint8_t type)
{
    switch (type) {
    case 0x01: case 0x11:
        return "DOS FAT12";
    case 0x04: case 0x06: case 0x0E: case 0x14: case 0x16: case 0x1E:
        return "DOS FAT16";
    case 0x0B: case 0x0C: case 0x1B: case 0x1C:
        return "DOS FAT32";
    default:
        return {};
    }
}

bool ZKFDiskPartitionMap::isExtendedType(std::uint8_t type)
{
    return type == 0x05 || type == 0x0F || type == 0x85;
}

void ZKFDiskPartitionMap::parsePartitionMap()
{
    // Cleared first so that a repeated parse does not append duplicates.
    mPartitionList.clear();
    auto block0 = partition_io::readExact(*mDevNode, 0, kSectorBytes);
    if (!block0)
        return;
    std::optional<MbrEntry> extended;
    for (int slot = 0; slot < 4; ++slot) {
        MbrEntry e = entryAt(block0->data(), slot);
        // Empty slots (type 0) are still added, so the numbers 1 to 4 always match the slot
        // positions.
        mPartitionList.push_back(dictionaryFor(e.type, e.start, e.count, static_cast<unsigned>(slot) + 1));
        // Only the first extended slot with a nonzero count is followed; any later extended slot
        // is listed but not walked.
        if (isExtendedType(e.type) && e.count != 0 && !extended)
            extended = e;
    }
    if (extended)
        parseLogicalPartitions(extended->start, extended->count);
}

// Follows the chain of extended boot records inside the extended partition.
// Each record's first entry is a logical partition (relative to the record),
// its second the next record (relative to the extended partition). The walk
// stops at a record outside the extended partition, a record seen before, a
// bad signature or after kMaxLogicalPartitions records.
void ZKFDiskPartitionMap::parseLogicalPartitions(std::uint64_t extendedStart, std::uint64_t extendedCount)
{
    // Sector numbers are turned into byte offsets with the device block size (at least 512), while
    // each record read is 512 bytes.
    std::uint32_t sectorBytes = mDevNode->getBlockSize();
    if (sectorBytes < kSectorBytes)
        sectorBytes = kSectorBytes;
    std::set<std::uint64_t> seen;
    std::uint64_t ebr = extendedStart;
    unsigned number = 5;
    for (unsigned step = 0; step < kMaxLogicalPartitions; ++step) {
        // The bounds test is written as a difference so that it cannot overflow. With
        // extendedStart 2048 and extendedCount 1000, record 3048 is outside and ends the walk. The
        // seen set stops cycles.
        if (ebr < extendedStart || ebr - extendedStart >= extendedCount || !seen.insert(ebr).second)
            return;
        auto sector = partition_io::readExact(*mDevNode, ebr * sectorBytes, kSectorBytes);
        if (!sector || partition_io::le16(sector->data() + 510) != 0xAA55)
            return;
        MbrEntry logical = entryAt(sector->data(), 0);
        MbrEntry next = entryAt(sector->data(), 1);
        // The logical start is relative to its own record: record 2048 with start 63 gives block
        // 2111. Empty or type-0 entries do not use up a number.
        if (logical.count != 0 && logical.type != 0)
            mPartitionList.push_back(dictionaryFor(logical.type, ebr + logical.start, logical.count, number++));
        // The chain ends at an empty or non-extended second entry.
        if (next.count == 0 || !isExtendedType(next.type))
            return;
        ebr = extendedStart + next.start;
    }
}

} // namespace zk
