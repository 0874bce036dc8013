// Catalog and extents rebuilds: the trees' leaf records, put in the format's
// key order (a stable sort, so among records with equal keys the first in
// store order survives), are packed into new trees that fill the existing
// tree files, and written node by node through the structure-typed I/O (into
// the pseudo drive while a rebuild runs). The records come from the volume's
// leaf chains.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "zk/engine/engine_state.h"
#include "zk/engine/rebuild_sequence.h"

namespace zk::engine {

// Leaf records (key and data, disk byte order) in key order with equal keys
// removed (the first in input order kept). Answers how many were dropped.
size_t sortLrgCatalogRecords(std::vector<std::vector<uint8_t>>& records, bool caseSensitive);
size_t sortLrgExtentRecords(std::vector<std::vector<uint8_t>>& records);

// Counts a sorted catalog's records by type and its largest file or folder ID.
void countLrgCatalogRecords(const std::vector<std::vector<uint8_t>>& records,
                            RebuildCounters& counters);

// Sets every folder record's valence to its children in the records, and on
// HFSX the HasFolderCount flag and the count of child folders (kept where
// the flag is set already). Answers how many folder records changed.
constexpr uint16_t kHFSHasFolderCountMask = 0x0010;
size_t fixLrgFolderCounts(std::vector<std::vector<uint8_t>>& records, bool hfsx);

// Adds what a sorted catalog lacks: a thread for every folder and file
// without one (from the record's key), and a folder record for a folder
// thread whose folder is lost (the thread's parent and name); a file thread
// whose file record is lost is removed; a thread whose parent or name
// disagrees with its item's record is written again from the record. Answers
// how many records were added, removed or rewritten; the caller sorts again.
size_t addMissingLrgRecords(std::vector<std::vector<uint8_t>>& records, uint32_t date);

// Catalog node IDs with a fixed meaning.
constexpr uint32_t kRootParentID = 1;
constexpr uint32_t kRootFolderID = 2;
constexpr uint32_t kFirstUserID = 16;

// Name of the folder in the root that takes what lost its parent.
constexpr std::string_view kLostFolderName = "Recovered Files";

// Gives every folder and file a parent (run after addMissingLrgRecords):
// a root folder lost with its thread is made again (named volumeName, or
// "untitled"); every other folder that records name as their parent but that
// neither its record nor a usable thread (one with a parent and a name)
// brings back is made again, with its ID, inside one lost folder in the root
// (named kLostFolderName, its ID above every ID in the catalog and at least
// nextCatalogID), under its thread's name or else its ID in decimal. The
// children keep their parent, so their threads stay true; the folders made
// get threads. Answers how many records were added; the caller renames
// collisions and sorts again. lostFolderID: the lost folder's ID, 0 when
// none was needed.
size_t adoptLrgOrphans(std::vector<std::vector<uint8_t>>& records, uint32_t date,
                       uint32_t nextCatalogID, std::u16string_view volumeName,
                       uint32_t* lostFolderID = nullptr);

// Two different files or folders under one key: the first in store order
// keeps the name, every other one is kept under its name with " <ID>"
// appended, and its thread names it so. Answers how many were renamed.
size_t renameLrgCollisions(std::vector<std::vector<uint8_t>>& records, bool caseSensitive);

// Cuts every file fork to the blocks its inline extents and the overflow
// records (76-byte extent leaf records in key order) really hold, in file
// order: totalBlocks to those blocks and logicalSize to at most their bytes.
// Answers how many forks changed.
// Inline extents end at the first empty one or one that leaves the volume
// (volumeBlocks, 0: unknown), and are cut at the fork's block count; no
// logicalSize passes the fork's blocks.
// used: for each overflow record, whether a fork reaches it (the tree
// files' own records, IDs below 16, always count as reached).
size_t clampLrgForks(std::vector<std::vector<uint8_t>>& records,
                     const std::vector<std::vector<uint8_t>>& overflow, uint32_t blockSize,
                     std::vector<bool>* used = nullptr, uint32_t volumeBlocks = 0);

// Mends the BSD fields of file records that damage left impossible: a file
// type the format does not know becomes a regular file (permission bits
// kept), and a regular file that is no hard link (no link chain, not a link
// inode) gets the link count 1 when it holds another count than 0 or 1.
// Answers how many records changed.
size_t mendLrgFileModes(std::vector<std::vector<uint8_t>>& records);

// Packs and writes a new tree from the records; st's tree header follows.
int writeLrgCatalogTree(EngineState& st, std::vector<std::vector<uint8_t>> records,
                        RebuildCounters& counters);
int writeLrgExtentsTree(EngineState& st, std::vector<std::vector<uint8_t>> records);

// Cuts catalog leaf records taken from a leaf chain to their exact sizes by
// record type (a walk takes each record up to the next one).
void trimLrgCatalogRecords(std::vector<std::vector<uint8_t>>& records);

// The records of a tree's leaf chain (bounded walk). 0 or the walk's code.
int collectLrgLeafRecords(EngineState& st, bool catalog,
                          std::vector<std::vector<uint8_t>>& records);

// The records of the loader's stores (by the leaf chain, or node by node
// when the chain is broken), as leaf records. 0 or the loader's code.
int loadLrgStoreRecords(EngineState& st, bool catalog, std::vector<std::vector<uint8_t>>& records);

// The rebuild steps of an HFS Plus volume: with scavenge over the loader's
// stores, else over the leaf chains.
int rebuildLrgExtents(EngineState& st, bool scavenge);
int rebuildLrgCatalog(EngineState& st, bool scavenge, RebuildCounters& counters);

// The new allocation bitmap of an HFS Plus volume from the rebuilt trees in
// the pseudo drive (and the attributes tree on the volume), written into the
// pseudo drive. 0 or the bitmap rebuild's code (-694 for a block claimed twice).
int rebuildLrgBitmapIntoPseudo(EngineState& st);

// The engines of the rebuild sequence for HFS Plus volumes (plain, HFSX and
// wrapped).
RebuildEngines lrgRebuildEngines();

// ---- plain HFS --------------------------------------------------------

size_t sortSmlCatalogRecords(std::vector<std::vector<uint8_t>>& records);
size_t sortSmlExtentRecords(std::vector<std::vector<uint8_t>>& records);
// Mends a sorted HFS catalog: different items under one key are kept (the
// later ones renamed "<name> <ID>", their threads following), folder threads
// are added where missing (file threads are optional on HFS), a thread that
// disagrees with its item's record is written from the record, a lost folder
// whose thread survives comes back, file threads without a file go, folder
// valences count the children. (The catalog rebuild then gives orphans a
// parent in a lost folder, as on HFS Plus.) Answers how
// many records changed; the caller sorts again.
size_t mendSmlCatalog(std::vector<std::vector<uint8_t>>& records);
// Counts by record type, the largest ID and the root folder's children.
void countSmlCatalogRecords(const std::vector<std::vector<uint8_t>>& records,
                            RebuildCounters& counters);
int collectSmlLeafRecords(EngineState& st, bool catalog,
                          std::vector<std::vector<uint8_t>>& records);
// The loader's stores as HFS leaf records (by the chain, or node by node).
int loadSmlStoreRecords(EngineState& st, bool catalog, std::vector<std::vector<uint8_t>>& records);
int rebuildSmlExtents(EngineState& st, bool scavenge);
int rebuildSmlCatalog(EngineState& st, bool scavenge, RebuildCounters& counters);
// The new volume bitmap from the rebuilt trees, written into the front area
// of the pseudo drive. 0 or the marking code (-694 for a block claimed twice).
int rebuildSmlVolBitmap(EngineState& st);
RebuildEngines smlRebuildEngines();

// The engines for whatever kind of volume is open when they run.
RebuildEngines volumeRebuildEngines();

} // namespace zk::engine
