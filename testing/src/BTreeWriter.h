// Lays sorted records out as a B-tree file: header node, leaves, index levels.
#pragma once

#include <cstdint>
#include <vector>

namespace hfsfix {

struct TreeRecord {
    std::vector<std::uint8_t> key;  // with its key length field
    std::vector<std::uint8_t> data; // record body after the key
};

struct TreeParams {
    std::uint32_t nodeSize = 4096;
    std::uint16_t maxKeyLength = 0;
    std::uint32_t attributes = 0;       // big keys 2, variable index keys 4
    std::uint8_t compareType = 0;
    std::uint32_t clumpSize = 0;
    bool keyLengthIs16 = true;          // HFS Plus: 16-bit key length; HFS: 8-bit
    std::uint32_t fixedIndexKeyBytes = 0; // index keys padded to this size (0: as in the leaf)
};

// Nodes the records need (header node included).
std::uint32_t treeNodesNeeded(const std::vector<TreeRecord>& sorted, const TreeParams& p);

// The whole tree file of totalNodes nodes.
std::vector<std::uint8_t> writeTree(const std::vector<TreeRecord>& sorted, const TreeParams& p, std::uint32_t totalNodes);

} // namespace hfsfix
