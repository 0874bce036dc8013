// The bad-file-ID pass of the application's tool: before the HFS Plus
// directory is rebuilt from its leaf chains, decides which catalog file
// records and extents overflow records go into the new trees.
//
// - Every file record is kept, also one whose blocks the on-disk bitmap
//   calls free (the new bitmap, built from the new trees, marks them): a
//   damaged bitmap loses no file.
// - Overflow records of IDs 1 to 15 are kept where the volume header's fork
//   of that file goes on in the extents tree (allocation, extents, catalog,
//   startup and attributes files) and for the bad-block file; those of an
//   ordinary file only when the catalog holds its file record. Records with
//   equal keys are kept once.
// - Two claims cross-link when their block runs overlap at all. The special
//   files win, then the later content modification date, then the higher
//   file ID. A loser's overlapping extent gets a copy of the blocks in free
//   space (the copy is written with the commit) and the file moves into the
//   engine's lost folder at the root (kLostFolderName); only a loser for which no free
//   run is found is left out (its ID is bad).
// - An extent that reaches past the volume ends its fork there.
// Lookups are sorted or hashed; the pass grows with the volume.
#pragma once

#include <cstdint>
#include <vector>

#include "zk/engine/engine_state.h"
#include "zk/engine/rebuild_sequence.h"

namespace catwright {

using LeafRecords = std::vector<std::vector<uint8_t>>;

// Largest total of copied blocks per run, in bytes (the copies are held in
// memory until the commit writes them).
constexpr uint64_t kMaxCopyBytes = uint64_t(256) << 20;

// Blocks of a cross-linked extent copied for its loser.
struct BlockCopy {
    uint32_t fromBlock = 0;
    uint32_t toBlock = 0;
    uint32_t blockCount = 0;
};

struct BadFileIDReport {
    std::vector<uint32_t> badFileIDs;          // sorted; files left out
    std::vector<uint32_t> catalogFileIDs;      // sorted; file records kept
    std::vector<uint32_t> movedFileIDs;        // sorted; losers moved to the lost folder
    std::vector<BlockCopy> copies;
    uint32_t lostFolderID = 0;                 // 0 when none was needed
    size_t filesWithFreeBlocks = 0;            // kept; their blocks get marked
    size_t overflowDropped = 0;                // orphan, stray or bad-ID records left out
    size_t overflowDuplicates = 0;             // equal keys kept once
    size_t forksCut = 0;                       // an extent past the volume ended the fork
};

// True when every block of the runs is set in the bitmap (bit n = block n,
// most significant bit first); a block past the copy's end says nothing and
// passes.
bool runAllocated(const std::vector<uint8_t>& bitmap, uint32_t start, uint32_t count);

// Runs the pass over the catalog records (trimmed leaf records, disk byte
// order) and the extents overflow records. Both are changed in place: left
// out records removed, losers' extents moved to their copies, the lost folder
// (record and thread) added. `date` stamps a new lost folder.
// `otherClaims` (same bit order, may be empty) marks blocks that structures
// outside both trees use, the attribute forks: they rank with the special
// files and never take a copy.
void runBadFileIDPass(const zk::engine::HFSPlusVolumeHeader& vh,
                      const std::vector<uint8_t>& onDiskBitmap, LeafRecords& catalog,
                      LeafRecords& extents, uint32_t date, BadFileIDReport& report,
                      const std::vector<uint8_t>& otherClaims = {});

// A catalog leaf chain that gave another number of records than the tree's
// header counts is used only when reading the leaf nodes one by one finds no
// more records (the header's count was off); otherwise the chain misses
// leaves and the rebuild would lose their files: -2 (fewer than counted) or
// -911 (more). 0 when the chain is complete, -1 when the caller stopped.
int checkCatalogChainComplete(zk::engine::EngineState& st, size_t chainRecords);

// An extents leaf chain that gave fewer records than the tree's header
// counts: the records of the leaf nodes read one by one are added after the
// chain's (equal keys keep the chain's, and the pass takes an overflow record
// only where it goes on with its fork), so a cut chain loses no extents.
int addUnchainedExtentRecords(zk::engine::EngineState& st, LeafRecords& extents);

// The rebuild of the application's tool around the pass: what the engines of
// the sequence share during one run.
struct ToolRebuild {
    std::vector<uint8_t> onDiskBitmap;
    LeafRecords catalog;          // filled by the extents step, used by the catalog step
    bool catalogReady = false;
    BadFileIDReport report;
    void reset() { *this = ToolRebuild{}; }
};

// The sequence's engines for this tool, scavenge off: an HFS Plus volume's
// extents step reads both leaf chains, runs the pass and writes the new
// extents tree (an extents chain that reaches a node that is no leaf, loops
// or leaves the tree falls back to the engine's salvage loader); its catalog
// step writes the pass's catalog. An unusable catalog chain ends the rebuild
// with its code: -2 (no leaf, or fewer records than counted), -500, -911
// (more records than counted, or a link back to an earlier leaf), -43 (a
// link past the tree); a catalog of which no record is left ends it with
// -108. A leaf linked to itself ends its chain. Plain HFS volumes use the
// engine's own engines. Each stage reports +1 and the progress limit stays.
zk::engine::RebuildEngines toolRebuildEngines(ToolRebuild& rebuild);

} // namespace catwright
