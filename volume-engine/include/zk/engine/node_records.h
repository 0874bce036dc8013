// Node and record access of the catalog and extents B-trees, HFS Plus
// ("Lrg") and HFS ("Sml"): nodes by number (with the node-map check), the
// records of a node with their offsets checked, bounded leaf-chain walks and
// the catalog's entries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zk/engine/engine_state.h"

namespace zk::engine {

constexpr int kBeyondFile = -43;         // the node lies beyond the file's extents
constexpr int kNodeNotInUse = -800;      // the node's bit in the tree's node map is clear
constexpr int kBadRecordOffsets = -500;  // a node's offset table is damaged
constexpr int kNotALeaf = -2;            // a leaf chain reaches a node that is no leaf
constexpr int kChainLoop = -4;           // a leaf chain runs in a loop or past the tree

// One record of a node: its byte offset and length (up to the next record).
struct NodeRecord {
    uint16_t offset = 0;
    uint16_t length = 0;
};

// Takes a node's descriptor (host order) and its records. Every offset must
// lie at or after the descriptor, below the offset table and below the next
// record's offset: otherwise kBadRecordOffsets (records up to the bad one
// are kept).
int parseNode(const std::vector<uint8_t>& node, BTNodeDescriptor& desc,
              std::vector<NodeRecord>& records);

// Where a record's data begins after its key: key length field of 2 bytes
// (HFS Plus) or 1 byte (HFS), rounded up to an even offset; 0 when the key
// runs past the record.
size_t recordDataOffset(const uint8_t* record, size_t length, bool largeKeys);

// HFS Plus nodes by number: 0, kBeyondFile, kNodeNotInUse (the node is read
// all the same), or a read or write code.
int readLrgCatalogNodeRec(EngineState& st, uint32_t node, bool checkMap, std::vector<uint8_t>& out);
int readLrgExtentNodeRecord(EngineState& st, uint32_t node, bool checkMap,
                            std::vector<uint8_t>& out);
int writeLrgCatalogNodeRec(EngineState& st, uint32_t node, const std::vector<uint8_t>& bytes);
int writeLrgExtentNodeRecord(EngineState& st, uint32_t node, const std::vector<uint8_t>& bytes);

// HFS nodes (512 bytes) by number, the same codes.
int readSmlCatalogNodeRec(EngineState& st, uint32_t node, bool checkMap, std::vector<uint8_t>& out);
int readSmlExtentNodeRecord(EngineState& st, uint32_t node, bool checkMap,
                            std::vector<uint8_t>& out);
int writeSmlCatalogNodeRec(EngineState& st, uint32_t node, const std::vector<uint8_t>& bytes);
int writeSmlExtentNodeRecord(EngineState& st, uint32_t node, const std::vector<uint8_t>& bytes);

// A fork's extent record j (j = 0: the record in the volume header or MDB,
// j >= 1: the j-th overflow record in key order) as a host-order row. 0, 1
// when there is no such record, or a negative code of a damaged tree.
int getLrgExtentRecord(EngineState& st, uint8_t forkType, uint32_t fileID, uint16_t index,
                       ExtentRow& row);
int getSmlExtentRecord(EngineState& st, uint8_t forkType, uint32_t fileID, uint16_t index,
                       ExtentRow& row);

// Walks a tree's leaf chain from the header's first leaf along forward
// links, never a node twice and at most the tree's node count. visit gets the
// node number, the node bytes and its records; it answers 0 to go on, 1 to
// stop, or a negative code to stop with it. Result: 0, kNotALeaf, kChainLoop,
// kBadRecordOffsets (the walk stops there: a caller that marks or copies the
// records must not carry on as if the node were empty), or a read code.
using LeafVisitor = std::function<int(uint32_t nodeNumber, const std::vector<uint8_t>& node,
                                      const std::vector<NodeRecord>& records)>;
int walkLrgLeaves(EngineState& st, bool catalog, const LeafVisitor& visit);
int walkSmlLeaves(EngineState& st, bool catalog, const LeafVisitor& visit);

// One catalog leaf record as the listing gives it.
struct CatalogEntry {
    uint32_t parentID = 0;
    std::u16string name;        // HFS Plus: the stored units
    std::string macName;        // HFS: the Mac Roman bytes
    int16_t recordType = 0;     // 1 folder, 2 file, 3 folder thread, 4 file thread
    uint32_t cnid = 0;          // folder or file ID (thread records: 0)
    uint32_t node = 0;          // leaf node that holds the record
};

// Every catalog leaf record in chain order. 0 or the walk's code; a record
// whose key is malformed gives kBadRecordOffsets.
int listLrgCatalog(EngineState& st, std::vector<CatalogEntry>& entries);
int listSmlCatalog(EngineState& st, std::vector<CatalogEntry>& entries);

// HFS Plus catalog keys compare case-sensitively (binary) on this volume:
// an HFSX volume whose catalog header names the binary compare (0xBC).
bool catalogIsCaseSensitive(const EngineState& st);

} // namespace zk::engine
