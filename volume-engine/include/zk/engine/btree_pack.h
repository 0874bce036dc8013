// Builds a new, tightly packed B-tree from leaf records already in key order:
// header node 0, leaf nodes filled one after the other and chained, index
// levels above them up to a single root, map nodes when the header's map
// record cannot cover every node, and free nodes zero-filled. Every node is
// in disk byte order, ready to be written by number. Serves the catalog and
// extents rebuilds of both formats.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "zk/engine/hfs_format.h"

namespace zk::engine {

constexpr int kTreeTooSmall = -9134;    // the records do not fit the tree file's nodes
constexpr int kRecordTooLarge = -9135;  // a record cannot fit one node
constexpr int kBadTreeShape = -9136;    // node size or key layout unusable

// B-tree attribute bits.
constexpr uint32_t kBTBigKeysMask = 0x00000002;
constexpr uint32_t kBTVariableIndexKeysMask = 0x00000004;

struct TreeShape {
    uint16_t nodeSize = 0;          // a power of two, 512 to 32768
    uint32_t totalNodes = 0;        // nodes the tree file holds
    bool largeKeys = true;          // 16-bit key length (HFS Plus); else 8-bit (HFS)
    bool variableIndexKeys = true;  // index keys as long as the leaf key; else padded to maxKeyLength
    uint16_t maxKeyLength = 0;
    uint32_t clumpSize = 0;
    uint8_t btreeType = 0;
    uint8_t keyCompareType = 0;
    uint32_t attributes = 0;
};

// Node 0's layout: header record at 14 (106 bytes), user record at 120 (128
// bytes), map record from 248 to the offset table (nodeSize - 256 bytes).
constexpr uint32_t headerMapBytes(uint16_t nodeSize)
{
    return nodeSize > 256 ? uint32_t(nodeSize) - 256 : 0;
}
// A map node: one record from 14 to its two-entry offset table.
constexpr uint32_t mapNodeBytes(uint16_t nodeSize)
{
    return nodeSize > 18 ? uint32_t(nodeSize) - 18 : 0;
}

// Receives each node of a packed tree (number, nodeSize bytes); a non-zero
// answer ends the packing with that code.
using NodeSink = std::function<int(uint32_t node, const std::vector<uint8_t>& bytes)>;

// Packs the records (each key followed by its data, disk byte order, even
// length) into nodes and hands every node of the tree file to `emit`, in
// number order, through one buffer: nothing but the grouping is held beside
// the records. `header` is the header record (host order). 0, kTreeTooSmall,
// kRecordTooLarge, kBadTreeShape (before any node is handed out), or the
// sink's code.
// leafDone, when given, hears after each leaf node which records it took
// (first index, count), so that the caller may let them go.
using LeafDone = std::function<void(size_t first, size_t count)>;
int packTree(const TreeShape& shape, const std::vector<std::vector<uint8_t>>& records,
             BTHeaderRec& header, const NodeSink& emit, const LeafDone& leafDone = nullptr);

// The same, collecting the nodes: on success `nodes` holds shape.totalNodes
// nodes.
int packTree(const TreeShape& shape, const std::vector<std::vector<uint8_t>>& records,
             std::vector<std::vector<uint8_t>>& nodes, BTHeaderRec& header);

} // namespace zk::engine
