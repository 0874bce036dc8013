// A disk image file (or a block device node opened directly) as a raw
// device: positioned reads and writes on a file descriptor, optionally
// inside a window of the file (a partition of a disk image). It counts as a
// whole disk unless told otherwise. Transfers are refused until it is opened
// (flags 0 read-only, anything else read-write).
#pragma once

#include "zk/ZKRawDevice.h"

namespace zk {

class ZKImageRawDevice : public ZKRawDevice {
public:
    struct Options {
        std::uint32_t blockSize = 512;
        std::uint64_t offset = 0; // window start in bytes
        std::uint64_t length = 0; // window length in bytes; 0 up to the end of the file
        bool wholeDisk = true;
    };

    ZKImageRawDevice(std::string path, Options options);
    explicit ZKImageRawDevice(std::string path) : ZKImageRawDevice(std::move(path), Options{}) {}
    ~ZKImageRawDevice() override;
    ZKImageRawDevice(const ZKImageRawDevice&) = delete;
    ZKImageRawDevice& operator=(const ZKImageRawDevice&) = delete;

    std::string bsdName() const override;
    bool isWholeDisk() const override { return mOptions.wholeDisk; }
    bool openWithFlags(std::int32_t flags) override;
    bool closeDevNode() override;
    std::uint32_t getBlockSize() override { return mOptions.blockSize; }
    std::uint64_t getBlockCount() override;
    std::shared_ptr<Data> readFromOffset(std::int64_t offset, std::uint32_t count) override;
    std::uint32_t writeToOffset(std::int64_t offset, const Data& data) override;

    bool isOpen() const { return mFd >= 0; }

private:
    std::uint64_t windowLength() const;

    std::string mPath;
    Options mOptions;
    int mFd = -1;
    bool mWritable = false;
};

} // namespace zk
