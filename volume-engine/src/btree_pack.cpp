/*
 * Builds a complete B-tree file from leaf records and hands each node to a sink in node-number
 * order. Records are laid out in the order given, and nothing here sorts them. packTree groups the
 * leaf records into filled nodes, then builds index levels from the first record of each node
 * below until a single root remains. Node 0 is the header, leaves follow from node 1, then each
 * index level, then any map nodes extending the node bitmap, then zero-filled free nodes up to
 * totalNodes. put16 and put32 write integers big-endian, and the second packTree collects the
 * nodes into a vector.
 */
#include "zk/engine/btree_pack.h"

#include <algorithm>
#include <cstring>

#include "zk/engine/byte_order.h"

namespace zk::engine {

namespace {

// Every node opens with a 14-byte descriptor: forward and backward links, kind, height, record
// count and two zero bytes.
constexpr size_t kDescriptorSize = 14;

void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void putDescriptor(std::vector<uint8_t>& node, uint32_t fLink, uint32_t bLink, int8_t kind,
                   uint8_t height, uint16_t numRecords)
{
    put32(node.data(), fLink);
    put32(node.data() + 4, bLink);
    node[8] = static_cast<uint8_t>(kind);
    node[9] = height;
    put16(node.data() + 10, numRecords);
    put16(node.data() + 12, 0);
}

// Lays records into a node after its descriptor with the offset table at the
// end (record 0's offset in the last two bytes, then the free space offset).
void putRecords(std::vector<uint8_t>& node, const std::vector<const std::vector<uint8_t>*>& recs)
{
    const size_t size = node.size();
    size_t at = kDescriptorSize;
    for (size_t i = 0; i < recs.size(); ++i) {
        // In a 512-byte node, the first record's offset 14 goes in bytes 510 and 511, and the
        // second record's offset in bytes 508 and 509.
        put16(node.data() + size - 2 * (i + 1), static_cast<uint16_t>(at));
        std::memcpy(node.data() + at, recs[i]->data(), recs[i]->size());
        at += recs[i]->size();
    }
    // One more entry after the record offsets marks where free space begins.
    put16(node.data() + size - 2 * (recs.size() + 1), static_cast<uint16_t>(at));
}

bool fits(size_t used, size_t count, size_t next, size_t nodeSize)
{
    // 2 * (count + 2) reserves offset slots for the records already placed, the new one and the
    // free-space entry; e.g. N=512, used 400, five records and next 80 give 14+400+80+14 = 508,
    // which fits.
    return kDescriptorSize + used + next + 2 * (count + 2) <= nodeSize;
}

// Groups records into nodes, filling each as far as it goes.
std::vector<std::vector<const std::vector<uint8_t>*>>
group(const std::vector<const std::vector<uint8_t>*>& recs, size_t nodeSize)
{
    std::vector<std::vector<const std::vector<uint8_t>*>> out;
    size_t used = 0;
    for (const auto* r : recs) {
        // A record that does not fit opens a new node; order is kept, so node boundaries depend
        // only on sizes.
        if (out.empty() || !fits(used, out.back().size(), r->size(), nodeSize)) {
            out.emplace_back();
            used = 0;
        }
        out.back().push_back(r);
        used += r->size();
    }
    return out;
}

// The index record that points at a node whose first record is `first`.
std::vector<uint8_t> indexRecord(const TreeShape& shape, const std::vector<uint8_t>& first,
                                 uint32_t child)
{
    // Large keys carry a 16-bit length and small keys an 8-bit one. Variable index keys keep the
    // leaf key's length, while fixed ones are zero-padded to maxKeyLength with their length field
    // set to it. The key is padded to even length and the 4-byte child number appended; e.g. a
    // small variable key of length 6 takes 7 bytes, pads to 8 and ends at 12.
    std::vector<uint8_t> key;
    if (shape.largeKeys) {
        const size_t keyLength = (size_t(first[0]) << 8) | first[1];
        if (shape.variableIndexKeys) {
            key.assign(first.begin(), first.begin() + 2 + keyLength);
        } else {
            key.assign(2 + shape.maxKeyLength, 0);
            std::memcpy(key.data(), first.data(), std::min<size_t>(2 + keyLength, key.size()));
            put16(key.data(), shape.maxKeyLength);
        }
    } else {
        const size_t keyLength = first[0];
        if (shape.variableIndexKeys) {
            key.assign(first.begin(), first.begin() + 1 + keyLength);
        } else {
            key.assign(1 + shape.maxKeyLength, 0);
            std::memcpy(key.data(), first.data(), std::min<size_t>(1 + keyLength, key.size()));
            key[0] = static_cast<uint8_t>(shape.maxKeyLength);
        }
    }
    if (key.size() % 2)
        key.push_back(0);
    const size_t at = key.size();
    key.resize(at + 4);
    put32(key.data() + at, child);
    return key;
}

bool keyFits(const TreeShape& shape, const std::vector<uint8_t>& r)
{
    // The key length field must lie inside the record and not exceed maxKeyLength; empty or too
    // short records fail.
    if (shape.largeKeys) {
        if (r.size() < 2)
            return false;
        const size_t keyLength = (size_t(r[0]) << 8) | r[1];
        return 2 + keyLength <= r.size() && keyLength <= shape.maxKeyLength;
    }
    if (r.empty())
        return false;
    return 1u + r[0] <= r.size() && r[0] <= shape.maxKeyLength;
}

} // namespace

int packTree(const TreeShape& shape, const std::vector<std::vector<uint8_t>>& records,
             BTHeaderRec& header, const NodeSink& emit, const LeafDone& leafDone)
{
    header = BTHeaderRec{};
    const size_t N = shape.nodeSize;
    // The node size must be a power of two from 512 to 32768, and totalNodes and maxKeyLength must
    // be nonzero.
    if (N < 512 || N > 32768 || (N & (N - 1)) != 0 || shape.totalNodes == 0 ||
        shape.maxKeyLength == 0)
        return kBadTreeShape;
    // A node must hold at least two of the largest index records.
    const size_t largestIndex = size_t(shape.maxKeyLength) + 2 + 1 + 4;
    // largestIndex allows 2 length bytes, 1 pad byte and a 4-byte child number; 6 covers two
    // record offsets plus the free-space entry.
    if (kDescriptorSize + 2 * largestIndex + 6 > N)
        return kBadTreeShape;

    std::vector<const std::vector<uint8_t>*> leafRecs;
    leafRecs.reserve(records.size());
    for (const auto& r : records) {
        // Each leaf record must have even length, a valid key and room alone in an empty node;
        // otherwise nothing is emitted.
        if (r.size() % 2 != 0 || !keyFits(shape, r) || !fits(0, 0, r.size(), N))
            return kRecordTooLarge;
        leafRecs.push_back(&r);
    }

    // Levels from the leaves up; node numbers follow the header node.
    std::vector<std::vector<std::vector<const std::vector<uint8_t>*>>> levels;
    std::vector<std::vector<std::vector<uint8_t>>> indexStore;  // keeps index records alive
    std::vector<uint32_t> levelFirst;
    // next is the number the next node receives, because 0 is the header.
    uint32_t next = 1;
    if (!leafRecs.empty()) {
        levels.push_back(group(leafRecs, N));
        levelFirst.push_back(next);
        next += static_cast<uint32_t>(levels.back().size());
        // Each pass adds one index level holding one record per node of the level below, until a
        // level is a single node, the root.
        while (levels.back().size() > 1) {
            if (levels.size() > 32)
                return kBadTreeShape;  // cannot happen with two records a node; a bound all the same
            const auto& below = levels.back();
            const uint32_t belowFirst = levelFirst.back();
            indexStore.emplace_back();
            auto& store = indexStore.back();
            store.reserve(below.size());
            for (size_t i = 0; i < below.size(); ++i)
                store.push_back(indexRecord(shape, *below[i].front(), belowFirst + uint32_t(i)));
            std::vector<const std::vector<uint8_t>*> ptrs;
            ptrs.reserve(store.size());
            for (const auto& r : store)
                ptrs.push_back(&r);
            levels.push_back(group(ptrs, N));
            levelFirst.push_back(next);
            next += static_cast<uint32_t>(levels.back().size());
        }
    }
    // Releases only the pointer list, because the records belong to the caller.
    leafRecs = {};
    const uint32_t treeNodes = next;  // header + leaves + index nodes

    // Map nodes for the nodes the header's map record cannot cover.
    const uint64_t headerBits = uint64_t(headerMapBytes(shape.nodeSize)) * 8;
    const uint64_t mapBits = uint64_t(mapNodeBytes(shape.nodeSize)) * 8;
    uint32_t mapNodes = 0;
    // Adds map nodes until the header map plus theirs give a bit to every node; e.g. headerBits
    // 2000, mapBits 4000 and totalNodes 5000 need one.
    while (headerBits + uint64_t(mapNodes) * mapBits < shape.totalNodes)
        ++mapNodes;
    // The tree's own nodes and the map nodes must all fit within totalNodes.
    if (uint64_t(treeNodes) + mapNodes > shape.totalNodes)
        return kTreeTooSmall;
    const uint32_t firstMap = treeNodes;
    const uint32_t used = treeNodes + mapNodes;

    // Every node in use (0 to used - 1) has its bit set: `count` bits from
    // `firstBit` on in a map of `bits` bits.
    auto markRun = [](uint8_t* map, uint64_t bits, uint64_t firstBit, uint64_t count) {
        // Bit b of this map stands for node firstBit + b, and nodes below count are set, most
        // significant bit first; e.g. used 10 in the header map gives bytes 0xFF then 0xC0.
        for (uint64_t b = 0; b < bits && firstBit + b < count; ++b)
            map[b / 8] |= uint8_t(0x80u >> (b % 8));
    };

    // The nodes go out in number order through one buffer.
    std::vector<uint8_t> node(N, 0);
    // All nodes pass through this one buffer by reference, and a nonzero result from emit stops
    // packing and is returned.
    auto send = [&](uint32_t number) { return emit(number, node); };

    // Header node.
    header.treeDepth = static_cast<uint16_t>(levels.size());
    // With no records the depth, root and leaf numbers are 0, and only the header precedes the map
    // nodes.
    header.rootNode = levels.empty() ? 0 : levelFirst.back();
    header.leafRecords = static_cast<uint32_t>(records.size());
    header.firstLeafNode = levels.empty() ? 0 : 1;
    header.lastLeafNode = levels.empty() ? 0 : uint32_t(levels[0].size());
    header.nodeSize = shape.nodeSize;
    header.maxKeyLength = shape.maxKeyLength;
    header.totalNodes = shape.totalNodes;
    header.freeNodes = shape.totalNodes - used;
    header.clumpSize = shape.clumpSize;
    header.btreeType = shape.btreeType;
    header.keyCompareType = shape.keyCompareType;
    header.attributes = shape.attributes;
    // The header node holds three records and links forward to the first map node when there is
    // one.
    putDescriptor(node, mapNodes ? firstMap : 0, 0, kBTHeaderNode, 0, 3);
    // The 106-byte header record starts at byte 14 and ends at 120, where the 128-byte user record
    // starts; the map record runs from 248 to N-8.
    static_assert(sizeof(BTHeaderRec) == 106);
    recordToDisk(header, node.data() + kDescriptorSize, N - kDescriptorSize, kSwapBTHeaderRec, nullptr);
    markRun(node.data() + 248, headerBits, 0, used);
    // Offsets from the node's end are header 14, user record 120, map 248 and free space N-8, so
    // the map record fills every byte up to the offset table.
    put16(node.data() + N - 2, 14);
    put16(node.data() + N - 4, 120);
    put16(node.data() + N - 6, 248);
    put16(node.data() + N - 8, static_cast<uint16_t>(N - 8));
    if (const int r = send(0))
        return r;

    // Leaves and index nodes, each level chained. The index records were
    // made above, so a leaf's records are no longer needed once it is out.
    size_t leafRecordsOut = 0;
    for (size_t level = 0; level < levels.size(); ++level) {
        const auto& groups = levels[level];
        const uint32_t first = levelFirst[level];
        for (size_t i = 0; i < groups.size(); ++i) {
            const uint32_t number = first + uint32_t(i);
            // Nodes of one level are chained by forward and backward links, with 0 at both ends;
            // leaves have height 1, and each index level adds one.
            const uint32_t fLink = i + 1 < groups.size() ? number + 1 : 0;
            const uint32_t bLink = i > 0 ? number - 1 : 0;
            // The buffer still holds the previous node, so it is cleared first.
            std::fill(node.begin(), node.end(), 0);
            putDescriptor(node, fLink, bLink, level == 0 ? kBTLeafNode : kBTIndexNode,
                          static_cast<uint8_t>(level + 1), static_cast<uint16_t>(groups[i].size()));
            putRecords(node, groups[i]);
            if (const int r = send(number))
                return r;
            // leafDone gets the index of the leaf's first record and its record count, after the
            // leaf has been sent.
            if (level == 0 && leafDone) {
                leafDone(leafRecordsOut, groups[i].size());
                leafRecordsOut += groups[i].size();
            }
        }
    }

    // Map nodes follow the tree's nodes.
    for (uint32_t k = 0; k < mapNodes; ++k) {
        std::fill(node.begin(), node.end(), 0);
        // Map nodes chain forward, and each holds one record from byte 14 to N-4 covering the next
        // mapBits nodes after the header's.
        putDescriptor(node, k + 1 < mapNodes ? firstMap + k + 1 : 0, 0, kBTMapNode, 0, 1);
        markRun(node.data() + kDescriptorSize, mapBits, headerBits + uint64_t(k) * mapBits, used);
        put16(node.data() + N - 2, uint16_t(kDescriptorSize));
        put16(node.data() + N - 4, uint16_t(N - 4));
        if (const int r = send(firstMap + k))
            return r;
    }

    // Free nodes: zero-filled.
    std::fill(node.begin(), node.end(), 0);
    // Cleared once, after which every free node sends the same zero bytes.
    for (uint32_t n = used; n < shape.totalNodes; ++n)
        if (const int r = send(n))
            return r;
    return 0;
}

int packTree(const TreeShape& shape, const std::vector<std::vector<uint8_t>>& records,
             std::vector<std::vector<uint8_t>>& nodes, BTHeaderRec& header)
{
    nodes.clear();
    const int r = packTree(shape, records, header, [&](uint32_t number, const std::vector<uint8_t>& bytes) {
        // Sized on the first emit, which is always header node 0; each node is then stored under
        // its number.
        if (nodes.empty())
            nodes.resize(shape.totalNodes);
        nodes[number] = bytes;
        return 0;
    });
    // On failure no partial set of nodes is left.
    if (r != 0)
        nodes.clear();
    return r;
}

} // namespace zk::engine
