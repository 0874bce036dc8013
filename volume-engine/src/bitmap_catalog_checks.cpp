// Allocation bitmap and catalog file checks of HFS Plus and HFS.
#include <algorithm>
#include <cstring>
#include <new>

#include "load_common.h"
#include "zk/engine/block_io.h"
#include "zk/engine/tree_checks.h"

namespace zk::engine {

using namespace load;

namespace {

// Counts the clear bits of blocks [first, first + n) of a piece, and
// compares them with the expected bitmap when one is given.
int judgePiece(const uint8_t* piece, uint64_t firstBlock, uint64_t n, const VolumeBitmap* expected,
               uint64_t& clear)
{
    // Bits are read most significant first within each byte, and bit i of the piece stands for
    // volume block firstBlock + i. For example, i = 9 reads byte 1 with mask 0x40. Only the n bits
    // asked for are judged, so any padding past the volume's last block is ignored.
    for (uint64_t i = 0; i < n; ++i) {
        const bool set = piece[i / 8] & (0x80 >> (i % 8));
        if (!set)
            ++clear;
        // The first block whose bit disagrees with the expected bitmap ends the scan with
        // kBitmapMismatch. `clear` then holds only a partial count.
        if (expected && set != claimed(expected->bits, firstBlock + i))
            return kBitmapMismatch;
    }
    return 0;
}

} // namespace

// Appends one allocation block of the on-disk bitmap to ld.rebuildBitmap, in the order the pieces
// are read. The first call sizes the buffer to lrgBitmapBytes(st) and zeroes the piece count.
int addLrgBitmapRecord(const EngineState& st, CatalogLoad& ld, const uint8_t* block)
{
    VolumeBitmap& bm = ld.rebuildBitmap;
    const size_t piece = st.volHeader.blockSize;
    // A piece smaller than 512 bytes is refused with the same -108 that a failed allocation gives.
    if (piece < 512)
        return -108;
    // An empty bitmap marks the start of a fresh load. loadLrgBitmapRecords resets rebuildBitmap
    // before its first call.
    if (bm.bits.empty()) {
        try {
            bm.bits.assign(lrgBitmapBytes(st), 0);
        } catch (const std::bad_alloc&) {
            // After a failed allocation the bitmap is left empty and -108 is returned.
            bm.bits.clear();
            return -108;
        }
        bm.bitmapRecordCount = 0;
    }
    // Surplus pieces of an inconsistent volume find no room.
    if ((size_t(bm.bitmapRecordCount) + 1) * piece > bm.bits.size())
        return -108;
    // Piece k lands at byte k × piece. For example, with 4096-byte blocks the third piece starts
    // at byte 8192.
    std::memcpy(bm.bits.data() + size_t(bm.bitmapRecordCount) * piece, block, piece);
    ++bm.bitmapRecordCount;
    return 0;
}

// The HFS form of addLrgBitmapRecord. Its pieces are always 512-byte sectors, and the buffer is
// sized by smlBitmapBytes(st).
int addSmlBitmapRecord(const EngineState& st, CatalogLoad& ld, const uint8_t* sector)
{
    VolumeBitmap& bm = ld.rebuildBitmap;
    if (bm.bits.empty()) {
        try {
            bm.bits.assign(smlBitmapBytes(st), 0);
        } catch (const std::bad_alloc&) {
            bm.bits.clear();
            return -108;
        }
        bm.bitmapRecordCount = 0;
    }
    if ((size_t(bm.bitmapRecordCount) + 1) * 512 > bm.bits.size())
        return -108;
    std::memcpy(bm.bits.data() + size_t(bm.bitmapRecordCount) * 512, sector, 512);
    ++bm.bitmapRecordCount;
    return 0;
}

// Reads the allocation file one block at a time. With compare, each piece is checked against a
// bitmap rebuilt from the trees, and nothing is stored. Without it, each piece is copied into
// ld.rebuildBitmap. In both modes the clear bits are counted and must equal freeBlocks.
int loadLrgBitmapRecords(EngineState& st, CatalogLoad& ld, CheckFlags& flags, bool compare)
{
    st.actionRecord.primaryStepNumber = 1;
    const HFSPlusVolumeHeader& vh = st.volHeader;
    // With a zero allocationBlockSize, every sector computed below would collapse onto
    // allocationBlockZero.
    if (vh.blockSize < 512 || st.allocationBlockSize == 0)
        return -108;
    VolumeBitmap expected;
    if (compare) {
        // The expected bitmap is built with write set to false, so comparing never writes to the
        // volume.
        if (const int r = rebuildLrgVolBitmap(st, expected, false)) {
            flags.invalidVolBitmap = true;
            return r;
        }
    } else {
        ld.rebuildBitmap = VolumeBitmap{};
    }
    // The allocation file's runs, its overflow records included.
    std::vector<HFSPlusExtentDescriptor> runs;
    // Fork type 0x00 and file ID 6 ask forkRuns for the allocation file's data fork, inline
    // extents first and then any overflow records.
    if (const int r = forkRuns(st, vh.allocationFile.extents, 6, 0x00, runs)) {
        flags.invalidVolBitmap = true;
        return r;
    }
    std::vector<uint8_t> block(vh.blockSize);
    const uint64_t blocks = vh.totalBlocks;
    // Each bitmap block covers blockSize × 8 volume blocks; for example, 4096 bytes cover 32768.
    const uint64_t bitsPerBlock = uint64_t(vh.blockSize) * 8;
    uint64_t covered = 0, clear = 0;
    int status = 0;
    for (const HFSPlusExtentDescriptor& run : runs) {
        for (uint64_t i = 0; i < run.blockCount && covered < blocks && status == 0; ++i) {
            // allocationBlockSize counts 512-byte sectors, and allocationBlockZero is the sector
            // of allocation block 0. For example, startBlock 3, i 1, allocationBlockSize 8 and
            // zero 0 give sector 32.
            const uint64_t sector =
                (uint64_t(run.startBlock) + i) * st.allocationBlockSize + st.allocationBlockZero;
            if (const int r = eReadRawBlock(st, st.volFD, block.data(), sector, st.allocationBlockSize,
                                            kStructAllocation))
                return r;
            // The last block judges only the bits still needed. For example, 40000 blocks with
            // 32768 bits per block give n = 7232 for the second block.
            const uint64_t n = std::min(bitsPerBlock, blocks - covered);
            status = judgePiece(block.data(), covered, n, compare ? &expected : nullptr, clear);
            // In load mode the whole block, padding included, is stored.
            if (!compare && status == 0)
                status = addLrgBitmapRecord(st, ld, block.data());
            covered += n;
            // A user stop is honoured after each block read, before the loop continues.
            if (userStopped(st))
                return kUserStopped;
        }
        if (status != 0 || covered >= blocks)
            break;
    }
    // Runs that end before covering totalBlocks count as a mismatch, as does a clear-bit total
    // that differs from freeBlocks.
    if (status == 0 && (covered < blocks || clear != vh.freeBlocks))
        status = kBitmapMismatch;
    // Only a mismatch flags the bitmap here. Read errors and -108 from addLrgBitmapRecord are
    // returned without the flag.
    if (status == kBitmapMismatch)
        flags.invalidVolBitmap = true;
    return status;
}

// The HFS form of loadLrgBitmapRecords. The bitmap lies in consecutive sectors from drVBMSt, each
// covering 4096 blocks.
int loadSmlBitmapRecords(EngineState& st, CatalogLoad& ld, CheckFlags& flags, bool compare)
{
    const HFSMasterDirectoryBlock& mdb = st.volMDB;
    VolumeBitmap expected;
    if (compare) {
        expected.bits.assign(smlBitmapBytes(st), 0);
        // The trees' own blocks, then every file's and overflow record's.
        int r = 0;
        // Marks the three extents of the extents tree and of the catalog tree given in the master
        // directory block. setBits fails on any block claimed twice.
        for (const HFSExtentDescriptor* rec : {mdb.drXTExtRec, mdb.drCTExtRec})
            for (int i = 0; i < 3 && r == 0; ++i)
                r = setBits(expected, rec[i].startBlock, rec[i].blockCount);
        if (r == 0)
            r = setVolBitsSmlCatalog(st, expected);
        if (r == 0)
            r = setVolBitsSmlExtents(st, expected);
        if (r != 0) {
            flags.invalidVolBitmap = true;
            return r;
        }
    } else {
        ld.rebuildBitmap = VolumeBitmap{};
    }
    const uint64_t blocks = mdb.drNmAlBlks;
    // Each 512-byte sector holds 4096 bits, rounded up; for example, 10000 blocks need 3 sectors.
    const uint64_t sectors = (blocks + 4095) / 4096;
    uint8_t sector[512];
    uint64_t covered = 0, clear = 0;
    int status = 0;
    for (uint64_t s = 0; s < sectors && status == 0; ++s) {
        // drVBMSt is taken as a sector number. One sector is read per step.
        if (const int r = eReadRawBlock(st, st.volFD, sector, mdb.drVBMSt + s, 1, kStructAllocation))
            return r;
        const uint64_t n = std::min<uint64_t>(4096, blocks - covered);
        status = judgePiece(sector, covered, n, compare ? &expected : nullptr, clear);
        if (!compare && status == 0)
            status = addSmlBitmapRecord(st, ld, sector);
        covered += n;
    }
    // No coverage check is needed here, because the sector count is derived from drNmAlBlks
    // itself.
    if (status == 0 && clear != mdb.drFreeBks)
        status = kBitmapMismatch;
    if (status == kBitmapMismatch)
        flags.invalidVolBitmap = true;
    return status;
}

namespace {

// The catalog file's size against its header's nodes and its own blocks,
// then its last node read.
int catalogFileSize(EngineState& st, CheckFlags& flags, uint64_t size, bool large)
{
    // Three checks are made in order, and the first failure decides the result. For example,
    // nodeSize 4096 × totalNodes 256 = 1 MiB must also equal allocationBlockSize 8 ×
    // totalFileBlocks 256 × 512.
    int status = 0;
    if (size != uint64_t(st.catalog.header.nodeSize) * st.catalog.header.totalNodes)
        status = kCatalogSizeVsNodes;
    else if (size != uint64_t(st.allocationBlockSize) * st.catalog.totalFileBlocks * 512)
        status = kCatalogSizeVsBlocks;
    else if (st.catalog.header.totalNodes == 0)
        status = kCatalogSizeVsNodes;
    else {
        std::vector<uint8_t> node;
        const uint32_t last = st.catalog.header.totalNodes - 1;
        // Reading the last node proves the whole file can be read through its extents.
        status = large ? readLrgCatalogNodeRec(st, last, false, node)
                       : readSmlCatalogNodeRec(st, last, false, node);
    }
    // Any failure, read errors included, asks for a catalog rebuild.
    if (status != 0)
        flags.doRebuildCatalog = true;
    return status;
}

} // namespace

int validateRepairLrgCatalogFile(EngineState& st, CheckFlags& flags)
{
    return catalogFileSize(st, flags, st.volHeader.catalogFile.logicalSize, true);
}

int validateRepairSmlCatalogFile(EngineState& st, CheckFlags& flags)
{
    return catalogFileSize(st, flags, st.volMDB.drCTFlSize, false);
}

namespace {

// Returns 0 when the block is marked, or when no bitmap is loaded; any other value means the
// block's bit is clear.
int bitOf(const VolumeBitmap& bitmap, uint64_t block, bool large)
{
    return large ? checkLrgVolBitmapBit(bitmap, block, true) : checkSmlVolBitmapBit(bitmap, block, true);
}

// One extent record of a file's run: the key's start must continue the run
// of the same file; every block of the record's extents must be marked.
int extentFileBitmap(CatalogLoad& ld, CheckFlags& flags, uint32_t fileID, uint64_t start,
                     const uint8_t* record, bool large)
{
    // Once the bitmap is known to be bad, further records are not judged and 0 is returned.
    if (flags.invalidVolBitmap)
        return 0;
    int status = 0;
    // Run tracking is kept in flags across calls. Records of one file ID must arrive with each
    // start equal to the previous start plus its block counts. For example, start 0 with extents
    // of 10 and 5 blocks makes the next expected start 15.
    if (fileID == flags.runFileID) {
        if (start != flags.runNextStart)
            status = kExtentRunBroken;
    } else {
        flags.runFileID = fileID;
        flags.runNextStart = start;
    }
    for (int i = 0; i < (large ? 8 : 3); ++i) {
        // HFS Plus records hold 8 extents of 8 bytes (32-bit start and count). HFS records hold 3
        // extents of 4 bytes (16-bit start and count).
        const uint64_t s = large ? be32(record + 8 * i) : be16(record + 4 * i);
        const uint64_t c = large ? be32(record + 8 * i + 4) : be16(record + 4 * i + 2);
        if (c == 0)
            break;
        flags.runNextStart += c;
        for (uint64_t b = s; b < s + c; ++b) {
            // An unmarked block overrides kExtentRunBroken and flags the bitmap for the rest of
            // the run.
            if (bitOf(ld.rebuildBitmap, b, large) != 0) {
                flags.invalidVolBitmap = true;
                return kBitmapBitDiffers;
            }
        }
    }
    return status;
}

// Every block of a file record's forks (each up to its first empty extent)
// must be marked; the first that is not sets invalidVolBitmap.
void catalogFileBitmap(CatalogLoad& ld, CheckFlags& flags, const uint8_t* fileRecord, bool large)
{
    if (flags.invalidVolBitmap)
        return;
    // Each HFS Plus fork has 16 bytes of sizes before its 8 extents, so the data fork's extents
    // start at 104 and the resource fork's at 184. HFS extents start at 74 and 86.
    const size_t forks[2] = {large ? 88u + 16 : 74u, large ? 168u + 16 : 86u};
    for (const size_t fork : forks) {
        for (int i = 0; i < (large ? 8 : 3); ++i) {
            const uint8_t* e = fileRecord + fork + (large ? 8 : 4) * i;
            const uint64_t s = large ? be32(e) : be16(e), c = large ? be32(e + 4) : be16(e + 2);
            if (c == 0)
                break;
            for (uint64_t b = s; b < s + c; ++b) {
                if (bitOf(ld.rebuildBitmap, b, large) != 0) {
                    flags.invalidVolBitmap = true;
                    return;
                }
            }
        }
    }
}

} // namespace

int validateLrgExtentFileBitmap(CatalogLoad& ld, CheckFlags& flags, const uint8_t* key,
                                const uint8_t* record)
{
    // The HFS Plus extent key holds the file ID at offset 4 and a 32-bit start at 8. The HFS key
    // holds the file ID at 2 and a 16-bit start at 6.
    return extentFileBitmap(ld, flags, be32(key + 4), be32(key + 8), record, true);
}

int validateSmlExtentFileBitmap(CatalogLoad& ld, CheckFlags& flags, const uint8_t* key,
                                const uint8_t* record)
{
    return extentFileBitmap(ld, flags, be32(key + 2), be16(key + 6), record, false);
}

void validateLrgCatalogFileBitmap(CatalogLoad& ld, CheckFlags& flags, const uint8_t* fileRecord)
{
    catalogFileBitmap(ld, flags, fileRecord, true);
}

void validateSmlCatalogFileBitmap(CatalogLoad& ld, CheckFlags& flags, const uint8_t* fileRecord)
{
    catalogFileBitmap(ld, flags, fileRecord, false);
}

} // namespace zk::engine
