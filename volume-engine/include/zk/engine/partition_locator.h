// The emergency partition locator and the fragment tables.
//
// The locator looks through the machine's whole disks for the partition that
// holds the emergency startup volume: on an Apple partition map by its name
// and an HFS partition type, on a GUID partition table by its fixed unique
// partition GUID. The fragment tables collect one record per extent of the
// volume's files, sort them by start block and check them against the
// volume's allocation bitmap.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "zk/engine/bitmap_rebuild.h"
#include "zk/engine/engine_state.h"

namespace zk::engine {

constexpr int kPartitionNotFound = -43;
constexpr int kBlocksNotMarked = -88;
constexpr int kBitmapRangeOutside = -89;   // a bit test reaches past the bitmap

// The unique partition GUID of the emergency volume, in the byte order of its
// text form "4FA30A37-17F4-4BF0-9270-0B4D8E9F3CC4" (the order in which the
// emergency volume's creation stores it in the entry).
extern const std::array<uint8_t, 16> kEmergencyPartitionGUID;

// Largest partition entry array accepted from a GUID header (entries x size).
constexpr uint64_t kMaxGPTEntryArrayBytes = 1u << 20;

// What a partition map says about one disk: the number of the matching
// partition (counted from 1), or 0 when the disk holds none. 0 or the first
// read error of the disk (a disk without a recognisable map answers 0 and
// partition 0).
struct LocateResult {
    int partition = 0;
    enum class Scheme { None, Apple, GUID } scheme = Scheme::None;
};
int locateOnDisk(RawDisks& disks, const std::string& diskPath, const std::string& partitionName,
                 LocateResult& result);

// Checks a GUID partition table header (one logical block): signature,
// header size, header CRC-32, entry size and count within bounds. On success
// fills the entry array's first block, count and entry size.
struct GPTHeaderInfo {
    uint64_t entriesLBA = 0;
    uint32_t entryCount = 0;
    uint32_t entrySize = 0;
    uint32_t entriesCRC = 0;
};
bool parseGPTHeader(const uint8_t* block, size_t blockSize, GPTHeaderInfo& info);

// Reads the GUID partition entry array of an open disk (the primary header,
// else the backup in the last block; the array's CRC-32 checked). 0 with
// valid set when a checked table was read, 0 with valid clear when the disk
// has none, or a read or memory error. Entries are in disk byte order.
struct GPTEntryArray {
    bool valid = false;
    GPTHeaderInfo header;
    std::vector<uint8_t> bytes;   // entryCount x entrySize
    const uint8_t* entry(uint32_t i) const { return bytes.data() + uint64_t(i) * header.entrySize; }
};
int readGUIDEntryArray(RawDisks& disks, int fd, GPTEntryArray& table);

// Flushes, then searches the whole disks (default: every whole disk sysfs
// lists, by name) for the partition: 0 and its device path in destination,
// or kPartitionNotFound with the destination empty. Disks that cannot be
// opened or read are skipped.
int GetRestartvBerth(std::string& destination, const std::string& partitionName,
                     const std::vector<std::string>& diskPaths = {});

// Opens a device (the engine's raw open): a descriptor above 0 or an error.
int doOpenRawDiskFile(RawDisks& disks, const std::string& path, int mode);

// A 78-byte fragment record: start block (u32 at 42), block count (u32 at
// 46), the extent as found (50, 54) and as it will be (58, 62).
constexpr size_t kFragmentRecordSize = 78;
constexpr size_t kFragmentGrowRecords = 100;
struct FragmentRecord {
    uint8_t bytes[kFragmentRecordSize] = {};
    uint32_t field(size_t offset) const;
    void setField(size_t offset, uint32_t value);
    uint32_t startBlock() const { return field(42); }
    uint32_t blockCount() const { return field(46); }
};

// One entry of the disk-space table: an extent and the fragment record it
// came from.
struct DiskSpaceEntry {
    uint32_t startBlock = 0;
    uint32_t blockCount = 0;
    uint32_t fragmentIndex = 0;
};

struct FragmentTables {
    std::vector<FragmentRecord> fragmentRecords;   // fragmentRecordHandle / Count
    std::vector<DiskSpaceEntry> diskSpace;         // diskFragmentRecordHandle
    bool diskSpaceBuilt = false;
};

// Appends a record (with keepCopies, its extent is first copied into both
// copies, and the caller's copies are cleared afterwards). 0, or -108 when
// the table cannot grow: the error also goes into the action record (error
// field, result code 8, running flag cleared) and the count stays.
int preAppendFragRecord(EngineState& st, FragmentTables& tables, FragmentRecord& record,
                        bool keepCopies);
// Builds the disk-space table from the fragment records (with rebuild, an
// existing table is replaced), sorted by start block. 0 or -108.
int preRebuildDiskSpaceTables(FragmentTables& tables, bool rebuild);
// Ascending order of start block.
bool preSortDiskFragmentRecords(const DiskSpaceEntry& a, const DiskSpaceEntry& b);

// Reads the volume's allocation file (inline extents and overflow records)
// into the bitmap, sized to hold every allocation block. 0 or the first error.
int preReadLrgVolBitmap(EngineState& st, VolumeBitmap& bitmap);
// 0 when every block of [first, first + count) is marked (a count of 0 is
// 0); kBlocksNotMarked when one is not; kBitmapRangeOutside when the range
// reaches past the bitmap.
int preDoTstBits(const VolumeBitmap& bitmap, uint64_t first, uint64_t count);

} // namespace zk::engine
