// The extents overflow B-tree of an HFS Plus volume over the B-tree object
// model: its leaf records, and a table of every file's overflow extents
// (per file ID and fork), filled from the leaves when the tree is made.
#pragma once

#include "zk/ZKBTree.h"

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zk {

class ZKHFSCatalogTree;

class ZKHFSExtentsLeafRecordExtent {
public:
    ZKHFSExtentsLeafRecordExtent(std::uint32_t start, std::uint32_t count) : mStart(start), mCount(count) {}
    static ZKHFSExtentsLeafRecordExtent createWithDescriptor(const engine::HFSPlusExtentDescriptor& d)
    {
        return {d.startBlock, d.blockCount};
    }
    std::uint32_t startBlock() const { return mStart; }
    std::uint32_t blockCount() const { return mCount; }
    engine::HFSPlusExtentDescriptor descriptor() const { return {mStart, mCount}; }

private:
    std::uint32_t mStart;
    std::uint32_t mCount;
};

class ZKHFSExtentsLeafRecord {
public:
    // The record of the bytes (12-byte key, 64-byte extent record), or
    // nullopt when they are too short or the key length is not 10.
    static std::optional<ZKHFSExtentsLeafRecord> createWithDataPointer(std::span<const std::uint8_t> record);
    std::uint32_t fileID() const { return mKey.fileID; }
    std::uint8_t forkType() const { return mKey.forkType; }
    // The fork's first allocation block that this record describes.
    std::uint32_t startBlock() const { return mKey.startBlock; }
    // The used descriptors (non-zero start and count).
    const std::vector<ZKHFSExtentsLeafRecordExtent>& extents() const { return mExtents; }
    std::string description() const;

private:
    engine::HFSPlusExtentKey mKey{};
    std::vector<ZKHFSExtentsLeafRecordExtent> mExtents;
};

class ZKHFSExtentsLeafNode : public ZKBTreeLeafNode {
public:
    using ZKBTreeLeafNode::ZKBTreeLeafNode;
    // True when the node parses and every record gives a record object.
    bool parseNode() override;
    const std::vector<ZKHFSExtentsLeafRecord>& records() const { return mRecords; }
    std::string description() const;

private:
    std::vector<ZKHFSExtentsLeafRecord> mRecords;
};

class ZKHFSExtentsTree : public ZKBTree {
public:
    static std::shared_ptr<ZKHFSExtentsTree> createWithData(std::shared_ptr<const Data> bytes,
                                                           std::uint32_t allocBlockSize);
    // Used only to name files in descriptions; not owned.
    bool setVolumeCatalog(const std::shared_ptr<ZKBTree>& catalog);
    std::shared_ptr<ZKHFSCatalogTree> volumeCatalog() const { return mVolumeCatalog.lock(); }
    // The overflow extents of a fork (0 data, 0xFF resource) in fork order; empty when none.
    const std::vector<ZKHFSExtentsLeafRecordExtent>& extentsForCNID(std::uint32_t fileID,
                                                                   std::uint8_t forkType = 0) const;
    bool treeIsEmpty() const;
    // False when the leaf walk met a node it could not read, a loop, or
    // records out of key order: the table may then be incomplete.
    bool extentsComplete() const { return mComplete; }

protected:
    std::shared_ptr<ZKBTreeLeafNode> makeLeafNode(Data bytes) const override;
    friend class ZKBTree;

private:
    void buildExtentsDictionary();

    std::weak_ptr<ZKHFSCatalogTree> mVolumeCatalog;
    std::map<std::pair<std::uint32_t, std::uint8_t>, std::vector<ZKHFSExtentsLeafRecordExtent>> mExtentsDict;
    bool mComplete = true;
};

} // namespace zk
