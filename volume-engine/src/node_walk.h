// Internal helpers of the node access shared by the HFS Plus and HFS files.
#pragma once

#include <cstdint>
#include <vector>

#include "zk/engine/node_records.h"

namespace zk::engine::detail {

// Returns false for a node past a nonempty node map, and true for every node when the map is
// empty.
bool nodeMarked(const TreeFile& file, uint32_t node);
int readNode(EngineState& st, TreeFile& file, int type, uint32_t node, bool checkMap,
             std::vector<uint8_t>& out);
int writeNode(EngineState& st, TreeFile& file, int type, uint32_t node,
              const std::vector<uint8_t>& bytes);
int walkLeaves(EngineState& st, TreeFile& file, int type, const LeafVisitor& visit);

// These big-endian reads do no bounds check: the caller must have 2, 4 or 8 readable bytes at p.
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
// Joins two be32 reads, with the high word first.
inline uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

} // namespace zk::engine::detail
