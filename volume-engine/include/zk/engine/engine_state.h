// The state of one engine run.
//
// Everything the directory engine keeps between calls lives here: the open
// device, the headers of the volume, the geometry and extent tables of its
// B-tree files, the pseudo drive switches and the progress record. A run owns
// one EngineState; two runs in one process do not share anything.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "zk/engine/diag.h"
#include "zk/engine/hfs_format.h"
#include "zk/engine/progress_exchange.h"
#include "zk/engine/raw_io.h"

namespace zk::engine {

constexpr size_t kExtentTableRecords = 4096;

// An allocator whose storage comes zeroed from calloc and whose elements are
// left as they are when made without a value: a large image made by resize()
// costs memory only for the pages that are written.
template <class T>
struct ZeroedAllocator {
    using value_type = T;
    ZeroedAllocator() = default;
    template <class U>
    ZeroedAllocator(const ZeroedAllocator<U>&) noexcept {}
    T* allocate(size_t n)
    {
        void* p = std::calloc(n, sizeof(T));
        if (!p)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { std::free(p); }
    template <class U>
    void construct(U*) noexcept {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const ZeroedAllocator<U>&) const noexcept { return true; }
};

// Bytes that are zero until written; grow them only from empty (a vector
// that shrank keeps its old bytes in the capacity it keeps).
using ZeroedBytes = std::vector<uint8_t, ZeroedAllocator<uint8_t>>;

// One row of an extent table: 64 bytes. HFS Plus rows hold eight descriptors
// {start u32, count u32}; HFS rows hold three {start u16, count u16} in their
// first 12 bytes.
union ExtentRow {
    HFSPlusExtentDescriptor large[8];
    HFSExtentDescriptor small[16];
};
static_assert(sizeof(ExtentRow) == 64);

// A fork's extents in file order: row 0 the fork's own record, then the
// overflow records. The list ends at the first descriptor with no blocks.
class ExtentTable {
public:
    ExtentTable() : m_rows(kExtentTableRecords) {}
    void clear() { std::fill(m_rows.begin(), m_rows.end(), ExtentRow{}); }
    ExtentRow& operator[](size_t i) { return m_rows[i]; }
    const ExtentRow& operator[](size_t i) const { return m_rows[i]; }
    size_t size() const { return m_rows.size(); }

private:
    std::vector<ExtentRow> m_rows;
};

// Layout of the pseudo drive image (sectors of 512 bytes).
struct ConfigRec {
    int16_t driveKind = 0;                  // 1 plain volume, 2 wrapped HFS Plus
    uint8_t* primaryImage = nullptr;        // read-only image of the structures test
    uint8_t* pseudoImage = nullptr;         // the in-memory pseudo drive, or null
    uint64_t pseudoSectors = 0;
    uint64_t frontStart = 0;
    uint64_t bitmapStart = 0, bitmapSectors = 0;
    uint64_t extentsStart = 0, extentsSectors = 0;
    uint64_t startupStart = 0, startupSectors = 0;
    uint64_t catalogStart = 0, catalogSectors = 0;
};

// Geometry and buffers of one B-tree file (catalog or extents).
struct TreeFile {
    BTNodeDescriptor headerNode{};      // host order
    BTHeaderRec header{};               // host order
    uint64_t nodeZero = 0;              // device sector of the file's first block
    uint16_t nodeSize = 0;
    double nodesPerAllocBlock = 0;
    uint32_t nodeMultiplier = 1;
    std::vector<uint8_t> dataBuffer;    // one allocation block, or one node
    std::vector<uint8_t> workBuffer;    // allocation block x multiplier
    std::vector<uint8_t> nodeMap;       // node-in-use bitmap, empty when not loaded
    double allocStartNode = 0;
    ExtentTable working;                // extFlExtentRecords / catFlExtentRecords
    ExtentTable backupLarge;            // ...LargeBK: places on the device (HFS Plus)
    ExtentTable backupSmall;            // ...SmallBK: places on the device (HFS)
    uint64_t totalFileBlocks = 0;       // blocks of every extent in the list

    void release()
    {
        dataBuffer.clear();
        dataBuffer.shrink_to_fit();
        workBuffer.clear();
        workBuffer.shrink_to_fit();
        nodeMap.clear();
    }
};

// What a rebuild must write at commit besides the rebuilt structures; volume
// open never writes to the volume and records these instead.
struct PendingHeaderWrites {
    bool wrapperMDBs = false;       // both wrapper MDBs were repaired in memory
    bool journalReset = false;      // the journal must be emptied or switched off at commit
};

// Facts about the journal found at open.
struct JournalState {
    bool journaled = false;
    bool valid = false;
    bool empty = true;
    uint64_t start = 0, end = 0;
    JournalInfoBlock info{};
    JournalHeader header{};
};

struct EngineState {
    EngineState();
    EngineState(const EngineState&) = delete;
    EngineState& operator=(const EngineState&) = delete;

    // Diagnostics of this run (empty: standard error).
    DiagSink diag;
    const DiagSink* sink() const { return diag ? &diag : nullptr; }

    RawDisks disks;

    // Progress record and exchange with the application.
    ActionRecord actionRecord;
    ProgressExchange exchange;
    RebuildDisplayRec rebuildDisplayRec;

    // Open volume.
    int volFD = 0;
    HFSMasterDirectoryBlock volMDB{}, altVolMDB{};
    HFSPlusVolumeHeader volHeader{}, altVolHeader{};
    int16_t gVolumeStructure = 0;
    uint32_t allocationBlockSize = 0;   // sectors per allocation block
    uint64_t allocationBlockZero = 0;   // sector of allocation block 0
    uint64_t driveBlkSize = 0;          // device size in 512-byte sectors
    uint64_t dataOffsetHFSAlt = 0;
    uint64_t dataOffsetVolHeader = 0;
    uint64_t dataOffsetVolHeaderAlt = 0;
    bool rebuildModeActive = false;
    bool freezeVolume = false;
    bool gRepairCompleted = false;
    uint8_t saveBlock[512] = {};
    uint32_t wrkAlBlkSiz = 0, wrkAlBlSt = 0, wrkNmAlBlks = 0;
    uint32_t wrkHFS_AlBlkSiz = 0, wrkHFS_AlBlSt = 0, wrkHFS_NmAlBlks = 0;
    uint32_t wrkBlockSize = 0;
    JournalState journal;
    PendingHeaderWrites pending;

    // B-tree files.
    TreeFile catalog;
    TreeFile extents;

    // Pseudo drive.
    bool usePseudo = false;
    bool usePseudoFD = false;
    bool usePrimary = false;
    ZeroedBytes pseudoDrive;                // in-memory image (pseudoDriveHndl)
    std::vector<uint8_t> primaryDrive;      // in-memory primary image (primaryDriveHndl)
    int pseudoDriveFD = -1;                 // >= 1: the image lies in work space on this device
    uint64_t totalSizelocation = 0;
    uint64_t catalogSizelocation = 0;
    ConfigRec configRec;
    // Largest pseudo drive kept in memory (bytes; 0: chosen from the
    // machine's memory); a larger one goes to a private work file in
    // pseudoWorkDir ("": the default folder), removed when released.
    uint64_t pseudoMemoryLimit = 0;
    std::string pseudoWorkDir;
    std::string pseudoWorkPath;             // the work file in use, "" when none

    // A pseudo drive exists: in memory, or in work space on the volume.
    bool pseudoDrivePresent() const { return !pseudoDrive.empty() || pseudoDriveFD >= 1; }

    // Resets everything a volume open sets (the device is not closed here).
    void resetVolume();
};

} // namespace zk::engine
