/*
 * Builds catalog B-tree nodes and looks items up by catalog node ID. The factory methods create
 * catalog leaf and index nodes: index nodes parse each record's key and child pointer, and leaf
 * nodes turn record bytes into catalog records through ZKHFSCatalogRecord::createWithPointer.
 * leafNodeForCNID descends from the root toward the key (cnid, empty name), where an item's thread
 * record sits, and fullPathForCNID climbs thread records from parent to parent. Both walks keep a
 * visited set and a step limit, so a damaged tree ends with no result instead of looping.
 */
#include "zk/ZKHFSCatalogTree.h"

#include "../rawvolume/byte_fields.h"
#include "zk/SystemUtilities.h"
#include "zk/engine/key_order.h"

#include <cstdio>
#include <set>

namespace zk {

namespace {

// More levels than any catalog can have (a tree of 2^32 nodes of two records
// is 32 levels deep); a descent longer than this has met a loop.
constexpr int kMaxDescent = 32;
// Deepest folder nesting followed when building a path.
constexpr int kMaxPathDepth = 4096;

std::string format(const char* fmt, auto... args)
{
    char text[512];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

// Names that cannot be converted show as empty text.
std::string nameOrEmpty(const std::u16string& units)
{
    return ZKHFSCatalogNameText(units).value_or("");
}

} // namespace

// ---- Index records and nodes --------------------------------------------------------

std::optional<ZKBTreeHFSCatalogIndexRecord>
ZKBTreeHFSCatalogIndexRecord::parseRecordAtOffset(std::span<const std::uint8_t> record)
{
    if (record.size() < 8)
        return std::nullopt;
    ZKBTreeHFSCatalogIndexRecord r;
    // The key must fit the record with its name; the child pointer follows
    // the key as its key length places it, inside the record.
    if (!engine::readLrgCatalogKey(record.data(), record.size(), r.mParentID, r.mNodeName, &r.mKeyLength))
        return std::nullopt;
    // The child pointer follows the key at keyLength + 2, plus a pad byte for odd lengths: key
    // length 13 puts it at 16, so the record needs 20 bytes.
    std::size_t pointerAt = static_cast<std::size_t>(r.mKeyLength) + 2 + (r.mKeyLength % 2);
    if (pointerAt + 4 > record.size())
        return std::nullopt;
    r.mPtrRecord = bytes::be32(record.data() + pointerAt);
    return r;
}

std::string ZKBTreeHFSCatalogIndexRecord::description() const
{
    return format("<ZKBTreeHFSCatalogIndexRecord> IR\tPtr %5u, PID %u", mPtrRecord, mParentID);
}

// Records that fail to parse are dropped without failing the node, so mRecords may hold fewer
// entries than numRecords(); only a base-node failure returns false.
bool ZKBTreeHFSCatalogIndexNode::parseNode()
{
    mRecords.clear();
    if (!ZKBTreeIndexNode::parseNode())
        return false;
    for (std::uint16_t i = 0; i < numRecords(); ++i) {
        if (auto r = ZKBTreeHFSCatalogIndexRecord::parseRecordAtOffset(recordBytes(i)))
            mRecords.push_back(std::move(*r));
    }
    return true;
}

std::set<std::uint32_t> ZKBTreeHFSCatalogIndexNode::getChildNodeSet() const
{
    // The set merges duplicate child pointers and sorts them.
    std::set<std::uint32_t> children;
    for (const auto& r : mRecords)
        children.insert(r.ptrRecord());
    return children;
}

std::string ZKBTreeHFSCatalogIndexNode::description() const
{
    std::string text = format("<ZKBTreeHFSCatalogIndexNode %p>:\n\tCatalog Index Node: no. %-2u [fLink %u, bLink %u] %-2u records\n",
                              static_cast<const void*>(this), nodeIndex(), fLink(), bLink(), numRecords());
    int number = 1;
    for (const auto& r : mRecords) {
        text += format("\t\trec #%-2d, pID: %-3u >> pointer %-3u\t'%s'\n", number++, r.parentID(), r.ptrRecord(),
                       nameOrEmpty(r.nodeName()).c_str());
    }
    return text;
}

// ---- Leaf nodes ------------------------------------------------------------------------

bool ZKHFSCatalogLeafNode::parseNode()
{
    // As in index nodes, records that cannot be parsed or have an unknown type are skipped and the
    // node still counts as parsed.
    mRecords.clear();
    if (!ZKBTreeLeafNode::parseNode())
        return false;
    for (std::uint16_t i = 0; i < numRecords(); ++i) {
        if (auto r = ZKHFSCatalogRecord::createWithPointer(recordBytes(i)))
            mRecords.push_back(std::move(r));
    }
    return true;
}

std::vector<std::shared_ptr<ZKHFSPlusFileRecord>> ZKHFSCatalogLeafNode::fileRecords() const
{
    return recordsOfType<ZKHFSPlusFileRecord>();
}

// kindMask is tested bitwise, so a mask of several kinds selects all of them; records of type 0
// never match.
std::vector<std::shared_ptr<ZKHFSCatalogRecord>> ZKHFSCatalogLeafNode::recordsOfCompoundType(std::uint32_t kindMask) const
{
    std::vector<std::shared_ptr<ZKHFSCatalogRecord>> out;
    for (const auto& r : mRecords)
        if (r->zkRecordType() & kindMask)
            out.push_back(r);
    return out;
}

// Returns the first thread record in this leaf whose getFileID equals cnid, or null.
std::shared_ptr<ZKHFSPlusThreadRecord> ZKHFSCatalogLeafNode::threadRecordForID(std::uint32_t cnid) const
{
    for (const auto& r : mRecords) {
        auto thread = std::dynamic_pointer_cast<ZKHFSPlusThreadRecord>(r);
        if (thread && thread->getFileID() == cnid)
            return thread;
    }
    return nullptr;
}

std::string ZKHFSCatalogLeafNode::description() const
{
    std::string text = format("<ZKHFSCatalogLeafNode %p>:\nCatalog Leaf Node: no. %-2u [fLink %u, bLink %u] %-2u records\n",
                              static_cast<const void*>(this), nodeIndex(), fLink(), bLink(), numRecords());
    for (const auto& r : mRecords) {
        if (std::dynamic_pointer_cast<ZKHFSPlusThreadRecord>(r))
            text += format("THRD\tFID: % 6u\tPID:% 6u", r->getFileID(), r->getParentID());
        else
            text += format("%s\tPID: % 6u\tFID: % 6u", r->hfsRecordType() == kZKHFSPlusFolderRecord ? "FLDR" : "FILE",
                           r->getParentID(), r->getFileID());
        text += format("\t\t'%s'\n", r->getNodeName().value_or("").c_str());
    }
    return text;
}

// ---- Tree -------------------------------------------------------------------------------

std::shared_ptr<ZKHFSCatalogTree> ZKHFSCatalogTree::createWithData(std::shared_ptr<const Data> bytes,
                                                                   std::uint32_t allocBlockSize)
{
    return createTree<ZKHFSCatalogTree>(std::move(bytes), allocBlockSize);
}

std::shared_ptr<ZKBTreeLeafNode> ZKHFSCatalogTree::makeLeafNode(Data bytes) const
{
    return std::make_shared<ZKHFSCatalogLeafNode>(std::move(bytes), this);
}

std::shared_ptr<ZKBTreeIndexNode> ZKHFSCatalogTree::makeIndexNode(Data bytes) const
{
    return std::make_shared<ZKBTreeHFSCatalogIndexNode>(std::move(bytes), this);
}

std::shared_ptr<ZKHFSCatalogLeafNode> ZKHFSCatalogTree::leafNodeForCNID(std::uint32_t cnid) const
{
    if (!headNode())
        return nullptr;
    std::uint32_t index = rootNodeNum();
    std::set<std::uint32_t> visited;
    // The visited set stops a revisit, and kMaxDescent ends a path that is too deep.
    for (int step = 0; step < kMaxDescent; ++step) {
        if (!visited.insert(index).second)
            return nullptr;
        auto node = nodeAtIndex(index);
        if (auto leaf = std::dynamic_pointer_cast<ZKHFSCatalogLeafNode>(node))
            return leaf;
        auto inner = std::dynamic_pointer_cast<ZKBTreeHFSCatalogIndexNode>(node);
        // A node that is neither a catalog leaf nor a catalog index node ends the search.
        if (!inner)
            return nullptr;
        // The child of the last key at most (cnid, empty name).
        const ZKBTreeHFSCatalogIndexRecord* chosen = nullptr;
        // Records are scanned in order and the last one not above the target wins. Example: with
        // keys (10,"x"), (16,""), (20,"y") and cnid 18, the search follows (16,"").
        for (const auto& r : inner->records()) {
            if (engine::compareLrgCatRecs({r.parentID(), r.nodeName()}, {cnid, u""}, false) <= 0)
                chosen = &r;
        }
        // A target below the first key has no child that could hold it.
        if (!chosen)
            return nullptr;
        index = chosen->ptrRecord();
    }
    return nullptr;
}

std::shared_ptr<ZKHFSCatalogRecord> ZKHFSCatalogTree::recordForCNID(std::uint32_t cnid) const
{
    auto leaf = leafNodeForCNID(cnid);
    if (!leaf)
        return nullptr;
    // Leaves are sorted by parent ID and name, not by item ID: look at every record.
    for (const auto& r : leaf->records())
        if (r->getFileID() == cnid)
            return r;
    return nullptr;
}

std::optional<std::string> ZKHFSCatalogTree::fullPathForCNID(std::uint32_t cnid) const
{
    // Collects thread-record names while walking upward, then joins them in reverse with '/'.
    // Example: id 30 has thread name "b" and parent 25, and 25 has name "a" and parent 1, so the
    // result is "a/b". A missing leaf, a missing thread, a name that cannot be converted or a
    // looping parent chain gives nullopt.
    std::vector<std::string> names;
    std::set<std::uint32_t> visited;
    std::uint32_t id = cnid;
    for (int depth = 0; depth < kMaxPathDepth; ++depth) {
        if (!visited.insert(id).second)
            return std::nullopt; // the parent chain loops
        auto leaf = leafNodeForCNID(id);
        auto thread = leaf ? leaf->threadRecordForID(id) : nullptr;
        if (!thread)
            return std::nullopt;
        auto name = thread->getNodeName();
        if (!name)
            return std::nullopt;
        names.push_back(*name);
        // Parent ID 1 ends the climb; the item whose thread points to 1 supplies the first path
        // component.
        if (thread->getParentID() == 1) {
            std::string path;
            for (auto it = names.rbegin(); it != names.rend(); ++it) {
                if (!path.empty())
                    path += '/';
                path += *it;
            }
            return path;
        }
        id = thread->getParentID();
    }
    return std::nullopt;
}

} // namespace zk
