/*
 * Sizes and places the pseudo drive, a contiguous sector image that holds a volume's bitmap,
 * extents, startup and catalog regions. layout fills configRec with the start and length of each
 * region, taken from the HFS Plus volume header or the HFS master directory block.
 * placePseudoDrive reads configRec.pseudoSectors, so it must follow a layout call. It backs that
 * many sectors with zeroed memory when they fit the memory limit, and otherwise with a private
 * work file attached to st.disks; releasePseudoDrive undoes either form.
 */
#include "zk/engine/pseudo_drive.h"

#include "zk/engine/engine_codes.h"

#include <unistd.h>

#include <algorithm>
#include <new>

#include "zk/engine/diag.h"
#include "zk/engine/raw_io.h"
#include "zk/engine/work_file.h"

namespace zk::engine {

namespace {

// All values are in 512-byte sectors: B is the number of sectors per allocation block and Z the
// sector where allocation block zero starts. Returns the total number of sectors, or 0 (leaving
// configRec reset) when B is 0 or the HFS Plus block size is below 512.
uint64_t layout(EngineState& st, bool forRebuild)
{
    ConfigRec& c = st.configRec;
    c = ConfigRec{};
    st.totalSizelocation = 0;
    st.catalogSizelocation = 0;
    const uint64_t B = st.allocationBlockSize;
    const uint64_t Z = st.allocationBlockZero;
    if (B == 0)
        return 0;

    if (st.gVolumeStructure == static_cast<int16_t>(kHFSPlusSigWord)) {
        const HFSPlusVolumeHeader& vh = st.volHeader;
        if (vh.blockSize < 512)
            return 0;
        // driveKind is 2 when the master directory block also carries the HFS signature, otherwise
        // 1; kind 2, or a rebuild layout, starts the front at Z instead of 0.
        c.driveKind = st.volMDB.drSigWord == kHFSSigWord ? 2 : 1;
        c.frontStart = (forRebuild || c.driveKind == 2) ? Z : 0;
        // One bit per block, rounded up to whole bytes, or the allocation file's logical size when
        // that is larger and below 4 GiB. For example, 10000 blocks need 1250 bytes, which fill
        // one 4096-byte block.
        uint64_t bitmapBytes = (uint64_t(vh.totalBlocks) + 7) / 8;
        if ((vh.allocationFile.logicalSize >> 32) == 0)
            bitmapBytes = std::max<uint64_t>(bitmapBytes, vh.allocationFile.logicalSize);
        const uint64_t bitmapBlocks = (bitmapBytes + vh.blockSize - 1) / vh.blockSize;
        c.bitmapSectors = bitmapBlocks * B;
        c.extentsSectors = uint64_t(vh.extentsFile.totalBlocks) * B;
        c.catalogSectors = uint64_t(vh.catalogFile.totalBlocks) * B;
        c.startupSectors = uint64_t(vh.startupFile.totalBlocks) * B;
        // Blocks placed ahead of the bitmap: 1 for block sizes of 1536 or more, 2 for 1024, and 3
        // otherwise. The bitmap, extents, startup and catalog regions then follow each other with
        // no gaps.
        const uint64_t frontBlocks = vh.blockSize >= 1536 ? 1 : vh.blockSize == 1024 ? 2 : 3;
        c.bitmapStart = Z + frontBlocks * B;
        c.extentsStart = c.bitmapStart + c.bitmapSectors;
        c.startupStart = c.extentsStart + c.extentsSectors;
        c.catalogStart = c.startupStart + c.startupSectors;
    } else {
        const HFSMasterDirectoryBlock& mdb = st.volMDB;
        c.driveKind = 1;
        // In HFS one bitmap sector covers 4096 blocks (512 bytes of 8 bits each), rounded up; the
        // extents and catalog sizes are given in bytes.
        c.bitmapSectors = (uint64_t(mdb.drNmAlBlks) + 4095) / 4096;
        c.extentsSectors = mdb.drXTFlSize / 512;
        c.catalogSectors = mdb.drCTFlSize / 512;
        c.extentsStart = Z;
        c.catalogStart = Z + c.extentsSectors;
    }
    c.pseudoSectors = c.catalogStart + c.catalogSectors;
    return c.pseudoSectors;
}

} // namespace

uint64_t rbvGetVolumeDirStructSize(EngineState& st)
{
    return layout(st, true);
}

uint64_t vsGetVolumeDirStructSize(EngineState& st)
{
    return layout(st, false);
}

// Scans the bitmap from block limit-1 down to block 1, with the high bit of each byte first, and
// returns the lowest block of the first free run of needBlocks found from the top, or 0 when there
// is none. For example, with limit 8, blocks 5 to 7 free and needBlocks 2, the scan returns 6.
uint64_t findFreeRun(const std::vector<uint8_t>& bits, uint64_t needBlocks, uint64_t limit)
{
    if (needBlocks == 0 || limit == 0 || limit > uint64_t(bits.size()) * 8)
        return 0;
    uint64_t run = 0;
    for (uint64_t b = limit - 1; b >= 1; --b) {
        const bool used = bits[b / 8] & (0x80u >> (b % 8));
        run = used ? 0 : run + 1;
        if (run == needBlocks)
            return b;
    }
    return 0;
}

namespace {

// Half the machine's memory, and never 2^23 sectors or more.
uint64_t memoryLimit(const EngineState& st)
{
    // An explicit pseudoMemoryLimit replaces the half-of-memory estimate but is still held under
    // the cap.
    const uint64_t cap = kPseudoMemoryLimitSectors * 512 - 1;
    if (st.pseudoMemoryLimit != 0)
        return std::min(st.pseudoMemoryLimit, cap);
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageSize <= 0)
        return cap;
    return std::min<uint64_t>(cap, uint64_t(pages) * uint64_t(pageSize) / 2);
}

// The image in a private work file: 0, or -108.
int placeInWorkFile(EngineState& st, uint64_t bytes)
{
    const std::string dir = st.pseudoWorkDir.empty() ? defaultWorkFileDir() : st.pseudoWorkDir;
    const std::string name = ".CVProPseudoDrive." + std::to_string(::getpid()) + ".data";
    std::string path;
    const int fd = createPrivateWorkFile(dir, name, bytes, true, path);
    if (fd < 0)
        return kMemoryFull;
    ::close(fd);
    FileBlockSource::Options o;
    o.writable = true;
    auto source = FileBlockSource::open(path, o);
    if (!source) {
        ::unlink(path.c_str());
        return kMemoryFull;
    }
    // Straight into the table: a test's opener stands for the volume only.
    st.pseudoDriveFD = st.disks.attach(std::move(source));
    st.pseudoWorkPath = path;
    st.totalSizelocation = 0;
    return 0;
}

} // namespace

int placePseudoDrive(EngineState& st)
{
    const uint64_t sectors = st.configRec.pseudoSectors;
    // Any earlier image and work file are dropped first.
    releasePseudoDrive(st);
    bool placed = false;
    if (sectors != 0 && sectors < kPseudoMemoryLimitSectors && sectors * 512 <= memoryLimit(st)) {
        try {
            // Zero from calloc: only the pages the rebuild writes take memory.
            ZeroedBytes image;
            image.resize(size_t(sectors) * 512);
            st.pseudoDrive.swap(image);
            placed = true;
        } catch (const std::bad_alloc&) {
            st.pseudoDrive.clear();
        }
    }
    // The bound keeps sectors * 512 from overflowing.
    if (!placed && sectors != 0 && sectors <= UINT64_MAX / 512)
        placed = placeInWorkFile(st, sectors * 512) == 0;
    if (!placed) {
        emitDiag(st.sink(), "Corvane Pro Volume Structures Repair primary buffer. Insufficient work space "
                             "to perform a repair. \n");
        st.configRec.pseudoImage = nullptr;
        return kMemoryFull;
    }
    st.configRec.pseudoImage = st.pseudoDrive.empty() ? nullptr : st.pseudoDrive.data();
    return 0;
}

// The work file's handle is closed before the file is unlinked. Afterwards no pseudo, primary or
// handle state remains.
void releasePseudoDrive(EngineState& st)
{
    st.pseudoDrive.clear();
    st.pseudoDrive.shrink_to_fit();
    st.primaryDrive.clear();
    if (!st.pseudoWorkPath.empty()) {
        if (st.pseudoDriveFD >= 1)
            CloseDisk(st.disks, st.pseudoDriveFD);
        ::unlink(st.pseudoWorkPath.c_str());
        st.pseudoWorkPath.clear();
    }
    st.pseudoDriveFD = -1;
    st.usePseudo = false;
    st.usePseudoFD = false;
    st.usePrimary = false;
    st.configRec.pseudoImage = nullptr;
}

} // namespace zk::engine
