// The rebuild sequence: with the volume open and the pseudo drive in place,
// rebuilds the extents overflow file, the catalog file and the allocation
// bitmap into the pseudo drive, corrects the header counts, counts the free
// blocks of the new bitmap and writes the headers (and boot sectors) into the
// pseudo drive. Nothing reaches the volume: the driver's commit copies the
// pseudo drive later.
#pragma once

#include <cstdint>
#include <functional>

#include "zk/engine/engine_state.h"

namespace zk::engine {

constexpr int kRebuildEngineMissing = -9133;   // no rebuild engine for this volume kind

// Record counts of the new catalog tree and its largest file or folder ID,
// filled by the catalog rebuild; the root folder's children (HFS) when known.
struct RebuildCounters {
    int64_t catalogFileRecord = 0;
    int64_t catalogFileThreadRecord = 0;
    int64_t catalogFolderRecord = 0;
    int64_t catalogFolderThreadRecord = 0;
    uint32_t maxCNID = 0;
    bool rootCountsKnown = false;
    uint32_t rootChildFolders = 0;
    uint32_t rootChildFiles = 0;
};

// The rebuild engines the sequence runs, in this order. Each answers 0 or
// its code; the folder-count loader's status is not examined. Every engine
// writes through the structure-typed I/O, so with the pseudo drive on its
// nodes land in the image.
struct RebuildEngines {
    std::function<int(EngineState&, bool scavenge)> loadCatalogFileIDs;
    std::function<int(EngineState&, bool scavenge)> rebuildExtents;
    std::function<int(EngineState&, bool scavenge)> loadFolderCounts;
    std::function<int(EngineState&, bool scavenge, RebuildCounters&)> rebuildCatalog;
    // Builds the new allocation bitmap and writes it (usePseudo is set).
    std::function<int(EngineState&)> rebuildBitmap;
    // What each stage of the sequence adds to the progress count, and
    // whether the sequence keeps the caller's progress count and limit
    // (otherwise it counts from 0 to a limit of 20 of its own).
    int32_t stageRaise = 2;
    bool keepProgressLimit = false;
};

// Catalog file size and node count made consistent with its blocks.
void catalogSizeCheckPlus(EngineState& st);
void catalogSizeCheckHFS(EngineState& st);

// File, folder and next-ID counts of the header from the counters.
void applyRebuildCounts(EngineState& st, const RebuildCounters& counters);

// Counts the clear bits of the bitmap in the pseudo drive (usePseudo must be
// set): HFS Plus through the allocation file's inline extents, one allocation
// block a read; HFS from drVBMSt, one sector a read. 0, -108, or a read code.
int countFreeBlocks(EngineState& st, uint32_t& freeBlocks);

// Header writers: each sector goes into the pseudo drive.
int rbvWriteMDBs(EngineState& st);
int rbvWriteVolHeaders(EngineState& st);
int rbvWriteBootBlocks(EngineState& st);

// The sequence for the volume's kind (plain HFS Plus or HFSX, wrapped HFS
// Plus, HFS). 0, the first failing step's code; 0 also when the user stops
// after the extents, folder-count or catalog step.
int rbvRebuildDirStruct(EngineState& st, bool scavenge, const RebuildEngines& engines);

} // namespace zk::engine
