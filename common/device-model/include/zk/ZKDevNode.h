// ZKDevNode: a worker thread's handle on one device accessor of the device
// server. Every call forwards one message of ZKDevNodeAccessProtocol; a call
// that fails in transport or that the server refuses answers the failure
// value of its kind (NO, 0, -1, nullptr), never throws.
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
    // Reads through a shared memory buffer handed to the accessor on the
    // first read (one copy less and no bulk bytes on the socket); falls back
    // to carrying the bytes in the answer when the server has no such buffer
    // (an older server) or the read does not fit it.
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
    // Turns the shared read buffer off (reads carry their bytes in the
    // answer) or back on; on by default.
    void setSharedReadBufferEnabled(bool enabled);
    // True once the accessor accepted the shared read buffer.
    bool usesSharedReadBuffer() const { return mShared != nullptr; }

    // Size of the shared read buffer; reads up to it less one 64 KiB block
    // margin use it.
    static constexpr std::size_t kSharedReadBufferBytes = 8u << 20;

private:
    bool attachSharedReadBuffer();
    void releaseSharedReadBuffer();

    std::string mDevName;
    std::mutex mSharedLock;
    std::uint8_t* mShared = nullptr;
    std::uint64_t mSharedId = 0;  // the accessor's id of the buffer
    bool mSharedTried = false;   // attach tried (and failed, when mShared is null)
    bool mSharedEnabled = true;
};

} // namespace zk
