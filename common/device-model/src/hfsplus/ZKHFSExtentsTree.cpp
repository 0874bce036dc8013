/*
 * Parses the extents-overflow B-tree and indexes its extents by file ID and fork. Each leaf record
 * is an extent key plus eight descriptors, converted from big-endian with
 * ZKEndianFlipBigStructToHost. createWithData builds the whole index once by walking the leaf
 * chain, and extentsForCNID then answers lookups from that map. The optional catalog tree given to
 * setVolumeCatalog is only used to print file paths in leaf descriptions.
 */
#include "zk/ZKHFSExtentsTree.h"

#include "zk/SystemUtilities.h"
#include "zk/ZKHFSCatalogTree.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zk {

namespace {

constexpr std::size_t kKeyBytes = sizeof(engine::HFSPlusExtentKey);
constexpr std::size_t kExtentRecordBytes = 64;

std::string format(const char* fmt, auto... args)
{
    char text[512];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

} // namespace

std::optional<ZKHFSExtentsLeafRecord> ZKHFSExtentsLeafRecord::createWithDataPointer(std::span<const std::uint8_t> record)
{
    // Requires the full key plus a 64-byte record of eight descriptors, and rejects a key whose
    // length field is not 10. Descriptors with a zero count or a zero start block are dropped, so
    // mExtents can hold fewer than eight.
    if (record.size() < kKeyBytes + kExtentRecordBytes)
        return std::nullopt;
    ZKHFSExtentsLeafRecord r;
    std::memcpy(&r.mKey, record.data(), kKeyBytes);
    if (!ZKEndianFlipBigStructToHost(&r.mKey, kKeyBytes, kHFSPlusExtentKeyStructDef) || r.mKey.keyLength != 10)
        return std::nullopt;
    engine::HFSPlusExtentDescriptor extents[8];
    std::memcpy(extents, record.data() + kKeyBytes, kExtentRecordBytes);
    if (!ZKEndianFlipBigStructToHost(extents, kExtentRecordBytes, kHFSPlusExtentRecordStructDef))
        return std::nullopt;
    for (const auto& d : extents) {
        if (d.blockCount != 0 && d.startBlock != 0)
            r.mExtents.push_back(ZKHFSExtentsLeafRecordExtent::createWithDescriptor(d));
    }
    return r;
}

std::string ZKHFSExtentsLeafRecord::description() const
{
    std::string text;
    for (const auto& e : mExtents)
        text += format("%u ", e.blockCount());
    return text;
}

bool ZKHFSExtentsLeafNode::parseNode()
{
    mRecords.clear();
    if (!ZKBTreeLeafNode::parseNode())
        return false;
    // Good records are kept even when another one fails, but the node then reports false.
    bool all = true;
    for (std::uint16_t i = 0; i < numRecords(); ++i) {
        if (auto r = ZKHFSExtentsLeafRecord::createWithDataPointer(recordBytes(i)))
            mRecords.push_back(std::move(*r));
        else
            all = false;
    }
    return all;
}

std::string ZKHFSExtentsLeafNode::description() const
{
    std::string text = format("\nExtents leaf no. %u with: flink %u, blink %u, %u records.\n", nodeIndex(), fLink(),
                              bLink(), numRecords());
    std::shared_ptr<ZKHFSCatalogTree> catalog;
    if (auto tree = dynamic_cast<const ZKHFSExtentsTree*>(parentTree()))
        catalog = tree->volumeCatalog();
    // Writes a heading with the file ID and catalog path whenever the file ID changes between
    // consecutive records. The path is empty when there is no catalog or the lookup fails.
    std::optional<std::uint32_t> previous;
    for (const auto& r : mRecords) {
        if (previous != r.fileID()) {
            std::string path = catalog ? catalog->fullPathForCNID(r.fileID()).value_or("") : "";
            text += format("\n> Extents for FID %u: \"%s\"\n", r.fileID(), path.c_str());
            previous = r.fileID();
        }
        text += r.description();
    }
    return text + "\n";
}

std::shared_ptr<ZKHFSExtentsTree> ZKHFSExtentsTree::createWithData(std::shared_ptr<const Data> bytes,
                                                                   std::uint32_t allocBlockSize)
{
    // The extents index is built at creation; a null tree is returned unchanged.
    auto tree = createTree<ZKHFSExtentsTree>(std::move(bytes), allocBlockSize);
    if (tree)
        tree->buildExtentsDictionary();
    return tree;
}

std::shared_ptr<ZKBTreeLeafNode> ZKHFSExtentsTree::makeLeafNode(Data bytes) const
{
    return std::make_shared<ZKHFSExtentsLeafNode>(std::move(bytes), this);
}

bool ZKHFSExtentsTree::setVolumeCatalog(const std::shared_ptr<ZKBTree>& catalog)
{
    auto typed = std::dynamic_pointer_cast<ZKHFSCatalogTree>(catalog);
    // A tree that is not a catalog leaves the current catalog in place and returns false.
    if (!typed)
        return false;
    mVolumeCatalog = typed;
    return true;
}

const std::vector<ZKHFSExtentsLeafRecordExtent>& ZKHFSExtentsTree::extentsForCNID(std::uint32_t fileID,
                                                                                  std::uint8_t forkType) const
{
    // Unknown keys get a shared empty vector. The references returned point into mExtentsDict and
    // stay valid only until the next rebuild clears it.
    static const std::vector<ZKHFSExtentsLeafRecordExtent> kNone;
    auto it = mExtentsDict.find({fileID, forkType});
    return it == mExtentsDict.end() ? kNone : it->second;
}

bool ZKHFSExtentsTree::treeIsEmpty() const
{
    // Requires both an empty header and a head node with exactly three records.
    return emptyByHeader() && headNode()->numRecords() == 3;
}

// Walks the leaves along their forward links (bounded by the iterator) and
// files every record's extents under its file ID and fork, in the order of
// the records' first fork blocks.
void ZKHFSExtentsTree::buildExtentsDictionary()
{
    mExtentsDict.clear();
    mComplete = true;
    // An invalid tree leaves the index empty and marked incomplete; a tree that is empty by its
    // header leaves it empty but complete.
    if (!validTree()) {
        mComplete = false;
        return;
    }
    if (emptyByHeader())
        return;
    std::map<std::pair<std::uint32_t, std::uint8_t>, std::vector<std::pair<std::uint32_t, std::vector<ZKHFSExtentsLeafRecordExtent>>>> pieces;
    resetLeafIterator();
    std::uint32_t lastVisited = 0;
    std::uint32_t leaves = 0;
    while (auto node = nextLeafNode()) {
        auto leaf = std::dynamic_pointer_cast<ZKHFSExtentsLeafNode>(node);
        // A node that is not an extents leaf, or records lost in parsing, mark the index
        // incomplete, but the walk goes on through the rest of the leaves.
        if (!leaf || leaf->records().size() != leaf->numRecords())
            mComplete = false;
        if (leaf) {
            for (const auto& r : leaf->records())
                pieces[{r.fileID(), r.forkType()}].push_back({r.startBlock(), r.extents()});
        }
        lastVisited = node->nodeIndex();
        ++leaves;
    }
    if (leaves == 0 || lastVisited != lastLeafNum())
        mComplete = false; // the chain broke (unreadable node or a loop) before the last leaf
    for (auto& [key, list] : pieces) {
        // Example: pieces starting at blocks 300 and 120 for the same file and fork are joined as
        // the 120 piece's extents followed by the 300 piece's.
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        auto& out = mExtentsDict[key];
        for (auto& [start, extents] : list)
            out.insert(out.end(), extents.begin(), extents.end());
    }
    // Leaves the leaf iterator reset rather than exhausted, ready for later walks.
    resetLeafIterator();
}

} // namespace zk
