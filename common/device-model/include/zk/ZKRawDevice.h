// The byte-level face of a device proxy that the partition readers, the raw
// volume functions and the HFS Plus parser work through. ZKDevNode (the
// device server's accessor) is reached through ZKDevNodeRawDevice; disk
// image files (and windows of them) through ZKImageRawDevice, so readers of
// on-disk structures run without the server and tests can inject faults.
//
// The calls have the device proxy's failure values: NO, 0, nullptr, and
// 0xFFFFFFFF from writeToOffset when the write was refused.
#pragma once

#include "zk/Value.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zk {

class ZKDevNode;

class ZKRawDevice {
public:
    virtual ~ZKRawDevice() = default;

    // The device's kernel name ("sdb", "loop3p2"); for an image its file name.
    virtual std::string bsdName() const = 0;
    // True when the device is a whole disk (not a partition of one).
    virtual bool isWholeDisk() const = 0;
    virtual bool openWithFlags(std::int32_t flags) = 0;
    virtual bool closeDevNode() = 0;
    virtual std::uint32_t getBlockSize() = 0;
    virtual std::uint64_t getBlockCount() = 0;
    // The bytes read: possibly fewer than asked at the end of the device;
    // nullptr when nothing could be read.
    virtual std::shared_ptr<Data> readFromOffset(std::int64_t offset, std::uint32_t count) = 0;
    // Bytes written; 0xFFFFFFFF when refused, 0 when the call failed.
    virtual std::uint32_t writeToOffset(std::int64_t offset, const Data& data) = 0;
};

// A ZKDevNode seen as a raw device.
class ZKDevNodeRawDevice : public ZKRawDevice {
public:
    explicit ZKDevNodeRawDevice(std::shared_ptr<ZKDevNode> node);

    std::string bsdName() const override;
    bool isWholeDisk() const override;
    bool openWithFlags(std::int32_t flags) override;
    bool closeDevNode() override;
    std::uint32_t getBlockSize() override;
    std::uint64_t getBlockCount() override;
    std::shared_ptr<Data> readFromOffset(std::int64_t offset, std::uint32_t count) override;
    std::uint32_t writeToOffset(std::int64_t offset, const Data& data) override;

    const std::shared_ptr<ZKDevNode>& devNode() const { return mNode; }

private:
    std::shared_ptr<ZKDevNode> mNode;
};

} // namespace zk
