// The catalog layer over the B-tree object model: the catalog tree that
// finds the leaf holding an item's thread record and builds an item's full
// path from the thread records, its index and leaf nodes, and the catalog
// records (folder, file and thread records).
//
// Records keep their own disk-order copy of the key and record bytes, each
// bounded by its record's span in the node: nothing outlives its node and
// nothing reads past a record.
#pragma once

#include "zk/ZKBTree.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zk {

class ZKHFSExtentsTree;

// Catalog record types and kind bits.
enum : std::int16_t {
    kZKHFSPlusFolderRecord = 1,
    kZKHFSPlusFileRecord = 2,
    kZKHFSPlusFolderThreadRecord = 3,
    kZKHFSPlusFileThreadRecord = 4,
};
enum : std::uint32_t {
    kZKRecordKindFile = 1,
    kZKRecordKindFolder = 2,
    kZKRecordKindFileThread = 4,
    kZKRecordKindFolderThread = 8,
};

// ---- Name order ---------------------------------------------------------------
// Catalog names order by the volume engine's HFS Plus case-folding compare
// (zk/engine/key_order.h): -1, 0 or 1.
int FastUnicodeCompare(const std::uint16_t* a, std::size_t aLength, const std::uint16_t* b, std::size_t bLength);

// UTF-8 text of a catalog name (host-order units); nullopt over 255 units.
std::optional<std::string> ZKHFSCatalogNameText(const std::u16string& units);

// True when one of the eight descriptors (start, count pairs; host order)
// with a non-zero count holds the block.
struct ZKExtentDescriptor {
    std::uint32_t startBlock = 0;
    std::uint32_t blockCount = 0;
};
bool ZKHFSUtilsHFSPlusExtentRecordContainsVolBlock(const ZKExtentDescriptor* record, std::uint64_t block);

// ---- Records --------------------------------------------------------------------

class ZKHFSCatalogRecord {
public:
    virtual ~ZKHFSCatalogRecord() = default;
    // A record object for the record bytes (key, then record), or nullptr for
    // an unknown type or bytes too short for what the type needs.
    static std::shared_ptr<ZKHFSCatalogRecord> createWithPointer(std::span<const std::uint8_t> record);

    virtual std::optional<std::string> getNodeName() const;
    virtual std::uint32_t getParentID() const { return mKeyParentID; }
    virtual std::uint32_t getFileID() const { return mKeyParentID; }
    std::int16_t hfsRecordType() const { return mRecType; }
    std::uint32_t zkRecordType() const;
    std::uint32_t keyParentID() const { return mKeyParentID; }
    const std::u16string& keyName() const { return mKeyName; }
    virtual std::string description() const = 0;

protected:
    ZKHFSCatalogRecord() = default;
    // Reads the key; false when it does not fit the bytes.
    bool parseKey(std::span<const std::uint8_t> record);

    std::uint16_t mKeyLength = 0;
    std::uint32_t mKeyParentID = 0;
    std::u16string mKeyName;
    std::int16_t mRecType = 0;
    Data mRecordData; // the record after the key, disk order, exactly its kind's length
};

class ZKHFSPlusDataRecord : public ZKHFSCatalogRecord {
public:
    // 3 for a folder, 4 for a file.
    virtual int getThreadRecType() const = 0;
    // The record bytes in disk order (a copy).
    std::optional<Data> getPrivateWriteReadyRecordData() const;
    // "RecordKey": the key in disk order; "RecordData": the key and the record.
    std::optional<Value> getWriteReadyRecordDict() const;
    // The same for the thread record of this item.
    std::optional<Value> getWriteReadyThreadRecordDict() const;
    int basicRecordFileIDSort(const ZKHFSCatalogRecord* other) const;
    int compareByKey(const ZKHFSCatalogRecord* other) const;
};

class ZKHFSPlusFolderRecord : public ZKHFSPlusDataRecord {
public:
    std::uint32_t getFileID() const override;
    int getThreadRecType() const override { return 3; }
    std::string description() const override;

private:
    friend class ZKHFSCatalogRecord;
};

class ZKHFSPlusFileRecord : public ZKHFSPlusDataRecord {
public:
    std::uint32_t getFileID() const override;
    int getThreadRecType() const override { return 4; }
    std::string description() const override;
    // Fork 0 data, 0xFF resource: the logical size, total blocks and eight extents.
    std::uint64_t logicalSize(std::uint8_t forkType) const;
    std::uint32_t totalBlocks(std::uint8_t forkType) const;
    void extents(std::uint8_t forkType, ZKExtentDescriptor out[8]) const;
    // True when the data or resource fork holds the volume block: the eight
    // extents of the record, then the fork's overflow extents in the tree.
    bool containsVolumeBlock(std::uint64_t block, const ZKHFSExtentsTree* overflow = nullptr) const;

private:
    friend class ZKHFSCatalogRecord;
};

class ZKHFSPlusThreadRecord : public ZKHFSCatalogRecord {
public:
    std::optional<std::string> getNodeName() const override;
    std::uint32_t getFileID() const override { return mKeyParentID; }
    std::uint32_t getParentID() const override { return mThreadParentID; }
    std::string description() const override;

protected:
    std::uint32_t mThreadParentID = 0;
    std::u16string mThreadName;
    friend class ZKHFSCatalogRecord;
};

class ZKHFSPlusFolderRecordThreadRecord : public ZKHFSPlusThreadRecord {};
class ZKHFSPlusFileRecordThreadRecord : public ZKHFSPlusThreadRecord {};

// ---- Nodes ------------------------------------------------------------------------

class ZKBTreeHFSCatalogIndexRecord {
public:
    // nullptr when the key or the child pointer does not fit the record.
    static std::optional<ZKBTreeHFSCatalogIndexRecord> parseRecordAtOffset(std::span<const std::uint8_t> record);
    std::uint32_t parentID() const { return mParentID; }
    std::uint32_t ptrRecord() const { return mPtrRecord; }
    const std::u16string& nodeName() const { return mNodeName; }
    std::string description() const;

private:
    std::uint16_t mKeyLength = 0;
    std::uint32_t mParentID = 0;
    std::u16string mNodeName;
    std::uint32_t mPtrRecord = 0;
};

class ZKBTreeHFSCatalogIndexNode : public ZKBTreeIndexNode {
public:
    using ZKBTreeIndexNode::ZKBTreeIndexNode;
    bool parseNode() override;
    const std::vector<ZKBTreeHFSCatalogIndexRecord>& records() const { return mRecords; }
    std::set<std::uint32_t> getChildNodeSet() const;
    std::string description() const;

private:
    std::vector<ZKBTreeHFSCatalogIndexRecord> mRecords;
};

class ZKHFSCatalogLeafNode : public ZKBTreeLeafNode {
public:
    using ZKBTreeLeafNode::ZKBTreeLeafNode;
    bool parseNode() override;
    const std::vector<std::shared_ptr<ZKHFSCatalogRecord>>& records() const { return mRecords; }
    std::vector<std::shared_ptr<ZKHFSPlusFileRecord>> fileRecords() const;
    template <class T>
    std::vector<std::shared_ptr<T>> recordsOfType() const
    {
        std::vector<std::shared_ptr<T>> out;
        for (const auto& r : mRecords)
            if (auto t = std::dynamic_pointer_cast<T>(r))
                out.push_back(std::move(t));
        return out;
    }
    std::vector<std::shared_ptr<ZKHFSCatalogRecord>> recordsOfCompoundType(std::uint32_t kindMask) const;
    std::shared_ptr<ZKHFSPlusThreadRecord> threadRecordForID(std::uint32_t cnid) const;
    std::string description() const;

private:
    std::vector<std::shared_ptr<ZKHFSCatalogRecord>> mRecords;
};

class ZKHFSCatalogTree : public ZKBTree {
public:
    static std::shared_ptr<ZKHFSCatalogTree> createWithData(std::shared_ptr<const Data> bytes,
                                                           std::uint32_t allocBlockSize);
    std::shared_ptr<ZKHFSCatalogLeafNode> leafNodeForCNID(std::uint32_t cnid) const;
    // The first record of that leaf whose getFileID equals the ID.
    std::shared_ptr<ZKHFSCatalogRecord> recordForCNID(std::uint32_t cnid) const;
    // "Volume/Folder/File"; the root folder (2) gives the volume name.
    std::optional<std::string> fullPathForCNID(std::uint32_t cnid) const;

protected:
    std::shared_ptr<ZKBTreeLeafNode> makeLeafNode(Data bytes) const override;
    std::shared_ptr<ZKBTreeIndexNode> makeIndexNode(Data bytes) const override;
    friend class ZKBTree;
};

} // namespace zk
