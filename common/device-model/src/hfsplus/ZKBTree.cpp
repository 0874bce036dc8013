/*
 * Reads an HFS Plus style B-tree held wholly in memory by cutting its bytes into fixed-size nodes,
 * each parsed from its big-endian descriptor and the offset table at its end. load parses node 0
 * as the header node; its header record supplies the node size, root, leaf chain and node count,
 * and the accessors return sentinel values while it is missing. nodeAtIndex builds nodes on demand
 * as copies, typed by their kind byte. Three iterators follow forward links through index, leaf
 * and map nodes and stop on loops, and isNodeAtIndexUsed reads the node bitmap across the header's
 * map record and the map nodes.
 */
#include "zk/ZKBTree.h"

#include "../rawvolume/byte_fields.h"
#include "zk/SystemUtilities.h"

#include <cstring>

namespace zk {

namespace {

constexpr std::size_t kDescriptorBytes = sizeof(engine::BTNodeDescriptor);
constexpr std::size_t kHeaderRecBytes = sizeof(engine::BTHeaderRec);
// Bytes of a header node outside its map record: the map holds the node size minus this.
constexpr std::uint32_t kHeaderMapBytes = 256;
// Bytes of a map node outside its bitmap: the descriptor at the start and the rest at the end, so
// each map node carries nodeSize minus 20 bitmap bytes.
constexpr std::uint32_t kMapNodeOverhead = 20;

} // namespace

// ---- Nodes ------------------------------------------------------------------

ZKBTreeNode::ZKBTreeNode(Data bytes, const ZKBTree* parent) : mNodeData(std::move(bytes)), mParentTree(parent) {}

// Refuses node sizes outside 512 to 32768. The n + 1 big-endian table entries are read from the
// lowest address up; mOffsets[0] is the free-space offset and mOffsets[n] is record 0's.
bool ZKBTreeNode::parseNode()
{
    mParsed = false;
    mOffsets.clear();
    std::size_t size = mNodeData.size();
    if (size < 512 || size > 32768)
        return false;
    std::memcpy(&mDesc, mNodeData.data(), kDescriptorBytes);
    if (!ZKEndianFlipBigStructToHost(&mDesc, kDescriptorBytes, kBTreeNodeDescriptorStructDef))
        return false;
    std::size_t n = mDesc.numRecords;
    std::size_t tableBytes = 2 * (n + 1);
    // Keeps the table from overlapping the descriptor; size is at least 512, so the subtraction
    // cannot wrap.
    if (tableBytes > size - kDescriptorBytes)
        return false;
    std::size_t tableStart = size - tableBytes;
    // Entries from the lowest address (free-space offset) to the highest
    // (record 0's offset): each strictly below the one before, none below
    // the descriptor, the free-space offset not inside the table, and record 0
    // right after the descriptor.
    mOffsets.resize(n + 1);
    // Starting one past tableStart allows the free space to end exactly at the table.
    std::size_t limit = tableStart + 1;
    for (std::size_t i = 0; i <= n; ++i) {
        std::uint16_t offset = bytes::be16(mNodeData.data() + tableStart + 2 * i);
        if (offset < kDescriptorBytes || offset >= limit)
            return false;
        mOffsets[i] = offset;
        limit = offset;
    }
    if (mOffsets[n] != kDescriptorBytes)
        return false;
    mParsed = true;
    return true;
}

// Record i runs from mOffsets[n - i] up to the next higher entry. For example, with n = 2 and
// index 1 it spans mOffsets[1] to mOffsets[0], which is the free-space offset. An unparsed node or
// an index out of range gives an empty span.
std::span<const std::uint8_t> ZKBTreeNode::recordBytes(std::uint16_t index) const
{
    if (!mParsed || index >= mDesc.numRecords)
        return {};
    std::size_t n = mDesc.numRecords;
    std::uint16_t start = mOffsets[n - index];
    std::uint16_t end = mOffsets[n - index - 1];
    return {mNodeData.data() + start, static_cast<std::size_t>(end - start)};
}

// A copy of the bytes between the free-space offset and the table; nullopt when there are none. A
// node with no records always gets nullopt, since parsing forced its single entry to the
// descriptor size.
std::optional<Data> ZKBTreeNode::freeSpace() const
{
    if (!mParsed)
        return std::nullopt;
    std::size_t f = mOffsets[0];
    std::size_t tableStart = mNodeData.size() - 2 * (static_cast<std::size_t>(mDesc.numRecords) + 1);
    if (f <= kDescriptorBytes || f >= tableStart)
        return std::nullopt;
    return Data(mNodeData.begin() + static_cast<std::ptrdiff_t>(f),
                mNodeData.begin() + static_cast<std::ptrdiff_t>(tableStart));
}

bool ZKBTreeHeadNode::parseNode()
{
    // The header record must be record 0 and at least as long as BTHeaderRec; it is flipped to
    // host order.
    if (!ZKBTreeNode::parseNode() || numRecords() < 1)
        return false;
    auto rec = recordBytes(0);
    if (rec.size() < kHeaderRecBytes)
        return false;
    std::memcpy(&mHeader, rec.data(), kHeaderRecBytes);
    return ZKEndianFlipBigStructToHost(&mHeader, kHeaderRecBytes, kBTreeHeaderRecordStructDef);
}

bool ZKBTreeIndexNode::parseNode()
{
    mValidIndexNode = false;
    if (!ZKBTreeNode::parseNode())
        return false;
    // A parse with a single record still succeeds but leaves the node flagged as not a valid index
    // node.
    mValidIndexNode = numRecords() > 1;
    return true;
}

std::optional<Data> ZKBTreeMapNode::mapData() const
{
    // The bitmap is everything after the descriptor, up to the last kMapNodeOverhead minus
    // kDescriptorBytes bytes.
    if (!mParsed || kind() != engine::kBTMapNode || mNodeData.size() <= kMapNodeOverhead)
        return std::nullopt;
    return Data(mNodeData.begin() + kDescriptorBytes,
                mNodeData.begin() + static_cast<std::ptrdiff_t>(mNodeData.size() - (kMapNodeOverhead - kDescriptorBytes)));
}

// ---- Tree -------------------------------------------------------------------

std::shared_ptr<ZKBTree> ZKBTree::createWithData(std::shared_ptr<const Data> bytes, std::uint32_t allocBlockSize)
{
    return createTree<ZKBTree>(std::move(bytes), allocBlockSize);
}

std::optional<std::uint16_t> ZKBTree::peekAtNodeSize(const Data& bytes)
{
    if (bytes.size() < 33)
        return std::nullopt;
    // Reads the header record's node-size field straight from node 0's bytes before any parse; it
    // must be a power of two and at least 512.
    std::uint16_t size = bytes::be16(bytes.data() + 32);
    if (!ZKFoundationUInt16IsPowerOfTwo(size) || size < 512)
        return std::nullopt;
    return size;
}

void ZKBTree::load(std::shared_ptr<const Data> bytes, std::uint32_t allocBlockSize)
{
    mTreeData = std::move(bytes);
    mAllocBlockSize = allocBlockSize;
    auto size = peekAtNodeSize(*mTreeData);
    // Node 0 is parsed only when the data holds at least one whole node.
    if (size && mTreeData->size() >= *size) {
        auto head = std::make_shared<ZKBTreeHeadNode>(Data(mTreeData->begin(), mTreeData->begin() + *size), this);
        if (head->parseNode())
            mHeadNode = std::move(head);
    }
    // The iterators are reset after the header is set, because their start nodes come from it.
    resetIndexIterator();
    resetLeafIterator();
}

bool ZKBTree::emptyByHeader() const
{
    return mHeadNode && firstLeafNum() == 0 && lastLeafNum() == 0 && rootNodeNum() == 0;
}

// The header node's size must match its record; nodeSize times totalNodes must equal the data
// length exactly (4096-byte nodes and 10 nodes need 40960 bytes); the root's height must equal
// treeDepth.
bool ZKBTree::validTree() const
{
    if (!mHeadNode || mHeadNode->kind() != engine::kBTHeaderNode)
        return false;
    const auto& h = mHeadNode->headerRec();
    if (!ZKFoundationUInt16IsPowerOfTwo(h.nodeSize) || h.nodeSize != mHeadNode->nodeSize())
        return false;
    if (static_cast<std::uint64_t>(h.nodeSize) * h.totalNodes != mTreeData->size())
        return false;
    if (emptyByHeader())
        return h.treeDepth == 0;
    auto root = nodeAtIndex(h.rootNode);
    return root && root->height() == h.treeDepth;
}

// Reads the kind byte at offset 8 directly, without copying or parsing; -123 when there is no
// header or the node lies past the data.
std::int8_t ZKBTree::kindAtIndex(std::uint32_t index) const
{
    std::uint16_t size = nodeSize();
    if (size == 0)
        return -123;
    // The 64-bit product cannot wrap for any index.
    std::uint64_t start = static_cast<std::uint64_t>(index) * size;
    if (start + size > mTreeData->size())
        return -123;
    return static_cast<std::int8_t>((*mTreeData)[start + 8]);
}

std::shared_ptr<ZKBTreeLeafNode> ZKBTree::makeLeafNode(Data bytes) const
{
    return std::make_shared<ZKBTreeLeafNode>(std::move(bytes), this);
}

std::shared_ptr<ZKBTreeIndexNode> ZKBTree::makeIndexNode(Data bytes) const
{
    return std::make_shared<ZKBTreeIndexNode>(std::move(bytes), this);
}

// Copies the node's bytes and chooses its class by the kind byte, so unknown kinds become plain
// nodes; null when parsing fails.
std::shared_ptr<ZKBTreeNode> ZKBTree::nodeAtIndex(std::uint32_t index) const
{
    std::uint16_t size = nodeSize();
    if (size == 0)
        return nullptr;
    std::uint64_t start = static_cast<std::uint64_t>(index) * size;
    if (start + size > mTreeData->size())
        return nullptr;
    Data bytes(mTreeData->begin() + static_cast<std::ptrdiff_t>(start),
               mTreeData->begin() + static_cast<std::ptrdiff_t>(start + size));
    std::shared_ptr<ZKBTreeNode> node;
    switch (static_cast<std::int8_t>(bytes[8])) {
    case engine::kBTLeafNode: node = makeLeafNode(std::move(bytes)); break;
    case engine::kBTIndexNode: node = makeIndexNode(std::move(bytes)); break;
    case engine::kBTHeaderNode: node = std::make_shared<ZKBTreeHeadNode>(std::move(bytes), this); break;
    case engine::kBTMapNode: node = std::make_shared<ZKBTreeMapNode>(std::move(bytes), this); break;
    default: node = std::make_shared<ZKBTreeNode>(std::move(bytes), this); break;
    }
    if (!node->parseNode())
        return nullptr;
    node->setNodeIndex(index);
    return node;
}

std::shared_ptr<ZKBTreeIndexNode> ZKBTree::indexNodeAtIndex(std::uint32_t index) const
{
    // The raw kind byte is checked first, so a node of the wrong kind costs no copy.
    if (kindAtIndex(index) != engine::kBTIndexNode)
        return nullptr;
    return std::dynamic_pointer_cast<ZKBTreeIndexNode>(nodeAtIndex(index));
}

std::shared_ptr<ZKBTreeLeafNode> ZKBTree::leafNodeAtIndex(std::uint32_t index) const
{
    if (kindAtIndex(index) != engine::kBTLeafNode)
        return nullptr;
    return std::dynamic_pointer_cast<ZKBTreeLeafNode>(nodeAtIndex(index));
}

std::shared_ptr<ZKBTreeMapNode> ZKBTree::mapNodeAtIndex(std::uint32_t index) const
{
    if (kindAtIndex(index) != engine::kBTMapNode)
        return nullptr;
    return std::dynamic_pointer_cast<ZKBTreeMapNode>(nodeAtIndex(index));
}

void ZKBTree::resetIterator(Iterator& it, std::uint32_t start)
{
    it.node = start;
    it.visited.clear();
}

std::shared_ptr<ZKBTreeNode> ZKBTree::nextNodeOfType(Iterator& it, std::int8_t kind)
{
    // 0 marks a finished walk, so a zero forward link ends the chain.
    if (it.node == 0)
        return nullptr;
    // A node seen before in this walk, or more steps than the tree has
    // nodes, means the links loop: the walk ends.
    if (it.visited.size() >= totalNodes() || !it.visited.insert(it.node).second) {
        it.node = 0;
        return nullptr;
    }
    auto node = nodeAtIndex(it.node);
    // A node that fails to parse, or one of another kind, ends the walk.
    if (!node || node->kind() != kind) {
        it.node = 0;
        return nullptr;
    }
    it.node = node->fLink();
    return node;
}

// mIndexIter is left untouched unless the root is an index node.
void ZKBTree::resetIndexIterator()
{
    std::uint32_t root = rootNodeNum();
    if (mHeadNode && kindAtIndex(root) == engine::kBTIndexNode)
        resetIterator(mIndexIter, root);
}

std::shared_ptr<ZKBTreeIndexNode> ZKBTree::nextIndexNode()
{
    return std::dynamic_pointer_cast<ZKBTreeIndexNode>(nextNodeOfType(mIndexIter, engine::kBTIndexNode));
}

void ZKBTree::resetLeafIterator()
{
    // Without a header the walk starts at 0 and nextLeafNode returns null at once.
    resetIterator(mLeafIter, mHeadNode ? firstLeafNum() : 0);
}

std::shared_ptr<ZKBTreeLeafNode> ZKBTree::nextLeafNode()
{
    return std::dynamic_pointer_cast<ZKBTreeLeafNode>(nextNodeOfType(mLeafIter, engine::kBTLeafNode));
}

void ZKBTree::resetMapIterator()
{
    // Map nodes are chained from the header node's forward link.
    resetIterator(mMapIter, mHeadNode ? mHeadNode->fLink() : 0);
}

std::shared_ptr<ZKBTreeMapNode> ZKBTree::nextMapNode()
{
    return std::dynamic_pointer_cast<ZKBTreeMapNode>(nextNodeOfType(mMapIter, engine::kBTMapNode));
}

// Answers 1 for used, 0 for free, -1 past totalNodes, and -2 without a header or with map data
// missing or of the wrong size. Bit index % 8 counts from the high bit of byte index / 8. With
// 512-byte nodes the header map holds 256 bytes; node 2048 is byte 256, at = 256 - (748 - 492) = 0
// of the first map node.
int ZKBTree::isNodeAtIndexUsed(std::uint32_t index)
{
    if (!mHeadNode)
        return -2;
    if (index >= totalNodes())
        return -1;
    std::uint32_t byte = index / 8;
    std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (index % 8));
    auto headerMap = mHeadNode->mapRec();
    std::uint32_t size = nodeSize();
    std::uint32_t headerMapBytes = size > kHeaderMapBytes ? size - kHeaderMapBytes : 0;
    if (byte < headerMapBytes) {
        if (headerMap.size() <= byte)
            return -2;
        return (headerMap[byte] & mask) ? 1 : 0;
    }
    // Each call restarts the map walk from the first map node.
    resetMapIterator();
    std::uint64_t limit = headerMapBytes;
    std::uint32_t perNode = size - kMapNodeOverhead;
    std::optional<Data> map;
    while (byte >= limit) {
        auto node = nextMapNode();
        if (!node)
            return -2;
        map = node->mapData();
        if (!map || map->size() != perNode)
            return -2;
        limit += perNode;
    }
    std::uint64_t at = byte - (limit - perNode);
    return ((*map)[at] & mask) ? 1 : 0;
}

// Without a header, treeDepth is -1, nodeSize is 0 (which makes kindAtIndex and nodeAtIndex fail),
// and the counts and node numbers are 0xFFFFFFFF.
int ZKBTree::treeDepth() const { return mHeadNode ? mHeadNode->headerRec().treeDepth : -1; }
std::uint16_t ZKBTree::nodeSize() const { return mHeadNode ? mHeadNode->headerRec().nodeSize : 0; }
std::uint32_t ZKBTree::leafRecords() const { return mHeadNode ? mHeadNode->headerRec().leafRecords : 0xFFFFFFFFu; }
std::uint32_t ZKBTree::totalNodes() const { return mHeadNode ? mHeadNode->headerRec().totalNodes : 0xFFFFFFFFu; }
std::uint32_t ZKBTree::freeNodes() const { return mHeadNode ? mHeadNode->headerRec().freeNodes : 0xFFFFFFFFu; }
std::uint32_t ZKBTree::rootNodeNum() const { return mHeadNode ? mHeadNode->headerRec().rootNode : 0xFFFFFFFFu; }
std::uint32_t ZKBTree::firstLeafNum() const { return mHeadNode ? mHeadNode->headerRec().firstLeafNode : 0xFFFFFFFFu; }
std::uint32_t ZKBTree::lastLeafNum() const { return mHeadNode ? mHeadNode->headerRec().lastLeafNode : 0xFFFFFFFFu; }

} // namespace zk
