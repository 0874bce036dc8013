/*
 * Lays out a whole B-tree file in memory from records already in key order. plan() packs the
 * records into leaf nodes, then builds index levels above them until one node remains.
 * treeNodesNeeded() reports that node count plus the header node so the caller can size the file.
 * writeTree() then numbers the nodes (leaves first, root last), fills each index record's child
 * pointer and sibling links, and writes node 0's header and allocation map.
 */
#include "BTreeWriter.h"

#include "Bytes.h"
#include "hfsfix/Build.h"

namespace hfsfix {

using namespace bytes;

namespace {

// Node descriptor: forward link, backward link, kind, height, record count and a reserved word.
constexpr std::uint32_t kDescriptorSize = 14;

struct NodePlan {
    std::vector<std::vector<std::uint8_t>> records; // key + data, each
};

// Pads the key and then the whole record to even lengths. For example, a 7-byte key becomes 8
// bytes, and 3 data bytes bring the record to 11, which pads to 12.
std::vector<std::uint8_t> recordBytes(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> r = key;
    if (r.size() % 2)
        r.push_back(0);
    r.insert(r.end(), data.begin(), data.end());
    if (r.size() % 2)
        r.push_back(0);
    return r;
}

// With fixedIndexKeyBytes set, every index key is padded or truncated to that size and its length
// field is rewritten. For 10 bytes the field reads 8 in a 16-bit length and 9 in an 8-bit one.
std::vector<std::uint8_t> indexKey(const std::vector<std::uint8_t>& leafKey, const TreeParams& p)
{
    std::vector<std::uint8_t> k = leafKey;
    if (p.fixedIndexKeyBytes) {
        k.resize(p.fixedIndexKeyBytes, 0);
        if (p.keyLengthIs16)
            put16(k.data(), p.fixedIndexKeyBytes - 2);
        else
            k[0] = std::uint8_t(p.fixedIndexKeyBytes - 1);
    }
    return k;
}

// Greedy packing: a node takes records while they and their offset slots fit.
std::vector<NodePlan> pack(const std::vector<std::vector<std::uint8_t>>& recs, std::uint32_t nodeSize)
{
    std::vector<NodePlan> nodes;
    std::uint32_t used = 0;
    for (const auto& r : recs) {
        // Each record also costs a 2-byte offset slot at the node's end.
        std::uint32_t need = std::uint32_t(r.size()) + 2;
        // The extra 2 bytes are the slot that records where free space starts. A record over
        // nodeSize - 18 fits no node at all.
        if (kDescriptorSize + 2 + need > nodeSize)
            throw BuildError("a B-tree record does not fit a node");
        if (nodes.empty() || kDescriptorSize + 2 + used + need > nodeSize) {
            nodes.emplace_back();
            used = 0;
        }
        nodes.back().records.push_back(r);
        used += need;
    }
    return nodes;
}

struct Level {
    std::vector<NodePlan> nodes;
    std::vector<std::vector<std::uint8_t>> firstKeys; // first leaf key under each node
};

// Returns nothing for no records. Otherwise level 0 holds the leaves and each later level indexes
// the one before it, up to a single root node.
std::vector<Level> plan(const std::vector<TreeRecord>& sorted, const TreeParams& p)
{
    std::vector<Level> levels;
    if (sorted.empty())
        return levels;
    std::vector<std::vector<std::uint8_t>> recs;
    for (const auto& r : sorted)
        recs.push_back(recordBytes(r.key, r.data));
    Level leaves;
    leaves.nodes = pack(recs, p.nodeSize);
    std::size_t k = 0;
    for (const auto& n : leaves.nodes) {
        // Walks the sorted records in step with the nodes, so each node's first key is its first
        // record's key.
        leaves.firstKeys.push_back(sorted[k].key);
        k += n.records.size();
    }
    levels.push_back(std::move(leaves));
    // Index levels: child pointers are filled in when node numbers are known;
    // here only sizes matter (4-byte placeholder pointers).
    while (levels.back().nodes.size() > 1) {
        const Level& below = levels.back();
        std::vector<std::vector<std::uint8_t>> idx;
        for (const auto& key : below.firstKeys) {
            std::vector<std::uint8_t> d(4, 0);
            idx.push_back(recordBytes(indexKey(key, p), d));
        }
        Level up;
        up.nodes = pack(idx, p.nodeSize);
        std::size_t j = 0;
        for (const auto& n : up.nodes) {
            // An index node's first key is the first leaf key under its first child, so keys carry
            // up unchanged.
            up.firstKeys.push_back(below.firstKeys[j]);
            j += n.records.size();
        }
        levels.push_back(std::move(up));
    }
    return levels;
}

// Records go in from byte 14. Their offsets are stored from the node's last two bytes backwards,
// and one more slot after them gives the free-space start.
void writeNode(std::uint8_t* node, std::uint32_t nodeSize, std::uint32_t fLink, std::uint32_t bLink, std::uint8_t kind,
               std::uint8_t height, const std::vector<std::vector<std::uint8_t>>& records)
{
    put32(node, fLink);
    put32(node + 4, bLink);
    node[8] = kind;
    node[9] = height;
    put16(node + 10, std::uint32_t(records.size()));
    std::uint32_t off = kDescriptorSize;
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::copy(records[i].begin(), records[i].end(), node + off);
        put16(node + nodeSize - 2 * (i + 1), off);
        off += std::uint32_t(records[i].size());
    }
    put16(node + nodeSize - 2 * (records.size() + 1), off);
}

} // namespace

// Includes one node for the header.
std::uint32_t treeNodesNeeded(const std::vector<TreeRecord>& sorted, const TreeParams& p)
{
    std::uint32_t n = 1;
    for (const auto& l : plan(sorted, p))
        n += std::uint32_t(l.nodes.size());
    return n;
}

std::vector<std::uint8_t> writeTree(const std::vector<TreeRecord>& sorted, const TreeParams& p, std::uint32_t totalNodes)
{
    std::vector<Level> levels = plan(sorted, p);
    std::uint32_t used = 1;
    for (const auto& l : levels)
        used += std::uint32_t(l.nodes.size());
    if (used > totalNodes)
        throw BuildError("B-tree file too small for its records");
    // The map record is nodeSize - 256 bytes: 14 descriptor, 106 header and 128 user bytes, plus
    // four 2-byte offset slots. One bit covers each node.
    std::uint32_t mapBits = (p.nodeSize - 256) * 8;
    if (totalNodes > mapBits)
        throw BuildError("B-tree file needs map nodes, which this builder does not write");

    // Nodes from used to totalNodes stay zero and are counted as free in the header.
    std::vector<std::uint8_t> file(std::size_t(totalNodes) * p.nodeSize, 0);
    // Node numbers: leaves from 1, then each index level above.
    std::vector<std::uint32_t> firstNode;
    std::uint32_t next = 1;
    for (const auto& l : levels) {
        firstNode.push_back(next);
        next += std::uint32_t(l.nodes.size());
    }
    for (std::size_t li = 0; li < levels.size(); ++li) {
        const Level& level = levels[li];
        // Runs across every node of the level, because index records point to the level below's
        // nodes in order. The n-th index record of the level names that level's n-th node.
        std::size_t child = 0;
        for (std::size_t ni = 0; ni < level.nodes.size(); ++ni) {
            std::uint32_t num = firstNode[li] + std::uint32_t(ni);
            std::vector<std::vector<std::uint8_t>> records = level.nodes[ni].records;
            if (li > 0) {
                // Pointers to the nodes of the level below, in order.
                for (auto& r : records) {
                    put32(r.data() + r.size() - 4, firstNode[li - 1] + std::uint32_t(child));
                    ++child;
                }
            }
            std::uint32_t fLink = ni + 1 < level.nodes.size() ? num + 1 : 0;
            std::uint32_t bLink = ni > 0 ? num - 1 : 0;
            // Leaves are kind 0xFF with height 1, and index nodes are kind 0 with their level's
            // height.
            writeNode(file.data() + std::size_t(num) * p.nodeSize, p.nodeSize, fLink, bLink, li == 0 ? 0xFF : 0x00,
                      std::uint8_t(li + 1), records);
        }
    }

    // Header node.
    std::uint8_t* h = file.data();
    std::vector<std::uint8_t> hdr(106, 0), user(128, 0), map(p.nodeSize - 256, 0);
    put16(hdr.data() + 0, std::uint32_t(levels.size()));
    // The root is the single node of the last level. With no records the tree has depth 0 and root
    // 0.
    put32(hdr.data() + 2, levels.empty() ? 0 : firstNode.back());
    put32(hdr.data() + 6, std::uint32_t(sorted.size()));
    put32(hdr.data() + 10, levels.empty() ? 0 : 1);
    // Leaves are numbered from 1, so the last leaf's number equals the leaf count.
    put32(hdr.data() + 14, levels.empty() ? 0 : std::uint32_t(levels[0].nodes.size()));
    put16(hdr.data() + 18, p.nodeSize);
    put16(hdr.data() + 20, p.maxKeyLength);
    put32(hdr.data() + 22, totalNodes);
    put32(hdr.data() + 26, totalNodes - used);
    put32(hdr.data() + 32, p.clumpSize);
    hdr[36] = 0; // btreeType: an HFS tree
    hdr[37] = p.compareType;
    put32(hdr.data() + 38, p.attributes);
    // Marks nodes 0 to used-1 as in use, most significant bit first.
    for (std::uint32_t i = 0; i < used; ++i)
        map[i / 8] |= std::uint8_t(0x80 >> (i % 8));
    writeNode(h, p.nodeSize, 0, 0, 1, 0, {hdr, user, map});
    return file;
}

} // namespace hfsfix
