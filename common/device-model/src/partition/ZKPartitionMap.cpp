/*
 * Holds the shared partition-map code. createFromDevNode opens a whole disk, reads blocks 0 and 1
 * to pick the Apple, GPT or MBR reader, parses the map and closes the device. The lookups (by
 * index, number, block, file system type and BSD name) search mPartitionList. A BSD name is first
 * resolved to a registry entry through a replaceable lookup function kept under a mutex, or
 * through defaultRegistryLookup when none is set. The file also holds readExact and GUID
 * formatting.
 */
#include "zk/ZKPartitionMap.h"

#include "partition_io.h"
#include "zk/DeviceNames.h"
#include "zk/ZKIOKit.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace zk {

namespace partition_io {

std::optional<Data> readExact(ZKRawDevice& device, std::uint64_t offset, std::uint32_t count)
{
    // The offset must fit the signed 64-bit offset that readFromOffset takes.
    if (offset > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    auto data = device.readFromOffset(static_cast<std::int64_t>(offset), count);
    // A shorter result gives nullopt, and a longer one is trimmed to count.
    if (!data || data->size() < count)
        return std::nullopt;
    data->resize(count);
    return std::move(*data);
}

} // namespace partition_io

namespace {

std::mutex gLookupMutex;
// Guarded by gLookupMutex. While it is empty, defaultRegistryLookup is used.
ZKPartitionMap::RegistryLookup gLookup;

// The device registry's entry of the name, with the kernel's partition
// number as its "Partition ID"; for a name the registry does not list, an
// entry made from sysfs alone.
std::optional<ZKPartitionMap::RegistryEntry> defaultRegistryLookup(const std::string& name)
{
    ZKPartitionMap::RegistryEntry entry;
    if (ZKIOObject object = ZKIOKitGetServiceForDevNode(name)) {
        // Any object conforming to IOMedia is named "IOMedia", because partitionDataForBSDName
        // accepts only that exact class name.
        entry.className = object->conformsTo("IOMedia") ? "IOMedia" : object->className;
        entry.properties = object->properties;
    } else if (DeviceNames::exists(name)) {
        entry.className = "IOMedia";
        entry.properties["BSD Name"] = name;
        entry.properties["Whole"] = !DeviceNames::isPartition(name);
    } else {
        return std::nullopt;
    }
    // A Partition ID from the registry is kept; the number from DeviceNames only fills in when it
    // is missing.
    if (!entry.properties.contains("Partition ID")) {
        if (auto number = DeviceNames::partitionNumber(name))
            entry.properties["Partition ID"] = static_cast<long long>(*number);
    }
    return entry;
}

// Whether one of the MBR's four slots is the protective entry (type 0xEE)
// that stands in front of a GUID table.
bool hasProtectiveEntry(const std::uint8_t* sector)
{
    for (int slot = 0; slot < 4; ++slot)
        if (sector[446 + 16 * slot + 4] == 0xEE)
            return true;
    return false;
}

std::string lastPathComponent(const std::string& path)
{
    std::string s = path;
    // Trailing slashes are dropped but a lone "/" is kept. "/dev/sda1/" gives "sda1", while "/"
    // gives an empty name, which callers reject.
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    auto slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

} // namespace

std::optional<std::string> ZKGetDeviceBSDNameFromAnyBSDName(const std::string& nameOrPath)
{
    std::string name = DeviceNames::baseName(nameOrPath);
    // An empty base name gives nullopt; otherwise the whole-disk name comes from DeviceNames.
    if (name.empty())
        return std::nullopt;
    return DeviceNames::wholeDisk(name);
}

std::string ZKGUIDStringFromBytes(const std::uint8_t* b)
{
    char text[40];
    // The first three fields are byte-reversed (little-endian) and the last two are printed in
    // stored order, in uppercase hex. The 36 characters plus NUL fit in 40.
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3],
                  b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

void ZKPartitionMap::setRegistryLookup(RegistryLookup lookup)
{
    std::lock_guard<std::mutex> lock(gLookupMutex);
    gLookup = std::move(lookup);
}

ZKPartitionMap::ZKPartitionMap(std::shared_ptr<ZKRawDevice> devNode, std::int32_t scheme)
    : mDevNode(std::move(devNode)), mPartitionType(scheme)
{
}

std::unique_ptr<ZKPartitionMap> ZKPartitionMap::createFromDevNode(std::shared_ptr<ZKRawDevice> devNode)
{
    // Only whole disks are probed, and the device stays open only for the duration of this call.
    if (!devNode || !devNode->isWholeDisk())
        return nullptr;
    if (!devNode->openWithFlags(0))
        return nullptr;
    std::uint32_t blockSize = devNode->getBlockSize();
    std::optional<Data> block0, block1;
    // Outside 512 bytes to 1 MiB no reads are made, so creation fails.
    if (blockSize >= 512 && blockSize <= (1u << 20)) {
        block0 = partition_io::readExact(*devNode, 0, blockSize);
        block1 = partition_io::readExact(*devNode, blockSize, blockSize);
    }
    if (!block0 || !block1) {
        devNode->closeDevNode();
        return nullptr;
    }
    std::unique_ptr<ZKPartitionMap> map;
    // A big-endian 0x4552 at byte 0 selects the Apple map. It is tested before the MBR signature,
    // so such a disk needs no 0xAA55.
    if (partition_io::be16(block0->data()) == 0x4552) {
        map.reset(new ZKApplePartitionMap(devNode));
    } else if (partition_io::le16(block0->data() + 510) != 0xAA55) {
        devNode->closeDevNode();
        return nullptr;
    } else if (std::memcmp(block1->data(), "EFI PART", 8) == 0) {
        map.reset(new ZKGUIDPartitionTable(devNode));
    } else if (hasProtectiveEntry(block0->data())) {
        // A protective MBR whose primary GPT header is gone: the backup header
        // at the disk's end may still hold the table. Only when it does not
        // is the MBR itself (with its protective entry) what the disk has.
        auto gpt = std::make_unique<ZKGUIDPartitionTable>(devNode);
        // This reader has already parsed and is returned as it is. If its backup attempt failed,
        // it is dropped and the MBR reader parses instead.
        gpt->parsePartitionMap();
        if (gpt->usedBackupHeader()) {
            devNode->closeDevNode();
            return gpt;
        }
        map.reset(new ZKFDiskPartitionMap(devNode));
    } else {
        map.reset(new ZKFDiskPartitionMap(devNode));
    }
    map->parsePartitionMap();
    // Each return after a successful open closes the device first.
    devNode->closeDevNode();
    return map;
}

std::vector<Value> ZKPartitionMap::partitionListForType(const std::string& fileSystemType) const
{
    std::vector<Value> out;
    for (const Value& p : mPartitionList) {
        const Value& fs = p[kZKPartitionFileSystemKey];
        // Only entries with a string file-system key are compared, so entries lacking that key
        // never match.
        if (fs.isString() && fs.toString() == fileSystemType)
            out.push_back(p);
    }
    return out;
}

std::optional<Value> ZKPartitionMap::partitionDataForPartitionIndex(std::uint32_t index) const
{
    // The index is the 0-based position in the list, not the partition number.
    if (index >= mPartitionList.size())
        return std::nullopt;
    return mPartitionList[index];
}

std::optional<Value> ZKPartitionMap::partitionDataForPartitionNumber(std::uint32_t number) const
{
    for (const Value& p : mPartitionList) {
        // Returns the first entry whose integer number matches.
        if (p[kZKPartitionNumberKey].isInteger() && p[kZKPartitionNumberKey].toUInt64() == number)
            return p;
    }
    return std::nullopt;
}

std::optional<Value> ZKPartitionMap::partitionDataForBlockNumber(std::uint64_t block) const
{
    // Partitions may nest (an MBR's logical partitions lie inside their
    // extended partition): the innermost one that holds the block answers.
    const Value* best = nullptr;
    std::uint64_t bestCount = 0;
    for (const Value& p : mPartitionList) {
        std::uint64_t start = p[kZKPartitionStartBlockKey].toUInt64();
        std::uint64_t count = p[kZKPartitionBlockCountKey].toUInt64();
        // Writing block - start < count avoids overflow. With an extended partition at 2048 of
        // 100000 blocks and a logical one at 2111 of 5000, block 3000 picks the logical one, whose
        // count is smaller. Among equal counts, the first entry stays.
        if (block >= start && block - start < count && (!best || count < bestCount)) {
            best = &p;
            bestCount = count;
        }
    }
    if (!best)
        return std::nullopt;
    return *best;
}

std::optional<Value> ZKPartitionMap::partitionDataForBSDName(const std::string& nameOrPath) const
{
    std::string name = lastPathComponent(nameOrPath);
    if (name.empty())
        return std::nullopt;
    RegistryLookup lookup;
    {
        std::lock_guard<std::mutex> lock(gLookupMutex);
        // The lookup is copied out under the lock and then called without holding it.
        lookup = gLookup;
    }
    auto entry = lookup ? lookup(name) : defaultRegistryLookup(name);
    if (!entry || entry->className != "IOMedia")
        return std::nullopt;
    const Value& whole = entry->properties["Whole"];
    // Whole must be an explicit false; a missing or non-bool value is treated like a whole disk.
    if (!whole.isBool() || whole.toBool())
        return std::nullopt;
    return partitionDataForRegistryEntry(*entry);
}

std::optional<Value> ZKPartitionMap::partitionDataByPartitionID(const RegistryEntry& entry) const
{
    const Value& id = entry.properties["Partition ID"];
    // The ID must lie between 1 and 0xFFFFFFFF to fit the 32-bit partition number.
    if (!id.isInteger() || id.toInt() <= 0 || id.toInt() > 0xFFFFFFFFll)
        return std::nullopt;
    return partitionDataForPartitionNumber(static_cast<std::uint32_t>(id.toInt()));
}

std::optional<Value> ZKPartitionMap::partitionDataForRegistryEntry(const RegistryEntry& entry) const
{
    return partitionDataByPartitionID(entry);
}

} // namespace zk
