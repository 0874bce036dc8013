// Fork extent tables and B-tree header loading of the extents and catalog
// files, run by volume open: one loader per file and volume kind. Each reads
// the file's header node, checks it (or repairs it in memory in rebuild
// mode), sizes the node buffers and lists the file's extents in a working and
// a backup table.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "zk/engine/engine_state.h"

namespace zk::engine {

int initExtLrgDataBuffer(EngineState& st);
int initCatLrgDataBuffer(EngineState& st);
// HFS: repairs only when repairAllowed (the retry from the alternate MDB).
int initExtSmlDataBuffer(EngineState& st, bool repairAllowed);
int initCatSmlDataBuffer(EngineState& st, bool repairAllowed);

void disposeExtDataBuffer(EngineState& st);
void disposeCatDataBuffer(EngineState& st);

// Reads node `node` of a B-tree file (nodeSize bytes) through its working
// extent table and the structure-typed read; 0, -43 beyond the file's
// extents, or a read code.
int readTreeNode(EngineState& st, TreeFile& file, int structureType, uint32_t node,
                 uint32_t nodeSize, std::vector<uint8_t>& out);
// Writes a node of bytes.size() bytes the same way: 0, -43 or a write code.
int writeTreeNode(EngineState& st, TreeFile& file, int structureType, uint32_t node,
                  const std::vector<uint8_t>& bytes);

// Reads the first allocation block of a B-tree file into its node buffer and
// takes the header node's descriptor and header record (host order). With
// repair, a descriptor of another kind becomes a header descriptor of three
// records (descriptorRewritten). 0, missingCode, -108 or a read code; the
// file's buffers are released on failure.
int readHeaderNode(EngineState& st, TreeFile& file, int structureType, uint64_t firstBlock,
                   bool firstBlockEmpty, uint32_t blockBytes, bool repair, int missingCode,
                   BTNodeDescriptor& desc, BTHeaderRec& hdr, bool& descriptorRewritten);
// Puts the descriptor and header record back into the node buffer (disk
// order, memory only) and into the file's host-order copies.
void storeHeaderNode(EngineState& st, TreeFile& file, const BTNodeDescriptor& desc,
                     const BTHeaderRec& hdr);

// Walks the leaf chain of the extents B-tree from its first leaf, at most
// totalNodes nodes and never a node twice, and calls visit(record, bytes
// available) for each record in key order. visit answers 0 to go on, 1 to stop
// (success) or a negative code to stop with it. Result 0, 1 for an empty
// tree, or -3 (header), -4 (ran out of nodes, or a loop), -6 (shape), a read code.
using LeafRecordVisitor = std::function<int(const uint8_t* record, size_t available)>;
int walkExtentLeaves(EngineState& st, uint32_t nodeSize, const LeafRecordVisitor& visit);

// Overflow extent records of (fileID, forkType) in the extents B-tree, in key
// order, as host-order rows. 0, 1 for an empty tree, or a negative code for a
// damaged tree (-3 header, -4 ran out of nodes, -6 shape). Walks at most
// totalNodes nodes and never visits a node twice.
int collectLrgOverflowRecords(EngineState& st, uint32_t fileID, uint8_t forkType,
                              std::vector<ExtentRow>& rows);
int collectSmlOverflowRecords(EngineState& st, uint32_t fileID, uint8_t forkType,
                              std::vector<ExtentRow>& rows);

} // namespace zk::engine
