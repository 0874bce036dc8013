// Searches of the catalog and extents B-trees of HFS Plus and HFS.
#include "zk/engine/tree_search.h"

#include <algorithm>
#include <functional>

#include "node_walk.h"
#include "zk/engine/block_io.h"
#include "zk/engine/byte_order.h"
#include "zk/engine/key_order.h"
#include "zk/engine/node_records.h"

namespace zk::engine {

using detail::be16;
using detail::be32;

namespace {

// Compares the key of an on-disk record with the search key: <0, 0, >0, or
// kBadKey when the record's key is malformed.
constexpr int kBadKey = 0x7FFF;
using KeyCompare = std::function<int(const uint8_t* record, size_t length)>;

// Holds the tree file, the structure type passed to node reads, and whether keys and records use
// the HFS Plus layouts.
struct Tree {
    TreeFile& file;
    int type;
    bool large;
};

// Holds the leaf bytes, the leaf's parsed record table and its node number; only a successful
// descent fills it.
struct Found {
    std::vector<uint8_t> leaf;
    std::vector<NodeRecord> records;
    uint32_t node = 0;
};

// The common descent: header, root, index levels, leaf. catalog selects the
// catalog searches' rule when every index key is greater than the search key.
int descend(EngineState& st, const Tree& t, const KeyCompare& compare, bool catalog, Found& out)
{
    std::vector<uint8_t> node;
    // Node 0 must be a header node. A tree with no leaf records or no root returns kTreeEmpty
    // before any other node is read.
    if (const int r = detail::readNode(st, t.file, t.type, 0, false, node))
        return r;
    BTNodeDescriptor desc{};
    BTHeaderRec hdr{};
    recordFromDisk(node.data(), node.size(), desc, kSwapNodeDescriptor);
    if (desc.kind != kBTHeaderNode)
        return kNotHeaderNode;
    recordFromDisk(node.data() + 14, node.size() - 14, hdr, kSwapBTHeaderRec);
    if (hdr.leafRecords == 0 || hdr.rootNode == 0)
        return kTreeEmpty;
    uint32_t current = hdr.rootNode;
    uint32_t depth = hdr.treeDepth;
    std::vector<NodeRecord> records;
    if (const int r = detail::readNode(st, t.file, t.type, current, false, node))
        return r;
    if (parseNode(node, desc, records) != 0)
        return kBadRecordOffsets;
    // The root is the only node on its level, so it may not have siblings.
    if (desc.fLink != 0 || desc.bLink != 0)
        return kRootHasSiblings;
    // Each level is visited once: the descent is bounded by the depth, and
    // the depth by the tree's own limit.
    for (uint32_t level = 0; desc.kind == kBTIndexNode; ++level) {
        // Each index node's height must equal the depth still to go, which starts at treeDepth and
        // drops by one per level. For example, depth 3 takes a height-3 root, then a height-2
        // index node, then a height-1 leaf. More than 17 index levels gives kLevelMismatch.
        if (level > 16 || depth <= 1 || desc.height != depth)
            return kLevelMismatch;
        --depth;
        long chosen = -1;
        // Scans from the last record back and takes the first key that is not greater than the
        // search key, which is the child whose range can hold that key.
        for (long i = long(records.size()) - 1; i >= 0; --i) {
            const uint8_t* p = node.data() + records[size_t(i)].offset;
            const int c = compare(p, records[size_t(i)].length);
            if (c == kBadKey)
                return kBadRecordOffsets;
            if (c <= 0) {
                chosen = i;
                break;
            }
        }
        // No key in the node is at or below the search key. A catalog search fails here:
        // kKeyBelowIndex at the rightmost node of a level, kLevelMismatch elsewhere. An extents
        // search goes down the first record instead, unless the node has no records.
        if (chosen < 0) {
            if (catalog)
                return desc.fLink == 0 ? kKeyBelowIndex : kLevelMismatch;
            if (records.empty())
                return kKeyBelowIndex;
            chosen = 0;
        }
        const NodeRecord& rec = records[size_t(chosen)];
        const uint8_t* p = node.data() + rec.offset;
        // The child's node number is the four big-endian bytes that follow the key. A key end of
        // 0, or a record too short to hold the pointer, gives kBadRecordOffsets.
        const size_t data = recordDataOffset(p, rec.length, t.large);
        if (data == 0 || data + 4 > rec.length)
            return kBadRecordOffsets;
        current = be32(p + data);
        if (const int r = detail::readNode(st, t.file, t.type, current, false, node))
            return r;
        if (parseNode(node, desc, records) != 0)
            return kBadRecordOffsets;
    }
    // The last node reached must be a leaf of height 1, with the depth count used up.
    if (desc.kind != kBTLeafNode || desc.height != 1 || depth != 1)
        return kLevelMismatch;
    out.leaf = std::move(node);
    out.records = std::move(records);
    out.node = current;
    return 0;
}

// node is both input and output. Passing 0 accepts whichever leaf the key leads to; any other
// value must equal that leaf's number, or kOtherLeaf results. node holds the leaf reached even
// when kOtherLeaf is returned.
int catalogLeaf(EngineState& st, const Tree& t, const KeyCompare& compare,
                std::vector<uint8_t>* record, uint32_t& node)
{
    Found f;
    const int r = descend(st, t, compare, true, f);
    if (r != 0)
        return r;
    const uint32_t asked = node;
    node = f.node;
    if (asked != 0 && asked != f.node)
        return kOtherLeaf;
    for (const NodeRecord& rec : f.records) {
        const uint8_t* p = f.leaf.data() + rec.offset;
        // The whole leaf is scanned for an exact match; a malformed key yields kBadKey, which is
        // not 0, so that record is skipped.
        if (compare(p, rec.length) != 0)
            continue;
        if (record) {
            const size_t data = recordDataOffset(p, rec.length, t.large);
            // Only the bytes after the key are copied, up to the record's end.
            record->assign(p + data, p + rec.length);
        }
        // A match in a leaf not marked in the file's node map gives kNodeNotInUse, after record
        // has already been filled.
        if (!detail::nodeMarked(t.file, asked == 0 ? f.node : asked))
            return kNodeNotInUse;
        return 0;
    }
    return kRecordMissing;
}

// Extent key fields of an on-disk record: fork type, file ID, start block.
bool extentKey(const uint8_t* p, size_t length, bool large, ExtentKeyView& key)
{
    // Large keys have a 16-bit key length of 10, the fork type at byte 2, the file ID at 4 and the
    // start block at 8. Small keys have a one-byte length of 7, the fork type at 1, the file ID at
    // 2 and a 16-bit start block at 6. A shorter buffer or any other key length is rejected.
    if (large) {
        if (length < 12 || be16(p) != 10)
            return false;
        key = {be32(p + 4), p[2], be32(p + 8)};
    } else {
        if (length < 8 || p[0] != 7)
            return false;
        key = {be32(p + 2), p[1], be16(p + 6)};
    }
    return true;
}

// Decodes one extent record from big-endian bytes: eight 8-byte descriptors (64 bytes) for HFS
// Plus, or three 4-byte descriptors (12 bytes) for HFS.
ExtentRow extentRecord(const uint8_t* data, bool large)
{
    ExtentRow row{};
    for (int i = 0; i < (large ? 8 : 3); ++i) {
        if (large)
            row.large[i] = {be32(data + 8 * i), be32(data + 8 * i + 4)};
        else
            row.small[i] = {be16(data + 4 * i), be16(data + 4 * i + 2)};
    }
    return row;
}

// Works in one of two forms: an exact lookup of a single extent record, or, with forkTotal, a walk
// over the fork's records that sums their block counts.
int extentsSearch(EngineState& st, bool large, uint8_t forkType, uint32_t fileID,
                  uint32_t startBlock, ExtentRow* record, uint32_t& node, bool forkTotal)
{
    const Tree t{st.extents, kStructExtents, large};
    // For the fork total the start block is taken as 0, so the descent aims at the fork's lowest
    // key.
    const ExtentKeyView wanted{fileID, forkType, forkTotal ? 0u : startBlock};
    auto compareWith = [&](bool shortCompare) {
        // Each comparer captures one shortCompare flag; a key that cannot be parsed compares as
        // kBadKey.
        return [&, shortCompare](const uint8_t* p, size_t length) {
            ExtentKeyView key;
            if (!extentKey(p, length, large, key))
                return kBadKey;
            return large ? compareLrgExtRecs(key, wanted, shortCompare)
                         : compareSmlExtRecs(key, wanted, shortCompare);
        };
    };
    Found f;
    // The fork-total form descends to the leaf of the fork's first record.
    if (const int r = descend(st, t, compareWith(false), false, f))
        return r;
    const uint32_t asked = node;
    node = f.node;
    const size_t dataAt = large ? 12 : 8;
    const size_t recordBytes = large ? 64 : 12;
    if (!forkTotal) {
        // In the exact form the incoming node must equal the leaf reached, so 0 does not stand for
        // any leaf here as it does in the catalog search.
        if (asked != f.node)
            return kOtherLeaf;
        const auto exact = compareWith(false);
        for (long i = long(f.records.size()) - 1; i >= 0; --i) {
            const NodeRecord& rec = f.records[size_t(i)];
            const uint8_t* p = f.leaf.data() + rec.offset;
            if (exact(p, rec.length) != 0)
                continue;
            // A matching record that is too short for the key plus a full extent record gives
            // kBadRecordOffsets.
            if (rec.length < dataAt + recordBytes)
                return kBadRecordOffsets;
            if (record)
                *record = extentRecord(p + dataAt, large);
            return detail::nodeMarked(t.file, f.node) ? 0 : kNodeNotInUse;
        }
        return kRecordMissing;
    }

    // Fork total: sum the fork's records in key order along the chain.
    const auto sameFork = compareWith(true);
    const uint64_t volumeBlocks = large ? st.volHeader.totalBlocks : st.volMDB.drNmAlBlks;
    // In the fork-total form the incoming node value is the fork's expected block count, and each
    // record's sum is subtracted from it. On success node holds the leaf of the last record
    // counted.
    uint64_t expected = asked;
    const uint32_t totalNodes = t.file.header.totalNodes;
    std::vector<uint8_t> visited((size_t(totalNodes) + 8) / 8, 0);
    bool started = false;
    for (;;) {
        if (f.node < totalNodes)
            visited[f.node / 8] |= static_cast<uint8_t>(0x80 >> (f.node % 8));
        for (const NodeRecord& rec : f.records) {
            const uint8_t* p = f.leaf.data() + rec.offset;
            // Records are compared in the short form: keys that sort before the fork are skipped,
            // a key that sorts after it ends the search, and equal keys count toward the fork.
            const int c = sameFork(p, rec.length);
            if (c == kBadKey)
                return kBadRecordOffsets;
            if (c < 0)
                continue;
            // A later key means the fork's records ran out before the expected count reached zero.
            if (c > 0)
                return started && expected == 0 ? 0 : kRecordMissing;
            if (rec.length < dataAt + recordBytes)
                return kBadRecordOffsets;
            started = true;
            const ExtentRow row = extentRecord(p + dataAt, large);
            if (record)
                *record = row;
            uint64_t sum = 0;
            for (int i = 0; i < (large ? 8 : 3); ++i) {
                const uint64_t s = large ? row.large[i].startBlock : row.small[i].startBlock;
                const uint64_t n = large ? row.large[i].blockCount : row.small[i].blockCount;
                // Each extent must end inside the volume; for example, on a 1000-block volume,
                // start 990 with count 20 gives kExtentOutsideVolume. Empty slots add 0.
                if (s + n > volumeBlocks)
                    return kExtentOutsideVolume;
                sum += n;
            }
            // Example: with an expected count of 20, a first record summing 12 leaves 8, and a
            // second summing 8 reaches 0 and succeeds. A second record summing 9 would give
            // kForkTotalExceeded.
            if (sum > expected)
                return kForkTotalExceeded;
            expected -= sum;
            node = f.node;
            if (expected == 0)
                return 0;
        }
        BTNodeDescriptor desc{};
        recordFromDisk(f.leaf.data(), f.leaf.size(), desc, kSwapNodeDescriptor);
        const uint32_t next = desc.fLink;
        // The fork continues in the next leaf. A missing, out-of-range or already-visited fLink
        // leaves the total short, so kRecordMissing results.
        if (next == 0 || next >= totalNodes || (visited[next / 8] & (0x80 >> (next % 8))))
            return kRecordMissing;
        // For this read, a node reported as not in use is treated as a missing record.
        if (const int r = detail::readNode(st, t.file, t.type, next, true, f.leaf))
            return r == kNodeNotInUse ? kRecordMissing : r;
        if (parseNode(f.leaf, desc, f.records) != 0)
            return kBadRecordOffsets;
        if (desc.kind != kBTLeafNode)
            return kRecordMissing;
        f.node = next;
    }
}

} // namespace

// Looks up a catalog record by parent ID and Unicode name, ordering names by the volume's case
// sensitivity. keyName is reused across every comparison.
int searchLrgCatalog(EngineState& st, uint32_t parentID, std::u16string_view name,
                     std::vector<uint8_t>* record, uint32_t& node)
{
    const bool caseSensitive = catalogIsCaseSensitive(st);
    const Tree t{st.catalog, kStructCatalog, true};
    std::u16string keyName;
    return catalogLeaf(st, t, [&](const uint8_t* p, size_t length) {
        uint32_t parent = 0;
        if (!readLrgCatalogKey(p, length, parent, keyName))
            return kBadKey;
        return compareLrgCatRecs({parent, keyName}, {parentID, name}, caseSensitive);
    }, record, node);
}

int searchSmlCatalog(EngineState& st, uint32_t parentID, std::string_view macName,
                     std::vector<uint8_t>* record, uint32_t& node)
{
    const Tree t{st.catalog, kStructCatalog, false};
    return catalogLeaf(st, t, [&](const uint8_t* p, size_t length) {
        // An HFS catalog key has a length byte of at least 6 that fits the record, the parent ID
        // at byte 2 and the name length at byte 6, with the name starting at byte 7. The name must
        // fit inside the key length.
        if (length < 7 || p[0] < 6 || size_t(p[0]) + 1 > length || 6 + size_t(p[6]) > p[0])
            return kBadKey;
        const std::string_view name(reinterpret_cast<const char*>(p + 7), p[6]);
        return compareSmlCatRecs({be32(p + 2), name}, {parentID, macName});
    }, record, node);
}

int searchLrgExtents(EngineState& st, uint8_t forkType, uint32_t fileID, uint32_t startBlock,
                     ExtentRow* record, uint32_t& node, bool forkTotal)
{
    return extentsSearch(st, true, forkType, fileID, startBlock, record, node, forkTotal);
}

int searchSmlExtents(EngineState& st, uint8_t forkType, uint32_t fileID, uint16_t startBlock,
                     ExtentRow* record, uint32_t& node, bool forkTotal)
{
    return extentsSearch(st, false, forkType, fileID, startBlock, record, node, forkTotal);
}

// Only tests membership in the given list of file IDs; no tree is read. A null list gives
// kNoFileIDList.
int searchLrgCatalogIndx(const std::vector<uint32_t>* fileIDs, uint32_t fileID)
{
    if (!fileIDs)
        return kNoFileIDList;
    return std::find(fileIDs->begin(), fileIDs->end(), fileID) != fileIDs->end() ? 0
                                                                                 : kFileIDNotListed;
}

int searchSmlCatalogIndx(const std::vector<uint32_t>* fileIDs, uint32_t fileID)
{
    const int r = searchLrgCatalogIndx(fileIDs, fileID);
    // The HFS form reports an unlisted ID as -1 and passes every other code through.
    return r == kFileIDNotListed ? -1 : r;
}

} // namespace zk::engine
