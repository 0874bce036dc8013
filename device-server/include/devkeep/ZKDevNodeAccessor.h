// ZKDevNodeAccessor: the device server's object for one device, vended on its
// own thread under the factory's name, "_" and the canonical device path.
// Raw reads and writes in whole device blocks, mounts through the diskutil
// stand-in, root tasks of the tool map, file operations in the client's
// exchange folder, and the emergency-volume identifier.
#pragma once

#include "devkeep/ZKServerTask.h"
#include "zk/DOObjectReceiver.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devkeep {

class ZKDevNodeFactory;

class ZKDevNodeAccessor : public zk::DOObjectReceiver {
public:
    ZKDevNodeAccessor();
    ~ZKDevNodeAccessor() override;

    // Starts the accessor's thread, which vends the accessor under the name,
    // records it in the factory and serves it. Returns at once.
    static void createThreadAccessorForDevNode(const std::string& devPath, const std::string& name,
                                               std::shared_ptr<ZKDevNodeFactory> factory);

    bool configureWithDevNode(const std::string& devPath);
    const std::string& devNode() const { return mDevNode; }

    // Busy flag; written under the factory's lock.
    bool getNodeState() const { return mNodeIsActive; }
    void setNodeState(bool busy);

    // Called by the factory at shutdown from the main thread: stops the
    // accessor's tasks and asks its thread to close the device and end.
    void shutDown();

    // The calls of ZKDevNodeAccessProtocol, run on the accessor's thread.
    bool mountVolume();
    bool mountDevice();
    bool unmount();
    bool unmountDevice();
    bool openWithFlags(std::int32_t flags);
    bool closeDevNode();
    std::uint32_t getBlockSize() const { return mBlockSize; }
    std::uint64_t getBlockCount() const { return mBlockCount; }
    std::optional<zk::Data> doReadIOCTL(std::uint32_t request, std::uint32_t size);
    bool doWriteIOCTL(std::uint32_t request, const zk::Data* data);
    bool readWithoutDataReturn(std::int64_t offset, std::uint32_t count);
    std::optional<zk::Data> readFromOffset(std::int64_t offset, std::uint32_t count);
    // Maps the client's shared read buffer: only a memfd whose size is
    // sealed (shrink, grow and seal seals) at exactly `size` bytes, within
    // the protocol's bounds, is accepted. Replaces an earlier one. Answers
    // the buffer's id (never 0), or 0 when refused.
    std::uint64_t attachSharedReadBuffer(int memfd, std::uint64_t size);
    // readFromOffset into the shared buffer (the bytes start at its first
    // byte): the byte count, or 0 when refused or failed (no buffer, another
    // buffer id, the block-widened range does not fit it, the same checks as
    // readFromOffset).
    std::uint32_t readIntoSharedBuffer(std::int64_t offset, std::uint32_t count, std::uint64_t bufferId);
    // Opens the device again read-only (checked to be the same block device
    // as the open one) and sends that descriptor over `socketFd`, a Unix
    // socket the client passed with the call; the server keeps no copy.
    // Refused while the device is not open, or when the socket is not one
    // that takes the descriptor at once.
    bool sendReadDescriptor(int socketFd);
    std::uint32_t writeToOffset(std::int64_t offset, const zk::Data* data);
    std::shared_ptr<ZKServerTask> pipeToolCommand(const std::string& tool, const zk::Value& args);
    std::int16_t setVolumeHasCustomIcon(const std::string& path);
    bool deleteFileAtPath(const std::string& path);
    bool writeData(const zk::Data& data, const std::string& path, bool atomically);
    bool setVBerthUUIDForVolume(const zk::Value& bsdName);
    bool configureTask(const zk::Value& tool, const zk::Value& args, const zk::Value& output);
    bool configureTaskWithInput(const zk::Value& tool, const zk::Value& args, const zk::Value& input,
                                const zk::Value& output);
    std::int32_t executeTaskSync();
    bool executeTaskAsync();
    bool taskIsRunning();
    bool isReadDataAvailable();
    std::optional<zk::Data> readAvailableData();
    std::int32_t taskCompleteStatus();
    bool terminateTask();
    std::int32_t killPIDSync(std::int32_t pid);
    void terminateAccess();

    // Every call is refused unless the accessor is busy and the caller is
    // the link that holds it (the first link that called after hand-out).
    zk::dobjects::Reply dispatch(const std::string& method, const zk::Array& args,
                                 const zk::dobjects::CallContext& context) override;

private:
    friend class ZKDevNodeFactory;
    void exportProtocol();
    void connectionDied(const zk::dobjects::PeerInfo& peer);
    bool ownsTask(pid_t pid);
    void releaseConfiguredTask();
    void stopAllTasks(int sig);
    bool writesAllowed() const;
    void releaseSharedBuffer();
    // Checks a read request and widens it to whole device blocks.
    bool widenRead(std::int64_t offset, std::uint32_t count, std::uint64_t& start, std::uint64_t& skip,
                   std::uint64_t& length) const;

    std::atomic<bool> mNodeIsActive{true};
    std::uint64_t mHolderLink = 0;  // guarded by the factory's lock
    std::string mDevNode;           // canonical node path (the raw path on Linux)
    int mFileRef = -1;
    bool mOpenForWriting = false;
    bool mBackingTuned = false;  // direct backing I/O asked for (loop devices the server attached)
    std::uint32_t mBlockSize = 0;
    std::uint64_t mBlockCount = 0;
    std::uint8_t* mShared = nullptr;  // the client's shared read buffer, mapped
    std::size_t mSharedSize = 0;
    std::uint64_t mSharedId = 0;      // id of the mapped buffer
    std::uint64_t mLastSharedId = 0;

    // Configured task and its output.
    std::shared_ptr<ZKServerTask> mCurrentTask;  // set once launched
    bool mTaskConfigured = false;
    std::string mTaskTool;
    std::vector<std::string> mTaskArgs;
    int mReadFd = -1;       // reading end of the output pipe
    int mTaskInFd = -1;     // input file or -1
    int mTaskOutFd = -1;    // writing end of the pipe, or the output file
    bool dataAvailableObserverActive = false;
    bool dataAvailable = false;
    std::uint64_t mReadWatch = 0;

    // Tasks started through pipeToolCommand (killPIDSync and cleanup).
    std::mutex mTasksLock;
    std::vector<std::shared_ptr<ZKServerTask>> mTasks;

    std::weak_ptr<ZKDevNodeFactory> mFactory;
    std::shared_ptr<zk::dobjects::RunLoop> mLoop;
    std::atomic<bool> mClosed{false};  // set by the thread after shutDown
};

} // namespace devkeep
