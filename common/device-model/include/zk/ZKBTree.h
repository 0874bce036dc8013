// An object model over one whole HFS Plus B-tree file held in memory: the
// tree with its header node, any node by number, iterators along the forward
// links of the index, leaf and map nodes, a validity test and the header's
// figures; node objects that each own a copy of one node's bytes.
//
// Everything read from the bytes is bounded: a node must lie inside the tree
// bytes, its offset table inside the node and strictly ordered, and each
// record is the span between its offset and the next one (recordBytes). The
// iterators stop after visiting totalNodes nodes or on a node seen twice, so
// a damaged chain of links can never make a walk endless.
#pragma once

#include "zk/Value.h"
#include "zk/engine/hfs_format.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace zk {

class ZKBTree;

class ZKBTreeNode {
public:
    ZKBTreeNode(Data bytes, const ZKBTree* parent);
    virtual ~ZKBTreeNode() = default;

    // Checks and reads the descriptor and offset table; subclasses then read
    // their records. False for a node that fails its checks.
    virtual bool parseNode();

    void setNodeIndex(std::uint32_t index) { mNodeIndex = index; }
    const engine::BTNodeDescriptor& descriptor() const { return mDesc; }
    // Offset table in host order: entry 0 the free-space offset, entry n
    // (numRecords) record 0's offset.
    const std::vector<std::uint16_t>& offsets() const { return mOffsets; }
    const ZKBTree* parentTree() const { return mParentTree; }
    std::uint16_t nodeSize() const { return static_cast<std::uint16_t>(mNodeData.size()); }
    std::uint32_t nodeIndex() const { return mNodeIndex; }
    std::uint32_t fLink() const { return mDesc.fLink; }
    std::uint32_t bLink() const { return mDesc.bLink; }
    std::int8_t kind() const { return mDesc.kind; }
    std::uint8_t height() const { return mDesc.height; }
    std::uint16_t numRecords() const { return mDesc.numRecords; }
    // Record i's bytes: from its offset up to the next record's offset (the
    // free-space offset for the last). Empty for an index out of range.
    std::span<const std::uint8_t> recordBytes(std::uint16_t index) const;
    // The free bytes between the last record and the offset table, or nullopt.
    std::optional<Data> freeSpace() const;
    const Data& nodeData() const { return mNodeData; }

protected:
    Data mNodeData; // disk order
    engine::BTNodeDescriptor mDesc{};
    std::vector<std::uint16_t> mOffsets;
    std::uint32_t mNodeIndex = 0;
    const ZKBTree* mParentTree;
    bool mParsed = false;
};

class ZKBTreeHeadNode : public ZKBTreeNode {
public:
    using ZKBTreeNode::ZKBTreeNode;
    bool parseNode() override;
    const engine::BTHeaderRec& headerRec() const { return mHeader; }
    // The map record (record 2), empty when missing.
    std::span<const std::uint8_t> mapRec() const { return recordBytes(2); }

private:
    engine::BTHeaderRec mHeader{};
};

class ZKBTreeIndexNode : public ZKBTreeNode {
public:
    using ZKBTreeNode::ZKBTreeNode;
    bool parseNode() override;
    // True after a successful parse of a node with more than one record.
    bool validIndexNode() const { return mValidIndexNode; }

protected:
    bool mValidIndexNode = false;
};

class ZKBTreeLeafNode : public ZKBTreeNode {
public:
    using ZKBTreeNode::ZKBTreeNode;
};

class ZKBTreeMapNode : public ZKBTreeNode {
public:
    using ZKBTreeNode::ZKBTreeNode;
    // The node-size − 20 map bytes after the descriptor, for a map node.
    std::optional<Data> mapData() const;
};

class ZKBTree {
public:
    virtual ~ZKBTree() = default;
    ZKBTree(const ZKBTree&) = delete;
    ZKBTree& operator=(const ZKBTree&) = delete;

    // A tree over the bytes (nullptr for null bytes); made even when it is
    // not valid: callers ask validTree().
    static std::shared_ptr<ZKBTree> createWithData(std::shared_ptr<const Data> bytes, std::uint32_t allocBlockSize);
    // The node size of the header record (bytes 32-33), when it is a power of two.
    static std::optional<std::uint16_t> peekAtNodeSize(const Data& bytes);

    bool validTree() const;
    // Byte 8 of the node; -123 without node size or for a node outside the bytes.
    std::int8_t kindAtIndex(std::uint32_t index) const;
    std::shared_ptr<ZKBTreeNode> nodeAtIndex(std::uint32_t index) const;
    std::shared_ptr<ZKBTreeIndexNode> indexNodeAtIndex(std::uint32_t index) const;
    std::shared_ptr<ZKBTreeLeafNode> leafNodeAtIndex(std::uint32_t index) const;
    std::shared_ptr<ZKBTreeMapNode> mapNodeAtIndex(std::uint32_t index) const;

    std::shared_ptr<ZKBTreeIndexNode> nextIndexNode();
    void resetIndexIterator();
    std::shared_ptr<ZKBTreeLeafNode> nextLeafNode();
    void resetLeafIterator();
    std::shared_ptr<ZKBTreeMapNode> nextMapNode();
    void resetMapIterator();

    // 1 used, 0 free, -1 beyond the total node count, -2 map not readable.
    int isNodeAtIndexUsed(std::uint32_t index);

    std::uint32_t allocBlockSize() const { return mAllocBlockSize; }
    int treeDepth() const;
    std::uint16_t nodeSize() const;
    std::uint32_t leafRecords() const;
    std::uint32_t totalNodes() const;
    std::uint32_t freeNodes() const;
    std::uint32_t rootNodeNum() const;
    std::uint32_t firstLeafNum() const;
    std::uint32_t lastLeafNum() const;
    const std::shared_ptr<ZKBTreeHeadNode>& headNode() const { return mHeadNode; }
    // True when first leaf, last leaf and root are all 0.
    bool emptyByHeader() const;

protected:
    ZKBTree() = default;
    // Loads the header node; called once by the creation functions.
    void load(std::shared_ptr<const Data> bytes, std::uint32_t allocBlockSize);
    // The objects made for leaf and index nodes.
    virtual std::shared_ptr<ZKBTreeLeafNode> makeLeafNode(Data bytes) const;
    virtual std::shared_ptr<ZKBTreeIndexNode> makeIndexNode(Data bytes) const;

    template <class T>
    static std::shared_ptr<T> createTree(std::shared_ptr<const Data> bytes, std::uint32_t allocBlockSize)
    {
        if (!bytes)
            return nullptr;
        std::shared_ptr<T> tree(new T());
        tree->load(std::move(bytes), allocBlockSize);
        return tree;
    }

private:
    struct Iterator {
        std::uint32_t node = 0;
        std::set<std::uint32_t> visited;
    };
    std::shared_ptr<ZKBTreeNode> nextNodeOfType(Iterator& it, std::int8_t kind);
    void resetIterator(Iterator& it, std::uint32_t start);

    std::shared_ptr<const Data> mTreeData;
    std::shared_ptr<ZKBTreeHeadNode> mHeadNode;
    Iterator mLeafIter, mIndexIter, mMapIter;
    std::uint32_t mAllocBlockSize = 0;
};

} // namespace zk
