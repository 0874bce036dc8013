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

private:
    std::string mDevName;
};

} // namespace zk
