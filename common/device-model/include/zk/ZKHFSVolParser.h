// A read-only parser of one HFS Plus (or HFSX) volume through a device
// proxy the caller has opened: it loads the volume header (looking inside an
// HFS wrapper), the extents overflow tree, the allocation bitmap and the
// catalog once, then answers whether a device block is in use and which
// file's fork holds it (its full path, "Volume/Folder/File").
//
// Files are read through their eight inline extents and their overflow
// extents; a file with an extent outside the volume, a failed read, or
// extents that do not add up to its block count is not read at all.
#pragma once

#include "zk/ZKHFSCatalogTree.h"
#include "zk/ZKHFSExtentsTree.h"
#include "zk/ZKRawDevice.h"
#include "zk/engine/hfs_format.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zk {

class ZKHFSVolParser {
public:
    // A parser of the volume in the partition that starts at device block
    // partitionStart, or nullptr when the volume cannot be parsed.
    static std::unique_ptr<ZKHFSVolParser> createVolParserWithDevice(std::shared_ptr<ZKRawDevice> device,
                                                                     std::uint64_t partitionStart);

    // The root folder's name, or "Unknown Volume Name".
    std::string volumeName() const;
    // True when the allocation bitmap marks the volume block under the device block.
    bool isBlockInUse(std::uint64_t deviceBlock) const;
    // The path of the file whose data or resource fork holds the device block.
    std::optional<std::string> fileNameAtBlock(std::uint64_t deviceBlock);
    // The volume block under a device block; nullopt before or beyond the volume.
    std::optional<std::uint32_t> convertDeviceBlockToVolBlock(std::uint64_t deviceBlock) const;

    std::int64_t volOffset() const { return mVolOffset; }
    const engine::HFSPlusVolumeHeader& volumeHeader() const { return mVolHeader; }
    const std::shared_ptr<ZKHFSCatalogTree>& catalogTree() const { return mCatalogTree; }
    const std::shared_ptr<ZKHFSExtentsTree>& extentsTree() const { return mExtentsTree; }
    const Data& allocationData() const { return *mAllocFileExtentData; }

private:
    explicit ZKHFSVolParser(std::shared_ptr<ZKRawDevice> device) : mDevNode(std::move(device)) {}
    bool setVolOffset(std::uint64_t partitionStart);
    bool parseVolume();
    bool handleHFSWrapper();
    bool parseHFSPlusVolume();
    bool parseExtentsData();
    bool parseAllocData();
    bool parseCatalogData();
    // The fork's bytes from its eight extents and, with withOverflow, its
    // overflow extents; truncated to the logical size.
    std::optional<Data> readFullFile(std::uint32_t fileID, const engine::HFSPlusForkData& fork, bool withOverflow);
    bool appendExtent(Data& out, std::uint32_t start, std::uint32_t count);
    std::optional<Data> readFromOffset(std::uint64_t volumeOffset, std::uint32_t count);

    std::shared_ptr<ZKRawDevice> mDevNode;
    std::int64_t mVolOffset = 0;
    std::uint32_t mDevBlockSize = 0;
    engine::HFSPlusVolumeHeader mVolHeader{};
    Data mVolHeaderData;
    std::shared_ptr<const Data> mAllocFileExtentData;
    std::shared_ptr<const Data> mCatalogFileExtentData;
    std::shared_ptr<ZKHFSCatalogTree> mCatalogTree;
    std::shared_ptr<const Data> mExtentsFileExtentData;
    std::shared_ptr<ZKHFSExtentsTree> mExtentsTree;
};

} // namespace zk
