// Read-only checks of a volume's catalog and extents trees, its allocation
// bitmap and its catalog file: each walks the structure and answers the
// first inconsistency as a code (codes in engineCodeText). Nothing here
// writes to the volume.
#pragma once

#include <cstdint>

#include "zk/engine/catalog_load.h"

namespace zk::engine {

// Codes of the checks.
constexpr int kDepthWithoutLeaves = -101;
constexpr int kBadMaxKeyLength = -9010;
constexpr int kNodeMapMismatch = -700;
constexpr int kBadCatalogKey = -299;
constexpr int kBadFolderID = -262;
constexpr int kBadParentID = -263;
constexpr int kBadFileID = -264;
constexpr int kForkSizeBeyondBlocks = -709;
constexpr int kHeaderCountsOff = -70;
constexpr int kBitmapMismatch = -90;
constexpr int kCatalogSizeVsNodes = -347;
constexpr int kCatalogSizeVsBlocks = -49;
constexpr int kExtentRunBroken = -798;

// Flags the checks set for the rebuild, and the loaded allocation bitmap.
struct CheckFlags {
    bool doRebuildCatalog = false;
    bool doRebuildExtents = false;
    bool invalidVolBitmap = false;
    // Running state of the per-record extent bitmap check.
    uint32_t runFileID = 0;
    uint64_t runNextStart = 0;
};

// Extents check. fileID 0: the whole tree (leaf chain, order, node map,
// counts; codes -6001..-6008 for HFS Plus, -6016..-6023 for HFS). Otherwise
// the fork form: the fork's overflow records must lie inside the volume and
// add up to exactly `missing` blocks.
int validateLrgExtentRecs(EngineState& st, CatalogLoad& ld, CheckFlags& flags, uint8_t forkType,
                          uint32_t fileID, uint32_t missing);
int validateSmlExtentRecs(EngineState& st, CatalogLoad& ld, CheckFlags& flags, uint8_t forkType,
                          uint32_t fileID, uint32_t missing);

// Catalog check (codes -6009..-6015 HFS Plus, -6024..-6031 HFS, and the
// record rules). Uses the folder table of loadLrgFolderCounts(check on).
int validateLrgCatalogRecs(EngineState& st, CatalogLoad& ld, CheckFlags& flags);
int validateSmlCatalogRecs(EngineState& st, CatalogLoad& ld, CheckFlags& flags);

// Allocation bitmap: compare false loads the volume's bitmap into
// ld.rebuildBitmap and checks its free count; compare true checks every bit
// against the bitmap the trees imply. -90 on a difference. The HFS Plus
// member follows the allocation file's overflow extents.
int loadLrgBitmapRecords(EngineState& st, CatalogLoad& ld, CheckFlags& flags, bool compare);
int loadSmlBitmapRecords(EngineState& st, CatalogLoad& ld, CheckFlags& flags, bool compare);
// Appends one piece (an allocation block / a sector) of the volume's bitmap;
// -108 past the room the volume's block count gives.
int addLrgBitmapRecord(const EngineState& st, CatalogLoad& ld, const uint8_t* block);
int addSmlBitmapRecord(const EngineState& st, CatalogLoad& ld, const uint8_t* sector);

// Catalog file size against its header (-347) and its blocks (-49), then
// its last node read.
int validateRepairLrgCatalogFile(EngineState& st, CheckFlags& flags);
int validateRepairSmlCatalogFile(EngineState& st, CheckFlags& flags);

// Per-record checks against the loaded bitmap (nothing while the bitmap is
// known to be invalid): -798 a run that does not continue, -900 a block
// marked free. Keys and records as on disk: an extent key and its record
// (eight u32 extents, or three u16 extents for HFS); a catalog file record,
// whose first free block sets invalidVolBitmap.
int validateLrgExtentFileBitmap(CatalogLoad& ld, CheckFlags& flags, const uint8_t* key,
                                const uint8_t* record);
int validateSmlExtentFileBitmap(CatalogLoad& ld, CheckFlags& flags, const uint8_t* key,
                                const uint8_t* record);
void validateLrgCatalogFileBitmap(CatalogLoad& ld, CheckFlags& flags, const uint8_t* fileRecord);
void validateSmlCatalogFileBitmap(CatalogLoad& ld, CheckFlags& flags, const uint8_t* fileRecord);

} // namespace zk::engine
