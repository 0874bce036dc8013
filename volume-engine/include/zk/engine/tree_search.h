// Searches from the root of a catalog or extents B-tree down to a leaf, by
// the format's key order: they prove that a leaf record is reachable through
// the index and find single records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zk/engine/engine_state.h"

namespace zk::engine {

// Result codes of the searches (besides 0 and read codes).
constexpr int kTreeEmpty = 1;            // no leaf records
constexpr int kNotHeaderNode = -3;
constexpr int kKeyBelowIndex = -4;       // the key lies below the first index key at the right edge
constexpr int kRecordMissing = -6;
constexpr int kOtherLeaf = -7;           // the index leads to another leaf than the caller's
constexpr int kForkTotalExceeded = -88;
constexpr int kLevelMismatch = -101;
constexpr int kRootHasSiblings = -102;
constexpr int kExtentOutsideVolume = -408;
constexpr int kNoFileIDList = 1;         // searchLrgCatalogIndx with no list loaded
constexpr int kFileIDNotListed = -264;

// Catalog search for (parentID, name). node: on entry the leaf the caller
// found the record in (0: any), on return the leaf reached. record (may be
// null) receives the record's bytes as on disk.
int searchLrgCatalog(EngineState& st, uint32_t parentID, std::u16string_view name,
                     std::vector<uint8_t>* record, uint32_t& node);
int searchSmlCatalog(EngineState& st, uint32_t parentID, std::string_view macName,
                     std::vector<uint8_t>* record, uint32_t& node);

// Extents search. Exact form: the record with key (forkType, fileID,
// startBlock), its extents into `record` (host order) and its leaf into node
// (which must be the caller's leaf on entry). Fork-total form: node holds on
// entry the blocks the fork's overflow records must add up to; every record
// of the fork is summed along the leaf chain (each extent checked to end
// inside the volume: kExtentOutsideVolume); exactly the total gives 0, more
// kForkTotalExceeded, fewer kRecordMissing. Links are followed at most once
// each and never beyond the tree's node count.
int searchLrgExtents(EngineState& st, uint8_t forkType, uint32_t fileID, uint32_t startBlock,
                     ExtentRow* record, uint32_t& node, bool forkTotal);
int searchSmlExtents(EngineState& st, uint8_t forkType, uint32_t fileID, uint16_t startBlock,
                     ExtentRow* record, uint32_t& node, bool forkTotal);

// The file-ID list look-up: 0 when the list holds the ID, kFileIDNotListed
// (HFS Plus) or -1 (HFS) when it does not, kNoFileIDList when no list is
// loaded (never "found" for a list that is not there).
int searchLrgCatalogIndx(const std::vector<uint32_t>* fileIDs, uint32_t fileID);
int searchSmlCatalogIndx(const std::vector<uint32_t>* fileIDs, uint32_t fileID);

} // namespace zk::engine
