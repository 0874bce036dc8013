/*
 * Rebuilds the plain HFS extents B-tree and volume bitmap, and builds the table of rebuild
 * functions that picks plain HFS or HFS Plus for each volume. rebuildSmlExtents gathers extent
 * leaf records, from the record store when scavenging and from the current leaves otherwise. It
 * sorts them, packs them into a new tree of 512-byte nodes, and adopts the new header only when
 * packing succeeds. rebuildSmlVolBitmap marks blocks into a zeroed in-memory bitmap with pseudo
 * I/O switched on, then writes it in whole sectors at the MDB's bitmap start. volumeRebuildEngines
 * checks the volume signature on every call.
 */
#include <algorithm>

#include "../tree_rebuild_common.h"
#include "zk/engine/bitmap_rebuild.h"
#include "zk/engine/block_io.h"
#include "zk/engine/btree_pack.h"
#include "zk/engine/node_records.h"
#include "zk/engine/tree_rebuild.h"

namespace zk::engine {

using namespace rebuild_detail;

int rebuildSmlExtents(EngineState& st, bool scavenge)
{
    std::vector<std::vector<uint8_t>> records;
    // Any nonzero code from either loader is returned before anything is sorted or written.
    if (const int r = scavenge ? loadSmlStoreRecords(st, false, records)
                               : collectSmlLeafRecords(st, false, records))
        return r;
    sortSmlExtentRecords(records);
    // Always a whole new tree, so an empty tree gets a fresh header node too.
    TreeShape shape;
    shape.nodeSize = 512;
    // The node count follows the extents file size recorded in the MDB, so the new tree covers the
    // same file size; 512 matches the node size set just above.
    shape.totalNodes = nodesOfFile(st.volMDB.drXTFlSize, 512);
    shape.largeKeys = false;
    shape.variableIndexKeys = false;
    // Seven is the only key length that collectSmlOverflowRecords accepts in a leaf record's first
    // byte.
    shape.maxKeyLength = 7;
    shape.clumpSize = st.extents.header.clumpSize;
    BTHeaderRec header;
    // On failure st.extents keeps its old header, because adoptHeader below is skipped.
    if (const int r = packIntoPseudo(st, shape, records, header, writeSmlExtentNodeRecord))
        return r;
    adoptHeader(st.extents, header);
    return 0;
}

int rebuildSmlVolBitmap(EngineState& st)
{
    const HFSMasterDirectoryBlock& m = st.volMDB;
    // One 512-byte sector holds 4096 bits, so this is the bitmap's size in sectors, rounded up;
    // 10000 allocation blocks give (10000 + 4095) / 4096 = 3 sectors, or 1536 bytes.
    const uint64_t sectors = (uint64_t(m.drNmAlBlks) + 4095) / 4096;
    VolumeBitmap bitmap;
    bitmap.bits.assign(size_t(sectors) * 512, 0);
    // Pseudo I/O is forced on for the marking and the write and put back at the end. Errors are
    // carried in r instead of being returned early, so the restore always runs.
    const bool was = st.usePseudo;
    st.usePseudo = true;
    int r = 0;
    // The extents file's own extents, the catalog file's first record (its
    // overflow records are marked by the extents walk), then every fork.
    auto markRow = [&](const ExtentRow& row) {
        // Empty descriptors inside a row are skipped rather than ending the row, and marking stops
        // at the first setBits error.
        for (int i = 0; i < 3 && r == 0; ++i)
            if (row.small[i].blockCount != 0)
                r = setBits(bitmap, row.small[i].startBlock, row.small[i].blockCount);
    };
    for (size_t row = 0; row < st.extents.backupSmall.size() && r == 0; ++row) {
        // The extents file's rows end at the first row whose first descriptor is empty.
        if (st.extents.backupSmall[row].small[0].blockCount == 0)
            break;
        markRow(st.extents.backupSmall[row]);
    }
    if (r == 0)
        markRow(st.catalog.backupSmall[0]);
    if (r == 0)
        r = setVolBitsSmlCatalog(st, bitmap);
    if (r == 0)
        r = setVolBitsSmlExtents(st, bitmap);
    // Bits past the last block stay clear; the write covers whole sectors.
    if (r == 0)
        r = eWriteRawBlock(st, st.volFD, bitmap.bits.data(), m.drVBMSt,
                           static_cast<uint32_t>(sectors), kStructAllocation);
    st.usePseudo = was;
    return r;
}

RebuildEngines smlRebuildEngines()
{
    RebuildEngines e;
    e.rebuildExtents = rebuildSmlExtents;
    e.rebuildCatalog = rebuildSmlCatalog;
    e.rebuildBitmap = rebuildSmlVolBitmap;
    return e;
}

// Both tables are captured by value. Each call routes on st.gVolumeStructure, and any value other
// than the HFS Plus signature goes to the plain HFS functions.
RebuildEngines volumeRebuildEngines()
{
    const RebuildEngines plus = lrgRebuildEngines();
    const RebuildEngines hfs = smlRebuildEngines();
    auto isPlus = [](const EngineState& st) {
        return st.gVolumeStructure == static_cast<int16_t>(kHFSPlusSigWord);
    };
    RebuildEngines e;
    e.rebuildExtents = [=](EngineState& st, bool scavenge) {
        return isPlus(st) ? plus.rebuildExtents(st, scavenge) : hfs.rebuildExtents(st, scavenge);
    };
    e.rebuildCatalog = [=](EngineState& st, bool scavenge, RebuildCounters& c) {
        return isPlus(st) ? plus.rebuildCatalog(st, scavenge, c) : hfs.rebuildCatalog(st, scavenge, c);
    };
    e.rebuildBitmap = [=](EngineState& st) {
        return isPlus(st) ? plus.rebuildBitmap(st) : hfs.rebuildBitmap(st);
    };
    return e;
}

} // namespace zk::engine
