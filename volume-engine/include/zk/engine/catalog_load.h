// Loading the catalog and extents trees of a volume before a rebuild or a
// structures test: the file-ID list, the folder-count and file-thread
// tables with their checks, the claim bitmap that finds blocks claimed
// twice, and the loaders that fill the record stores, by the leaf chain or,
// when the tree is broken, node by node ("salvage").
//
// HFS Plus members are "Lrg", HFS members "Sml". All of them read only: the
// volume is never written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zk/engine/bitmap_rebuild.h"
#include "zk/engine/engine_state.h"
#include "zk/engine/folder_tables.h"
#include "zk/engine/record_store.h"

namespace zk::engine {

// Codes of the loaders (besides read codes and -108).
constexpr int kUserStopped = -1;
constexpr int kValenceCorrected = -61;     // also: no node to visit
constexpr int kFolderNotInTable = -62;
constexpr int kFolderCountOff = -63;
constexpr int kFolderWithoutThread = -64;
constexpr int kFolderWithoutRecord = -68;
constexpr int kFileThreadsUnpaired = -92;
constexpr int kFileThreadTableFull = -888;
constexpr int kTooManyLeafRecords = -911;
constexpr int kNoLeafChain = -987;

// What a load of one volume keeps between its steps.
struct CatalogLoad {
    // File-ID list (catalogFileIDHandle): files whose forks need overflow
    // records; valid only when `fileIDsPresent`.
    std::vector<uint32_t> fileIDs;
    bool fileIDsPresent = false;
    const std::vector<uint32_t>* fileIDList() const { return fileIDsPresent ? &fileIDs : nullptr; }

    FolderCountTable folders;       // fldrCountBuffer
    FileThreadTable fileThreads;    // fileThreadHandle

    // Claim bitmap (allocationBitMap) and the rebuild bitmap (myBitmapHandle).
    std::vector<uint8_t> claims;
    VolumeBitmap rebuildBitmap;

    uint32_t maxCNID = 0;
    uint32_t badFile_FileID = 0;

    // Records counted by the counting passes and the checks.
    uint32_t fileRecords = 0, folderRecords = 0, folderThreads = 0, fileThreadRecords = 0;

    CatalogRecordStore catalogStore;
    ExtentRecordStore extentStore;

    // Salvage report: nodes that could not be read (skipped, the salvage goes
    // on) and records dropped by the rules.
    std::vector<uint32_t> unreadableNodes;
    uint32_t droppedRecords = 0;

    // The stores sized from the pseudo drive layout (or, with none, from the
    // trees' own file sizes); workDir holds the catalog store's work file
    // ("": memory only).
    void configureStores(const EngineState& st, const std::string& workDir);
};

// ---- HFS Plus ----------------------------------------------------------

void loadLrgCatalogFileIDs(EngineState& st, CatalogLoad& ld);
int loadLrgFolderCounts(EngineState& st, CatalogLoad& ld, bool check);
int loadLrgFolderCountsScavenge(EngineState& st, CatalogLoad& ld, bool check);
// valence: null, a value to compare (corrected: -61), or kRemoveRecord.
inline uint32_t* const kRemoveRecord = reinterpret_cast<uint32_t*>(~uintptr_t(0));
int countLrgCatalogFolder(CatalogLoad& ld, uint32_t folderID, uint32_t* valence, int16_t recordType);
bool validLeafNode(EngineState& st, uint32_t node);

int loadLrgCatalogLeafRecords(EngineState& st, CatalogLoad& ld);
int loadLrgCatalogBadLeafRecords(EngineState& st, CatalogLoad& ld);
// extra: a 76-byte extent item appended after the walk, or null.
int loadLrgExtentLeafRecords(EngineState& st, CatalogLoad& ld, const uint8_t* extra);
int loadLrgExtentBadLeafRecords(EngineState& st, CatalogLoad& ld);
// True when the tree's node 0 on the volume is no header node: the open then
// made a header of its own, which knows no leaves, and the leaves can only be
// found node by node.
bool lrgTreeHeaderNodeDamaged(EngineState& st, bool catalog);

// ---- HFS ---------------------------------------------------------------

void loadSmlCatalogFileIDs(EngineState& st, CatalogLoad& ld);
int loadSmlFolderCounts(EngineState& st, CatalogLoad& ld, bool countValence);
int loadSmlFolderCountsScavenge(EngineState& st, CatalogLoad& ld, bool countValence);
int loadSmlCatalogLeafRecords(EngineState& st, CatalogLoad& ld);
int loadSmlExtentLeafRecords(EngineState& st, CatalogLoad& ld, const uint8_t* extra);
int loadSmlCatalogBadLeafRecords(EngineState& st, CatalogLoad& ld);
int loadSmlExtentBadLeafRecords(EngineState& st, CatalogLoad& ld);
// Work bitmap of an HFS volume: one bit per block of the MDB's count, in
// whole sectors.
size_t smlBitmapBytes(const EngineState& st);

// Claim bitmap size in bytes: the allocation file's size, at least one bit
// per block, rounded up to whole allocation blocks.
size_t lrgBitmapBytes(const EngineState& st);

// ---- shared helpers of the loaders and checks --------------------------

// One progress exchange; true when the user has stopped the run.
bool userStopped(EngineState& st);

// Node map of a tree (header map record, then the map nodes along fLink, no
// node twice): a bit per node, set for nodes in use. 0, -700 for a map node
// of the wrong kind or a loop, or a read code.
int loadNodeMap(EngineState& st, bool catalog, bool hfsPlus, std::vector<uint8_t>& map);

} // namespace zk::engine
