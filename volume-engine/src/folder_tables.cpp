// Folder-count and file-thread tables of a catalog load.
#include "zk/engine/folder_tables.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "zk/engine/engine_utilities.h"

namespace zk::engine {

namespace {

// The allocation-failure status returned by these tables.
constexpr int kMemoryFull = -108;
// Growth step for the folder table's slots and for the file-thread table's capacity.
constexpr size_t kGrowSlots = 100;

// Sorts by ID, ORs the seen flags of equal IDs into the lowest slot of the
// run and removes the others in place (stable, no allocation).
template <class Slot, class Id, class Merge>
void sortAndMerge(std::vector<Slot>& slots, size_t count, Id id, Merge merge, size_t& kept)
{
    std::stable_sort(slots.begin(), slots.begin() + long(count),
                     [&](const Slot& a, const Slot& b) { return id(a) < id(b); });
    size_t out = 0;
    for (size_t i = 0; i < count; ++i) {
        // After the stable sort, equal IDs are adjacent and fold into the last kept slot. ID-0
        // slots sort first and are all dropped, e.g. IDs [5, 2, 5, 0] keep [2, 5] with both 5s'
        // flags ORed and kept = 2; slots past kept are left to the caller.
        if (out > 0 && id(slots[out - 1]) == id(slots[i])) {
            merge(slots[out - 1], slots[i]);
            continue;
        }
        if (id(slots[i]) == 0)
            continue;   // a slot merged away before: never kept
        slots[out++] = slots[i];
    }
    kept = out;
}

template <class Slot, class Id>
long locate(const std::vector<Slot>& slots, size_t count, uint32_t wanted, Id id)
{
    // A lower-bound binary search that needs the first count slots sorted by ID: for IDs [2, 5,
    // 9], wanting 5 gives 1 and wanting 6 stops at index 2 and gives -1.
    size_t low = 0, high = count;
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (id(slots[mid]) < wanted)
            low = mid + 1;
        else
            high = mid;
    }
    return (low < count && id(slots[low]) == wanted) ? long(low) : -1;
}

} // namespace

int FolderCountTable::create(uint64_t folders)
{
    dispose();
    try {
        // Holds one zeroed slot per expected folder, capped at UINT32_MAX, plus 21 spare slots; on
        // failure the table stays absent because dispose already ran.
        m_slots.assign(size_t(std::min<uint64_t>(folders, UINT32_MAX)) + 21, FolderCountSlot{});
    } catch (const std::bad_alloc&) {
        return kMemoryFull;
    } catch (const std::length_error&) {
        return kMemoryFull;
    }
    m_present = true;
    return 0;
}

void FolderCountTable::dispose()
{
    m_slots.clear();
    m_slots.shrink_to_fit();
    m_count = 0;
    m_present = false;
}

// An absent table is left as it is; a failed growth disposes the whole table, so later appends
// fail with kMemoryFull.
int FolderCountTable::addFldrSlots()
{
    if (!m_present)
        return 0;
    try {
        m_slots.resize(m_slots.size() + kGrowSlots, FolderCountSlot{});
    } catch (const std::bad_alloc&) {
        dispose();
        return kMemoryFull;
    }
    return 0;
}

int FolderCountTable::append(const FolderCountSlot& slot)
{
    if (!m_present)
        return kMemoryFull;
    if (m_count >= m_slots.size()) {
        if (const int r = addFldrSlots())
            return r;
    }
    // m_count is the number of filled slots; slots from m_count up to size() stay zeroed.
    m_slots[m_count++] = slot;
    return 0;
}

void FolderCountTable::processFolderCountRecords()
{
    if (!m_present)
        return;
    size_t kept = 0;
    sortAndMerge(
        m_slots, m_count, [](const FolderCountSlot& s) { return s.folderID; },
        [](FolderCountSlot& into, const FolderCountSlot& from) {
            into.recordSeen |= from.recordSeen;
            into.threadSeen |= from.threadSeen;
        },
        kept);
    // The slots freed by merging are zeroed again, so the region past m_count stays empty.
    std::fill(m_slots.begin() + long(kept), m_slots.begin() + long(m_count), FolderCountSlot{});
    m_count = kept;
}

long FolderCountTable::locateFolderCountRecord(uint32_t folderID) const
{
    if (!m_present)
        return -1;
    return locate(m_slots, m_count, folderID, [](const FolderCountSlot& s) { return s.folderID; });
}

// Meaningful only after processFolderCountRecords, because the lookup needs sorted, merged slots.
bool FolderCountTable::folderExists(uint32_t folderID) const
{
    const long i = locateFolderCountRecord(folderID);
    return i >= 0 && m_slots[size_t(i)].recordSeen != 0;
}

void FolderCountTable::unflagThread(uint32_t folderID)
{
    const long i = locateFolderCountRecord(folderID);
    if (i < 0)
        return;
    // Both flags are cleared but the slot stays, so the folder can still be located.
    m_slots[size_t(i)].recordSeen = 0;
    m_slots[size_t(i)].threadSeen = 0;
}

void FileThreadTable::setLimits(uint64_t headerFileCount, uint64_t maxSlots)
{
    m_headerFileCount = headerFileCount;
    // maxSlots is raised to at least 1 so that the first addFileThreadRec can always reserve room.
    m_maxSlots = std::max<uint64_t>(maxSlots, 1);
}

void FileThreadTable::dispose()
{
    m_slots.clear();
    m_slots.shrink_to_fit();
    m_capacity = 0;
    m_present = false;
}

bool FileThreadTable::addFileThreadRec(uint32_t fileID, uint16_t nameChecksum, bool isThread,
                                       bool taken)
{
    FileThreadSlot slot;
    slot.fileID = fileID;
    slot.nameChecksum = nameChecksum;
    // Only an untaken, non-thread record counts as a seen file record.
    slot.fileRecordSeen = (!isThread && !taken) ? 1 : 0;
    slot.threadSeen = isThread ? 1 : 0;
    slot.recordTaken = taken ? 1 : 0;
    slot.threadTaken = 0;
    try {
        if (!m_present) {
            // The first add reserves twice the header's file count, between 1 and maxSlots, e.g.
            // 40 files with a limit of 1000 reserve 80. When full, capacity grows by 100 up to
            // maxSlots; a full table at maxSlots is disposed and false is returned.
            const uint64_t wanted = std::max<uint64_t>(2 * m_headerFileCount, 1);
            m_capacity = size_t(std::min(wanted, m_maxSlots));
            m_slots.reserve(m_capacity);
            m_present = true;
        } else if (m_slots.size() >= m_capacity) {
            if (m_capacity >= m_maxSlots) {
                dispose();
                return false;
            }
            m_capacity = size_t(std::min<uint64_t>(m_capacity + kGrowSlots, m_maxSlots));
            m_slots.reserve(m_capacity);
        }
        m_slots.push_back(slot);
    } catch (const std::bad_alloc&) {
        dispose();
        return false;
    }
    return true;
}

void FileThreadTable::processFileThreadRecords()
{
    if (!m_present)
        return;
    size_t kept = 0;
    sortAndMerge(
        m_slots, m_slots.size(), [](const FileThreadSlot& s) { return s.fileID; },
        [](FileThreadSlot& into, const FileThreadSlot& from) {
            into.fileRecordSeen |= from.fileRecordSeen;
            into.threadSeen |= from.threadSeen;
        },
        kept);
    // Duplicates are folded and ID-0 entries removed, and the vector is cut to the kept entries,
    // so the table is sorted for locateFileThreadRecord.
    m_slots.resize(kept);
}

long FileThreadTable::locateFileThreadRecord(uint32_t fileID) const
{
    if (!m_present)
        return -1;
    return locate(m_slots, m_slots.size(), fileID, [](const FileThreadSlot& s) { return s.fileID; });
}

// Adds the bytes after the length byte modulo 65536, e.g. 'A' and 'B' (65 and 66) give 131; an
// empty string gives 0.
uint16_t getStrCRC(const uint8_t* pascal)
{
    uint16_t sum = 0;
    for (unsigned i = 1; i <= pascal[0]; ++i)
        sum = static_cast<uint16_t>(sum + pascal[i]);
    return sum;
}

uint16_t getUniStrCRC(const HFSUniStr255& name, const DiagSink* sink)
{
    uint8_t pascal[256] = {};
    const int error = mergeFromUniStr255(pascal, name);
    // A name that does not convert is logged and gets 0, the same sum as an empty name.
    if (error != 0) {
        emitDiag(sink, formatDiag("mergeFromUniStr255 err = %d\n", error));
        return 0;
    }
    return getStrCRC(pascal);
}

// Three-way comparisons by ID that return -1, 0 or 1.
int sortFldrRecs(const FolderCountSlot& a, const FolderCountSlot& b)
{
    return a.folderID < b.folderID ? -1 : (a.folderID > b.folderID ? 1 : 0);
}

int sortFileThreadRecordsUp(const FileThreadSlot& a, const FileThreadSlot& b)
{
    return a.fileID < b.fileID ? -1 : (a.fileID > b.fileID ? 1 : 0);
}

} // namespace zk::engine
