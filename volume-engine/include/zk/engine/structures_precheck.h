// The pre-rebuild structures check of an HFS Plus volume: every extent the
// volume's structures claim (the special files' extents in the volume
// header, every overflow record, every fork extent of the catalog's file
// records) must be allocated in the on-disk bitmap, no two may overlap, and
// together with the reserved blocks they should add up to the header's used
// blocks. The check only reads the volume.
#pragma once

#include <cstdint>

#include "zk/engine/engine_state.h"
#include "zk/engine/partition_locator.h"

namespace zk::engine {

constexpr int kClaimedBlockFree = -115;     // a claimed block is not allocated in the bitmap
constexpr int kClaimedExtentsOverlap = -116;
constexpr int kCatalogLeafRecordsAbove = -911;

// Fragment record kinds.
constexpr uint16_t kFragmentSpecialFile = 1;
constexpr uint16_t kFragmentCatalogFork = 2;
constexpr uint16_t kFragmentOverflowRecord = 5;

// Runs the check on the device named in the action record, reporting
// through the run's exchange: 0, kClaimedBlockFree, kClaimedExtentsOverlap,
// -1 (stopped), -2 or kCatalogLeafRecordsAbove (leaf chains), -108 (memory),
// or the code of the volume open or a read. Volumes that are not HFS Plus
// pass with 0. tables (may be null) receives the fragment records.
int preCheckStructures(EngineState& st, FragmentTables* tables = nullptr);

} // namespace zk::engine
