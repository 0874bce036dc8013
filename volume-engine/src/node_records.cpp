// Records of B-tree nodes and the bounded leaf-chain walk, shared by the
// HFS Plus and HFS node access.
#include "zk/engine/node_records.h"

#include "zk/engine/byte_order.h"
#include "zk/engine/fork_tables.h"
#include "node_walk.h"

namespace zk::engine {

// Slot i of the offset table sits at size - 2(i + 1), and slot numRecords gives the free-space
// start. Offsets must rise strictly and stay below the table, and each length is the next slot
// minus the record's own. For a 512-byte node with 2 records, the table starts at 506, and slots
// 14, 40 and 70 give records {14, 26} and {40, 30}. On failure, records keeps those accepted so
// far.
int parseNode(const std::vector<uint8_t>& node, BTNodeDescriptor& desc,
              std::vector<NodeRecord>& records)
{
    records.clear();
    desc = BTNodeDescriptor{};
    if (node.size() < 512 || !recordFromDisk(node.data(), node.size(), desc, kSwapNodeDescriptor))
        return kBadRecordOffsets;
    const size_t size = node.size();
    // The offset table: numRecords + 1 entries (the last gives the free space).
    if (14 + 2 * (size_t(desc.numRecords) + 1) > size)
        return kBadRecordOffsets;
    const size_t tableStart = size - 2 * (size_t(desc.numRecords) + 1);
    auto slot = [&](size_t i) {
        const size_t at = size - 2 * (i + 1);
        return size_t(node[at]) << 8 | node[at + 1];
    };
    // Starting at 13 forces the first offset to be at least 14, the first byte after the
    // descriptor.
    size_t previous = 13;
    for (size_t r = 0; r < desc.numRecords; ++r) {
        const size_t offset = slot(r);
        const size_t next = slot(r + 1);
        if (offset <= previous || offset >= tableStart || offset >= size - 2 * (r + 1) ||
            next <= offset || next > tableStart)
            return kBadRecordOffsets;
        records.push_back({static_cast<uint16_t>(offset), static_cast<uint16_t>(next - offset)});
        previous = offset;
    }
    return 0;
}

// Returns the key length field plus the field's own size, rounded up to even. For HFS Plus a field
// of 12 gives 14; for HFS a length byte of 6 gives 7, rounded to 8. Returns 0, never a valid data
// offset, when the record is shorter than the field or the key overruns it.
size_t recordDataOffset(const uint8_t* record, size_t length, bool largeKeys)
{
    if (length < (largeKeys ? 2u : 1u))
        return 0;
    size_t keyBytes = largeKeys ? (size_t(record[0]) << 8 | record[1]) + 2 : size_t(record[0]) + 1;
    keyBytes += keyBytes & 1;
    return keyBytes <= length ? keyBytes : 0;
}

namespace detail {

// Bits run most-significant first within each byte. An empty map counts every node as in use,
// while a node past a nonempty map counts as unused.
bool nodeMarked(const TreeFile& file, uint32_t node)
{
    if (file.nodeMap.empty())
        return true;
    if (size_t(node / 8) >= file.nodeMap.size())
        return false;
    return (file.nodeMap[node / 8] & (0x80 >> (node % 8))) != 0;
}

// The map check comes after the read, so out holds the node's bytes even when kNodeNotInUse is
// returned. A totalNodes of 0 skips the bound check.
int readNode(EngineState& st, TreeFile& file, int type, uint32_t node, bool checkMap,
             std::vector<uint8_t>& out)
{
    if (file.nodeSize < 512)
        return kBeyondFile;
    if (file.header.totalNodes != 0 && node >= file.header.totalNodes)
        return kBeyondFile;
    const int r = readTreeNode(st, file, type, node, file.nodeSize, out);
    if (r != 0)
        return r;
    return (checkMap && !nodeMarked(file, node)) ? kNodeNotInUse : 0;
}

int writeNode(EngineState& st, TreeFile& file, int type, uint32_t node,
              const std::vector<uint8_t>& bytes)
{
    if (file.nodeSize < 512 || bytes.size() != file.nodeSize)
        return kBeyondFile;
    if (file.header.totalNodes != 0 && node >= file.header.totalNodes)
        return kBeyondFile;
    return writeTreeNode(st, file, type, node, bytes);
}

// Follows fLink from firstLeafNode and marks each node in a visited bitmap sized by totalNodes. A
// node number at or past totalNodes, or one already seen, gives kChainLoop. The visitor returns 0
// to go on, a positive value to stop with success, or a negative code that is passed back.
int walkLeaves(EngineState& st, TreeFile& file, int type, const LeafVisitor& visit)
{
    const BTHeaderRec& hdr = file.header;
    if (hdr.firstLeafNode == 0)
        return 0;
    const uint32_t total = hdr.totalNodes;
    std::vector<uint8_t> visited((size_t(total) + 7) / 8, 0);
    std::vector<uint8_t> node;
    std::vector<NodeRecord> records;
    uint32_t current = hdr.firstLeafNode;
    while (current != 0) {
        if (current >= total || (visited[current / 8] & (0x80 >> (current % 8))))
            return kChainLoop;
        visited[current / 8] |= static_cast<uint8_t>(0x80 >> (current % 8));
        if (const int r = readNode(st, file, type, current, false, node))
            return r;
        BTNodeDescriptor desc{};
        const int parsed = parseNode(node, desc, records);
        // The descriptor is checked before the parse result, so a node with a wrong kind or height
        // reports kNotALeaf even when its offsets are bad too.
        if (desc.kind != kBTLeafNode || desc.height != 1)
            return kNotALeaf;
        if (parsed != 0)
            return parsed;
        const int verdict = visit(current, node, records);
        if (verdict != 0)
            return verdict > 0 ? 0 : verdict;
        // A leaf that links to itself is the last one, as a link of 0 says;
        // only a link back to an earlier leaf is a loop.
        current = desc.fLink == current ? 0 : desc.fLink;
    }
    return 0;
}

} // namespace detail

} // namespace zk::engine
