/*
 * Rebuilds a volume's directory structures and writes the resulting headers. rbvRebuildDirStruct
 * classifies the volume as plain HFS Plus, HFS Plus wrapped in an HFS MDB, or HFS, and reopens it
 * with that structure preset. It then calls the supplied engines in a fixed order: file IDs,
 * extents, folder counts, catalog, bitmap. Between stages it reports progress and returns early
 * once the application clears keepRunning. Catalog counters become file, folder and next-ID
 * values, and the free count is recomputed by reading the allocation bitmap back. usePseudo is set
 * true around header and boot-block writes and cleared afterwards.
 */
#include "zk/engine/rebuild_sequence.h"

#include <algorithm>
#include <cstring>

#include "zk/engine/block_io.h"
#include "zk/engine/byte_order.h"
#include "zk/engine/engine_codes.h"
#include "zk/engine/volume_open.h"

namespace zk::engine {

namespace {

// One spaced progress report of a stage.
void report(EngineState& st, int32_t raise)
{
    st.actionRecord.progressCount += raise;
    st.exchange.DoSendReceiveSync(st.actionRecord);
}

bool stopped(const EngineState& st)
{
    return st.actionRecord.keepRunning == 0;
}

// Counts zero bits among the first bits bits, most significant bit of each byte first. For
// example, byte 0xF0 with bits 8 gives 4. bytes must hold at least bits/8 rounded up.
int popcountClear(const uint8_t* bytes, uint64_t bits)
{
    int clear = 0;
    for (uint64_t i = 0; i < bits; ++i)
        if (!(bytes[i / 8] & (0x80u >> (i % 8))))
            ++clear;
    return clear;
}

// Byte-swaps record into a zeroed 512-byte sector (length must fit in it) and writes that one
// sector with usePseudo set. The flag is cleared again whatever the write returns, and a failed
// swap gives kMemoryFull.
int writeHeaderSector(EngineState& st, uint64_t sector, const void* record, size_t length,
                      int recordType)
{
    uint8_t wrkBlock[512] = {};
    if (!BlockMoveByteSwap(record, wrkBlock, length, recordType, st.sink()))
        return kMemoryFull;
    st.usePseudo = true;
    const int r = eWriteRawBlock(st, st.volFD, wrkBlock, sector, 1, kStructPlain);
    st.usePseudo = false;
    return r;
}

} // namespace

// Makes the catalog fork's logicalSize equal totalBlocks times blockSize, and totalNodes equal
// that size over the node size, clamped to 32 bits. Example: 100 blocks of 4096 bytes with
// 8192-byte nodes gives 409600 bytes and 50 nodes.
void catalogSizeCheckPlus(EngineState& st)
{
    HFSPlusForkData& cf = st.volHeader.catalogFile;
    const uint64_t product = uint64_t(cf.totalBlocks) * st.volHeader.blockSize;
    const uint16_t nodeSize = st.catalog.header.nodeSize;
    // A node size of 0 would divide by zero, so the header is left as it is.
    if (nodeSize == 0)
        return;
    const uint64_t nodes = std::min<uint64_t>(cf.logicalSize / nodeSize, 0xFFFFFFFFu);
    // Both values are rewritten together as soon as either disagrees with the computed size.
    if (cf.logicalSize != product || st.catalog.header.totalNodes != nodes) {
        cf.logicalSize = product;
        st.catalog.header.totalNodes =
            static_cast<uint32_t>(std::min<uint64_t>(product / nodeSize, 0xFFFFFFFFu));
    }
}

// Sums block counts over the catalog's extent records up to the first zero-length descriptor.
// drCTFlSize becomes blocks times sectors per block times 512, and totalNodes that size over the
// node size. Example: 10 blocks of 2 sectors is 10240 bytes, or 20 nodes of 512.
void catalogSizeCheckHFS(EngineState& st)
{
    HFSMasterDirectoryBlock& m = st.volMDB;
    uint64_t blocks = 0;
    for (size_t r = 0; r < st.catalog.backupSmall.size(); ++r) {
        bool end = false;
        for (int i = 0; i < 3 && !end; ++i) {
            const HFSExtentDescriptor& d = st.catalog.backupSmall[r].small[i];
            if (d.blockCount == 0)
                end = true;
            else
                blocks += d.blockCount;
        }
        // A zero descriptor ends the outer loop too, so later records are not counted.
        if (end)
            break;
    }
    const uint64_t product = uint64_t(st.allocationBlockSize) * blocks * 512;
    const uint16_t nodeSize = st.catalog.header.nodeSize;
    // A size above 32 bits cannot be stored in drCTFlSize, so both fields stay unchanged.
    if (nodeSize == 0 || product > 0xFFFFFFFFu)
        return;
    if (m.drCTFlSize != product || st.catalog.header.totalNodes != m.drCTFlSize / nodeSize) {
        m.drCTFlSize = static_cast<uint32_t>(product);
        st.catalog.header.totalNodes = m.drCTFlSize / nodeSize;
    }
}

// Each count takes the larger of its record and thread totals; for example, 10 file records and 9
// file threads give 10 files. Values are clamped to 0..0xFFFFFFFF before storing.
void applyRebuildCounts(EngineState& st, const RebuildCounters& c)
{
    int64_t files = std::max(c.catalogFileRecord, c.catalogFileThreadRecord);
    int64_t folders = std::max(c.catalogFolderRecord, c.catalogFolderThreadRecord);
    if (folders > 0)
        folders -= 1;  // the root folder is not counted
    files = std::max<int64_t>(files, 0);
    const auto u32 = [](int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, 0xFFFFFFFF)); };
    if (st.gVolumeStructure == static_cast<int16_t>(kHFSPlusSigWord)) {
        st.volHeader.fileCount = u32(files);
        st.volHeader.folderCount = u32(folders);
        // The next ID is raised to maxCNID + 1 only when it is not already above maxCNID. maxCNID
        // 0xFFFFFFFF is skipped because adding one would wrap to 0.
        if (st.volHeader.nextCatalogID <= c.maxCNID && c.maxCNID != 0xFFFFFFFFu)
            st.volHeader.nextCatalogID = c.maxCNID + 1;
    } else {
        st.volMDB.drFilCnt = u32(files);
        st.volMDB.drDirCnt = u32(folders);
        if (st.volMDB.drNxtCNID <= c.maxCNID && c.maxCNID != 0xFFFFFFFFu)
            st.volMDB.drNxtCNID = c.maxCNID + 1;
        // Root child counts are written only when the catalog engine found them, and the casts
        // keep their low 16 bits.
        if (c.rootCountsKnown) {
            st.volMDB.drNmRtDirs = static_cast<uint16_t>(c.rootChildFolders);
            st.volMDB.drNmFls = static_cast<uint16_t>(c.rootChildFiles);
        }
    }
}

// Counts clear bits of the allocation bitmap. HFS Plus reads the allocation file block by block
// through its extents until totalBlocks bits are seen. HFS reads drNmAlBlks bits from drVBMSt,
// 4096 bits per 512-byte sector.
int countFreeBlocks(EngineState& st, uint32_t& freeBlocks)
{
    freeBlocks = 0;
    uint64_t counted = 0;
    uint64_t clear = 0;
    if (st.gVolumeStructure == static_cast<int16_t>(kHFSPlusSigWord)) {
        const HFSPlusVolumeHeader& vh = st.volHeader;
        const uint64_t B = st.allocationBlockSize;
        if (vh.blockSize == 0 || B == 0)
            return kMemoryFull;
        std::vector<uint8_t> buffer;
        try {
            buffer.assign(vh.blockSize, 0);
        } catch (...) {
            return kMemoryFull;
        }
        const uint64_t bitsPerBlock = uint64_t(vh.blockSize) * 8;
        for (const HFSPlusExtentDescriptor& d : vh.allocationFile.extents) {
            if (d.blockCount == 0 || counted >= vh.totalBlocks)
                break;
            for (uint32_t i = 0; i < d.blockCount && counted < vh.totalBlocks; ++i) {
                // Each allocation-file block starts at frontStart plus B sectors per allocation
                // block.
                const uint64_t sector = st.configRec.frontStart + B * (uint64_t(d.startBlock) + i);
                if (const int r = eReadRawBlock(st, st.volFD, buffer.data(), sector,
                                                static_cast<uint32_t>(B), kStructAllocation))
                    return r;
                // Only the bits up to totalBlocks count. With totalBlocks 40000 and 4096-byte
                // blocks, the first block gives 32768 bits and the second 7232.
                const uint64_t bits = std::min<uint64_t>(bitsPerBlock, vh.totalBlocks - counted);
                clear += popcountClear(buffer.data(), bits);
                counted += bits;
            }
        }
        freeBlocks = static_cast<uint32_t>(clear);
        return 0;
    }
    const HFSMasterDirectoryBlock& m = st.volMDB;
    uint8_t buffer[512];
    // Rounds up to whole sectors: drNmAlBlks 5000 needs 2 sectors, and the second contributes 904
    // bits.
    const uint64_t sectors = (uint64_t(m.drNmAlBlks) + 4095) / 4096;
    for (uint64_t s = 0; s < sectors; ++s) {
        if (const int r = eReadRawBlock(st, st.volFD, buffer, uint64_t(m.drVBMSt) + s, 1,
                                        kStructAllocation))
            return r;
        const uint64_t bits = std::min<uint64_t>(4096, m.drNmAlBlks - counted);
        clear += popcountClear(buffer, bits);
        counted += bits;
    }
    freeBlocks = static_cast<uint32_t>(clear);
    return 0;
}

int rbvWriteMDBs(EngineState& st)
{
    // The MDB always goes to sector 2.
    return writeHeaderSector(st, 2, &st.volMDB, sizeof st.volMDB, kSwapMDB);
}

int rbvWriteVolHeaders(EngineState& st)
{
    // dataOffsetVolHeader is set to 2 for plain HFS Plus in rbvRebuildDirStruct.
    return writeHeaderSector(st, st.dataOffsetVolHeader, &st.volHeader, sizeof st.volHeader,
                             kSwapVolumeHeader);
}

// Copies sectors 0 and 1 by reading with usePseudo cleared and writing the same bytes with it set.
int rbvWriteBootBlocks(EngineState& st)
{
    int result = 0;
    uint8_t buffer[512];
    for (uint64_t sector : {uint64_t(0), uint64_t(1)}) {
        st.usePseudo = false;
        result = eReadRawBlock(st, st.volFD, buffer, sector, 1, kStructPlain);
        if (result == 0) {
            st.usePseudo = true;
            result = eWriteRawBlock(st, st.volFD, buffer, sector, 1, kStructPlain);
            st.usePseudo = false;
        }
    }
    return result;
}

// Returns 0 when done or when the application stops it, otherwise the first error. finish clears
// usePseudo and, unless keepProgressLimit is set, fills the progress bar.
int rbvRebuildDirStruct(EngineState& st, bool scavenge, const RebuildEngines& engines)
{
    ActionRecord& ar = st.actionRecord;
    // keepProgressLimit lets the caller keep its own progress scale; otherwise this call spans 20
    // units.
    if (!engines.keepProgressLimit) {
        ar.progressLimit = 20;
        ar.progressCount = 0;
    }

    // Wrapped is an HFS MDB whose embedded signature is HFS Plus. HFS is an MDB without that
    // signature. Any other signature is treated as plain HFS Plus.
    enum Kind { Plain, Wrapped, HFS } kind;
    if (st.volMDB.drSigWord == kHFSSigWord)
        kind = st.volMDB.drEmbedSigWord == kHFSPlusSigWord ? Wrapped : HFS;
    else
        kind = Plain;

    auto finish = [&](int status) {
        if (!engines.keepProgressLimit)
            ar.progressCount = ar.progressLimit;
        st.usePseudo = false;
        return status;
    };
    // An empty required engine fails the call with kRebuildEngineMissing before anything is
    // reopened.
    auto missing = [&](const auto& f) { return !static_cast<bool>(f); };
    if (missing(engines.rebuildExtents) || missing(engines.rebuildCatalog) ||
        missing(engines.rebuildBitmap))
        return finish(kRebuildEngineMissing);

    // 1-2: reopen with the kind preset.
    disposeBuffer(st);
    // Wrapped and plain volumes both reopen as HFS Plus; only plain ones place their header at
    // sector 2.
    st.gVolumeStructure = static_cast<int16_t>(kind == HFS ? kHFSSigWord : kHFSPlusSigWord);
    if (kind == Plain)
        st.dataOffsetVolHeader = 2;
    report(st, engines.stageRaise);
    if (const int r = initializeBuffer(st, true, true))
        return finish(r);

    // 3: before half again.
    if (kind != Wrapped)
        st.rebuildDisplayRec.before.mdb = st.volMDB;
    if (kind != HFS)
        st.rebuildDisplayRec.before.volumeHeader = st.volHeader;

    // 4: catalog size check.
    if (kind == HFS)
        catalogSizeCheckHFS(st);
    else
        catalogSizeCheckPlus(st);

    // 5: file-ID list.
    report(st, engines.stageRaise);
    // The file-ID list is loaded only when scavenging and when that engine is supplied.
    if (scavenge && engines.loadCatalogFileIDs) {
        if (const int r = engines.loadCatalogFileIDs(st, scavenge))
            return finish(r);
    }

    // 6: extents.
    if (const int r = engines.rebuildExtents(st, scavenge))
        return finish(r);
    // On a stop the call returns 0 straight away, bypassing finish.
    if (stopped(st))
        return 0;

    // 7: folder counts (status not examined).
    if (kind != Plain)
        report(st, engines.stageRaise);
    if (engines.loadFolderCounts)
        (void)engines.loadFolderCounts(st, scavenge);
    if (stopped(st))
        return 0;

    // 8: catalog.
    report(st, engines.stageRaise);
    RebuildCounters counters;
    if (const int r = engines.rebuildCatalog(st, scavenge, counters))
        return finish(r);
    if (stopped(st))
        return 0;

    // 9: counts.
    applyRebuildCounts(st, counters);

    // 10: bitmap into the pseudo drive.
    st.usePseudo = true;
    report(st, engines.stageRaise);
    if (const int r = engines.rebuildBitmap(st))
        return r;  // usePseudo stays set, the progress where it was

    // 11: free count.
    uint32_t freeBlocks = 0;
    // Runs with usePseudo still true from the bitmap stage.
    if (const int r = countFreeBlocks(st, freeBlocks))
        return finish(r);
    if (kind == HFS)
        st.volMDB.drFreeBks = static_cast<uint16_t>(freeBlocks);
    else
        st.volHeader.freeBlocks = freeBlocks;

    // 12: headers.
    int status = 0;
    // Each branch clears usePseudo before its header write. Both HFS Plus kinds get
    // kVolumeUnmountedBit set. Wrapped and HFS volumes also copy their boot blocks, but only after
    // the header write succeeds.
    if (kind == Plain) {
        report(st, engines.stageRaise);
        st.usePseudo = false;
        st.volHeader.attributes |= kVolumeUnmountedBit;
        status = rbvWriteVolHeaders(st);
    } else if (kind == Wrapped) {
        st.usePseudo = false;
        report(st, engines.stageRaise);
        st.volHeader.attributes |= kVolumeUnmountedBit;
        status = rbvWriteVolHeaders(st);
        if (status == 0) {
            report(st, engines.stageRaise);
            status = rbvWriteBootBlocks(st);
        }
    } else {
        st.usePseudo = false;
        report(st, engines.stageRaise);
        status = rbvWriteMDBs(st);
        if (status == 0)
            status = rbvWriteBootBlocks(st);
    }
    return finish(status);
}

} // namespace zk::engine
