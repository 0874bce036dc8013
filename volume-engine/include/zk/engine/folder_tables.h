// Folder-count and file-thread tables of a catalog load: one slot per folder
// (children counted, record and thread seen) and one per file (record and
// file thread seen), appended unsorted while a catalog is scanned, then
// sorted and merged by catalog node ID and looked up by ID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zk/engine/diag.h"
#include "zk/engine/key_order.h"

namespace zk::engine {

struct FolderCountSlot {
    uint32_t folderID = 0;      // 0: a slot merged away
    uint32_t valence = 0;
    uint32_t folderCount = 0;
    uint32_t fileCount = 0;
    uint16_t nameChecksum = 0;
    uint8_t recordSeen = 0;
    uint8_t threadSeen = 0;
    uint8_t recordTaken = 0;
    uint8_t threadTaken = 0;
    uint8_t spare[2] = {};
};
static_assert(sizeof(FolderCountSlot) == 24);

#pragma pack(push, 2)
struct FileThreadSlot {
    uint32_t fileID = 0;        // 0: a slot merged away
    uint16_t nameChecksum = 0;
    uint8_t fileRecordSeen = 0;
    uint8_t threadSeen = 0;
    uint8_t recordTaken = 0;
    uint8_t threadTaken = 0;
};
#pragma pack(pop)
static_assert(sizeof(FileThreadSlot) == 10);

// Folder-count table (fldrCountBuffer, fldrBufferCount, fldrBufferLimit).
class FolderCountTable {
public:
    // Room for folders + 21 slots, zero-filled; -108 when it cannot be had.
    int create(uint64_t folders);
    bool present() const { return m_present; }
    void dispose();

    // Grows the table by 100 zero-filled slots: 0, or -108 (the table is then
    // gone). With no table: nothing, 0.
    int addFldrSlots();
    // Appends a slot, growing first when full: 0 or -108.
    int append(const FolderCountSlot& slot);

    // Sorts by ID and merges slots of one ID into the lowest (OR of the seen
    // flags); the merged-away slots are removed in place, so the table never
    // keeps ID-0 slots.
    void processFolderCountRecords();

    // Index of the slot with that ID in the sorted table, or -1.
    long locateFolderCountRecord(uint32_t folderID) const;
    bool folderExists(uint32_t folderID) const;
    void unflagThread(uint32_t folderID);

    FolderCountSlot& operator[](size_t i) { return m_slots[i]; }
    const FolderCountSlot& operator[](size_t i) const { return m_slots[i]; }
    size_t fldrBufferCount() const { return m_count; }
    size_t fldrBufferLimit() const { return m_slots.size(); }

private:
    std::vector<FolderCountSlot> m_slots;   // size = limit
    size_t m_count = 0;
    bool m_present = false;
};

// File-thread table (fileThreadHandle, fileThreadCount, saveFileCount).
class FileThreadTable {
public:
    // The table's first capacity is twice the volume's file count, but never
    // more than maxSlots: the catalog's leaf record count, the most slots a
    // catalog can give (a damaged file count cannot make it huge).
    void setLimits(uint64_t headerFileCount, uint64_t maxSlots);

    // Appends {file ID, checksum, file record seen = !isThread && !taken,
    // thread seen = isThread, record taken = taken}; false when the table
    // cannot be created or grown, or holds maxSlots slots already (the table
    // is then gone).
    bool addFileThreadRec(uint32_t fileID, uint16_t nameChecksum, bool isThread, bool taken);

    // Sorts by ID, merges slots of one ID (OR of the seen flags) and compacts
    // the table in place.
    void processFileThreadRecords();
    long locateFileThreadRecord(uint32_t fileID) const;

    bool present() const { return m_present; }
    void dispose();
    FileThreadSlot& operator[](size_t i) { return m_slots[i]; }
    const FileThreadSlot& operator[](size_t i) const { return m_slots[i]; }
    size_t fileThreadCount() const { return m_slots.size(); }
    size_t saveFileCount() const { return m_capacity; }

private:
    std::vector<FileThreadSlot> m_slots;
    size_t m_capacity = 0;
    uint64_t m_headerFileCount = 0;
    uint64_t m_maxSlots = UINT32_MAX;
    bool m_present = false;
};

// Name checksums: the wrapping 16-bit sum of the name's bytes as a Mac Roman
// Pascal string, length byte excluded. getUniStrCRC converts first; a name
// that does not convert gives 0 and a diagnostic line through `sink` (or
// standard error).
uint16_t getStrCRC(const uint8_t* pascal);
uint16_t getUniStrCRC(const HFSUniStr255& name, const DiagSink* sink = nullptr);

// Comparators of the two sorts: ascending unsigned ID, -1, 0 or 1.
int sortFldrRecs(const FolderCountSlot& a, const FolderCountSlot& b);
int sortFileThreadRecordsUp(const FileThreadSlot& a, const FileThreadSlot& b);

} // namespace zk::engine
