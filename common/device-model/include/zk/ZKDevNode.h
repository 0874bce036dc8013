// ZKDevNode: a worker thread's handle on one device accessor of the device
// server. Every call forwards one message of ZKDevNodeAccessProtocol, except
// reads, which go through a read-only descriptor of the device once the
// accessor has handed one out; a call that fails in transport or that the
// server refuses answers the failure value of its kind (NO, 0, -1, nullptr),
// never throws.
#pragma once

#include "zk/DOObjectConnector.h"
#include "zk/Value.h"
#include "zk/dobjects/RemoteTaskHandle.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zk {

class ZKDevNode : public DOObjectConnector {
public:
    // Connects to the accessor name (version 5, 17 attempts 0.25 s apart);
    // nullptr when no accessor answers.
    static std::shared_ptr<ZKDevNode> createAndAttachDevNodeWithName(const std::string& accessorName);

    // The device's kernel name: the last path component of the accessor name.
    const std::string& bsdName() const { return mDevName; }

    bool mountVolume();
    bool mountDevice();
    bool unmount();
    bool unmountDevice();
    bool openWithFlags(std::int32_t flags);
    bool closeDevNode();
    std::uint32_t getBlockSize();
    std::uint64_t getBlockCount();
    std::shared_ptr<Data> doReadIOCTL(std::uint32_t request, std::uint32_t size);
    bool doWriteIOCTL(std::uint32_t request, const Data& data);
    bool readWithoutDataReturn(std::int64_t offset, std::uint32_t count);
    // Reads, in order of preference: with pread on a read-only descriptor of
    // the device that the accessor hands out once per open (a plain read of
    // the same page cache that the accessor writes through); through a
    // shared memory buffer handed to the accessor (no bulk bytes on the
    // socket); or with the bytes carried in the answer. Each later way
    // serves when the earlier one is turned off or refused (an older
    // server) or the read does not fit it. The same reads succeed and fail
    // on every way: a read past the end, at a negative offset or of more
    // than one transfer fails, and every read fails once the link is gone.
    std::shared_ptr<Data> readFromOffset(std::int64_t offset, std::uint32_t count);
    // Bytes written; 0xFFFFFFFF when the server refused, 0 when the call failed.
    std::uint32_t writeToOffset(std::int64_t offset, const Data& data);
    std::shared_ptr<dobjects::RemoteTaskHandle> pipeToolCommand(const std::string& command,
                                                                const std::vector<std::string>& args);
    std::int16_t setVolumeHasCustomIcon(const std::string& path);
    bool deleteFileAtPath(const std::string& path);
    bool writeData(const Data& data, const std::string& toFileAtPath, bool atomically);
    bool setVBerthUUIDForVolume(const std::string& bsdName);
    // An empty output (or input) path means none.
    bool configureTask(const std::string& tool, const std::vector<std::string>& withArgs,
                       const std::string& withOutput);
    bool configureTaskWithInput(const std::string& tool, const std::vector<std::string>& withArgs,
                                const std::string& withInput, const std::string& withOutput);
    std::int32_t executeTaskSync();
    bool executeTaskAsync();
    bool taskIsRunning();
    bool isReadDataAvailable();
    std::shared_ptr<Data> readAvailableData();
    std::int32_t taskCompleteStatus();
    bool terminateTask();
    std::int32_t killPIDSync(std::int32_t pid);
    void terminateAccess();

    ~ZKDevNode() override;
    // Turns the read descriptor off (reads go through the server) or back
    // on; on by default.
    void setReadDescriptorEnabled(bool enabled);
    // True while reads go through a descriptor the accessor handed out.
    bool usesReadDescriptor() const;
    // Turns the shared read buffer off (reads that do not use the read
    // descriptor carry their bytes in the answer) or back on; on by default.
    void setSharedReadBufferEnabled(bool enabled);
    // True once the accessor accepted the shared read buffer.
    bool usesSharedReadBuffer() const;

    // Size of the shared read buffer; reads up to it less one 64 KiB block
    // margin use it.
    static constexpr std::size_t kSharedReadBufferBytes = 8u << 20;

private:
    bool attachSharedReadBuffer();
    void releaseSharedReadBuffer();
    bool attachReadDescriptor();
    void closeReadDescriptor();
    // The read through the descriptor; called with mReadLock held.
    std::shared_ptr<Data> readThroughDescriptor(std::int64_t offset, std::uint32_t count);

    std::string mDevName;
    // Guards the read ways below; held across a read so that the descriptor
    // is never closed under a pread.
    mutable std::mutex mReadLock;
    int mReadFd = -1;             // read-only descriptor of the device, or -1
    bool mReadFdTried = false;    // asked for since the last open (refused when mReadFd is -1)
    bool mReadFdEnabled = true;
    // The last answer read through the descriptor, filled again once its
    // caller lets go of it (answers up to kSpareReadBytes are kept).
    std::shared_ptr<Data> mSpare;
    static constexpr std::size_t kSpareReadBytes = 8u << 20;
    std::uint8_t* mShared = nullptr;
    std::uint64_t mSharedId = 0;  // the accessor's id of the buffer
    bool mSharedTried = false;   // attach tried (and failed, when mShared is null)
    bool mSharedEnabled = true;
};

} // namespace zk
