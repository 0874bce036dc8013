// Read-only readers of the partition maps a disk can carry: the Apple
// partition map, the GUID partition table and the MBR (with the logical
// partitions of its extended partitions). createFromDevNode() reads the
// first blocks of a whole disk, picks the scheme and answers a reader whose
// partition list is already filled: one dictionary per partition, in table
// order, with the keys below.
//
// Every dictionary carries kZKPartitionNumberKey, the partition's number as
// the kernel numbers it: the Apple map's entry number (its partition ID),
// the GUID entry index + 1, MBR slots 1 to 4 and logical partitions from 5.
// Lookups by partition ID or by device name go through that number, never
// through the list index (entries without blocks are left out of the list).
#pragma once

#include "zk/Value.h"
#include "zk/ZKRawDevice.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zk {

inline constexpr const char* kZKPartitionTypeKey = "partitionType";
inline constexpr const char* kZKPartitionNameKey = "partitionName";
inline constexpr const char* kZKPartitionUUIDKey = "partitionUUID";
inline constexpr const char* kZKPartitionStartBlockKey = "PartitionStartBlock";
inline constexpr const char* kZKPartitionBlockCountKey = "PartitionBlockCount";
inline constexpr const char* kZKPartitionFileSystemKey = "partitionFileSystem";
// This system's own keys: the partition number (see above) and, for MBR
// entries, the type byte.
inline constexpr const char* kZKPartitionNumberKey = "ZKPartitionNumber";
inline constexpr const char* kZKPartitionTypeCodeKey = "ZKPartitionTypeCode";

inline constexpr const char* kZK_HFS_FileSystemType = "kZK_HFS_FileSystemType";
inline constexpr const char* kZK_NON_FileSystemType = "kZK_NON_FileSystemType";
inline constexpr const char* kZKHFSPlusPartitionTypeGUID = "48465300-0000-11AA-AA11-00306543ECAC";

enum : std::int32_t {
    kZKApplePartitionScheme = 0,
    kZKGUIDPartitionScheme = 1,
    kZKMBRPartitionScheme = 2,
};

// The whole disk's kernel name of any device name or node path ("/dev/sdb3"
// gives "sdb", "sdb" itself); nullopt when the device is unknown.
std::optional<std::string> ZKGetDeviceBSDNameFromAnyBSDName(const std::string& nameOrPath);

// GUID text of 16 on-disk bytes (first three fields little-endian): upper-case 8-4-4-4-12.
std::string ZKGUIDStringFromBytes(const std::uint8_t* bytes);

class ZKPartitionMap {
public:
    // A registry entry as the lookups see it: its class and properties
    // ("Whole", "UUID", "Partition ID", "BSD Name").
    struct RegistryEntry {
        std::string className;
        Value properties = Value::dictionary();
    };
    // Finds the registry entry of a kernel name. The default answers the
    // device registry's entry (ZKIOKit), or one made from sysfs for a name it
    // does not list, with "Partition ID" = the kernel's partition number.
    // Tests install their own (nullptr restores the default).
    using RegistryLookup = std::function<std::optional<RegistryEntry>(const std::string& bsdName)>;
    static void setRegistryLookup(RegistryLookup lookup);

    virtual ~ZKPartitionMap() = default;
    ZKPartitionMap(const ZKPartitionMap&) = delete;
    ZKPartitionMap& operator=(const ZKPartitionMap&) = delete;

    // The reader of the device's map, parsed, or nullptr: the device is not a
    // whole disk, cannot be opened or read, or carries no known map. The
    // device is opened read-only for the parse and closed again.
    static std::unique_ptr<ZKPartitionMap> createFromDevNode(std::shared_ptr<ZKRawDevice> devNode);

    std::int32_t scheme() const { return mPartitionType; }
    std::size_t partitionCount() const { return mPartitionList.size(); }
    const std::vector<Value>& partitionList() const { return mPartitionList; }
    // The dictionaries whose "partitionFileSystem" equals the text.
    std::vector<Value> partitionListForType(const std::string& fileSystemType) const;
    std::optional<Value> partitionDataForPartitionIndex(std::uint32_t index) const;
    std::optional<Value> partitionDataForPartitionNumber(std::uint32_t number) const;
    // The first partition with start <= block < start + count.
    std::optional<Value> partitionDataForBlockNumber(std::uint64_t block) const;
    // The partition of a device name or path: its registry entry must be a
    // partition ("IOMedia", "Whole" false); then partitionDataForRegistryEntry.
    std::optional<Value> partitionDataForBSDName(const std::string& nameOrPath) const;
    // By "Partition ID" (the partition number); the GUID reader first by "UUID".
    virtual std::optional<Value> partitionDataForRegistryEntry(const RegistryEntry& entry) const;

    const std::shared_ptr<ZKRawDevice>& devNode() const { return mDevNode; }

protected:
    ZKPartitionMap(std::shared_ptr<ZKRawDevice> devNode, std::int32_t scheme);
    virtual void parsePartitionMap() = 0;
    std::optional<Value> partitionDataByPartitionID(const RegistryEntry& entry) const;

    std::shared_ptr<ZKRawDevice> mDevNode;
    std::int32_t mPartitionType;
    std::vector<Value> mPartitionList;
};

class ZKApplePartitionMap : public ZKPartitionMap {
public:
    explicit ZKApplePartitionMap(std::shared_ptr<ZKRawDevice> devNode);
    std::optional<Value> partitionDataForRegistryEntry(const RegistryEntry& entry) const override;

protected:
    void parsePartitionMap() override;
    friend class ZKPartitionMap;
};

class ZKGUIDPartitionTable : public ZKPartitionMap {
public:
    explicit ZKGUIDPartitionTable(std::shared_ptr<ZKRawDevice> devNode);
    std::optional<Value> partitionDataForRegistryEntry(const RegistryEntry& entry) const override;
    // True when the entries came from the backup header (the primary was damaged).
    bool usedBackupHeader() const { return mUsedBackup; }

protected:
    void parsePartitionMap() override;
    friend class ZKPartitionMap;

private:
    bool parseFromHeaderAt(std::uint64_t lba, std::uint64_t expectedLBA);
    bool mUsedBackup = false;
};

class ZKFDiskPartitionMap : public ZKPartitionMap {
public:
    explicit ZKFDiskPartitionMap(std::shared_ptr<ZKRawDevice> devNode);
    // "DOS FAT12", "DOS FAT16", "DOS FAT32" or "" for a type byte.
    static std::string fatTypeName(std::uint8_t type);
    static bool isExtendedType(std::uint8_t type);

protected:
    void parsePartitionMap() override;
    friend class ZKPartitionMap;

private:
    void parseLogicalPartitions(std::uint64_t extendedStart, std::uint64_t extendedCount);
};

} // namespace zk
