// Internal helpers of the loaders and checks: record slots of a raw node,
// the claim bitmap, progress.
#pragma once

#include <cstdint>
#include <vector>

#include "zk/engine/catalog_load.h"
#include "zk/engine/node_records.h"
#include "node_walk.h"

namespace zk::engine::load {

using detail::be16;
using detail::be32;
using detail::be64;

inline void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void put64(uint8_t* p, uint64_t v)
{
    put32(p, uint32_t(v >> 32));
    put32(p + 4, uint32_t(v));
}

// A raw node's descriptor fields (disk order bytes).
struct NodeHead {
    uint32_t fLink = 0, bLink = 0;
    int8_t kind = 0;
    uint8_t height = 0;
    uint16_t numRecords = 0;
};
inline NodeHead head(const std::vector<uint8_t>& node)
{
    NodeHead h;
    if (node.size() < 14)
        return h;
    h.fLink = be32(node.data());
    h.bLink = be32(node.data() + 4);
    h.kind = static_cast<int8_t>(node[8]);
    h.height = node[9];
    h.numRecords = be16(node.data() + 10);
    return h;
}
inline bool isLeaf(const NodeHead& h) { return h.kind == kBTLeafNode && h.height == 1; }

// Slot j of a node's offset table (0 when the slot would reach into the
// descriptor) and the byte position of that slot.
inline size_t slotPosition(const std::vector<uint8_t>& node, size_t j)
{
    return node.size() >= 2 * (j + 1) ? node.size() - 2 * (j + 1) : 0;
}
inline bool slotExists(const std::vector<uint8_t>& node, size_t j)
{
    return node.size() >= 14 + 2 * (j + 1);
}
inline uint16_t slot(const std::vector<uint8_t>& node, size_t j)
{
    return slotExists(node, j) ? be16(node.data() + slotPosition(node, j)) : 0;
}

// Where record j's data begins, from its key length field (2 bytes for HFS
// Plus, rounded down to even: an odd length one too large still finds the
// data; 1 byte for HFS, rounded up to even).
inline size_t dataStart(const std::vector<uint8_t>& node, size_t offset, bool large)
{
    if (large) {
        if (offset + 2 > node.size())
            return node.size();
        return offset + 2 + (size_t(be16(node.data() + offset)) & ~size_t(1));
    }
    if (offset >= node.size())
        return node.size();
    const size_t k = size_t(node[offset]) + 1;
    return offset + k + (k & 1);
}

// The claim bitmap's bit n.
inline bool claimed(const std::vector<uint8_t>& bits, uint64_t n)
{
    return n / 8 < bits.size() && (bits[n / 8] & (0x80 >> (n % 8)));
}
inline void setClaim(std::vector<uint8_t>& bits, uint64_t n, bool on)
{
    if (n / 8 >= bits.size())
        return;
    if (on)
        bits[n / 8] |= uint8_t(0x80 >> (n % 8));
    else
        bits[n / 8] &= uint8_t(~(0x80 >> (n % 8)));
}

// Claims [start, start + count) for owner, bounded by the volume's blocks:
// an extent ending past `blocks` (or past the bitmap) fails with -694; with
// check, a block already claimed fails with -694 and the blocks claimed so
// far by this call stay claimed, as the counting passes do.
int claimExtent(CatalogLoad& ld, uint64_t blocks, uint64_t start, uint64_t count, uint32_t owner,
                bool check);

// Node count of a tree file by its logical size.
uint32_t fileNodes(uint64_t logicalSize, uint32_t nodeSize);

// HFS Plus catalog key name of a record (disk order) as HFSUniStr255.
HFSUniStr255 keyName(const uint8_t* key, size_t available);
// HFS Plus thread record name.
HFSUniStr255 threadName(const uint8_t* data, size_t available);

// A node a salvage could not read: kept in the load's list and told on the
// diagnostic sink; the salvage goes on with the next node.
inline void reportUnreadable(EngineState& st, CatalogLoad& ld, const char* tree, uint32_t n, int code)
{
    ld.unreadableNodes.push_back(n);
    emitDiag(st.sink(), formatDiag("salvage: %s node %u unreadable (%d), skipped\n", tree, n, code));
}

} // namespace zk::engine::load
