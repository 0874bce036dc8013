// The device accessor of the device server.
#include "devkeep/ZKDevNodeAccessor.h"

#include "devkeep/ZKDevNodeFactory.h"
#include "devkeep/exchange_files.h"
#include "zk/DeviceNames.h"
#include "zk/SafeFile.h"
#include "zk/ToolMap.h"
#include "zk/ZKDevNodeAccessProtocol.h"
#include "zk/dobjects/Connection.h"
#include "zk/dobjects/RunLoop.h"
#include "zk/volume_uuid.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace devkeep {

using zk::Array;
using zk::Data;
using zk::Value;
using zk::dobjects::CallContext;
using zk::dobjects::Reply;
namespace m = zk::accessor_method;

namespace {

// An index past the end answers the shared null value instead of reading out of range, so a call
// with too few arguments gets null values that the methods below refuse.
const Value& arg(const Array& a, std::size_t i) { return i < a.size() ? a[i] : Value::null(); }

// The arguments of a tool: every element a string.
std::optional<std::vector<std::string>> stringArray(const Value& v) {
    // A non-array, or any element that is not a string, refuses the whole list: ["-l", 3] gives
    // nullopt rather than a shortened vector. An empty array gives an empty vector, which is
    // accepted.
    if (!v.isArray()) return std::nullopt;
    std::vector<std::string> out;
    for (const Value& e : v.asArray()) {
        if (!e.isString()) return std::nullopt;
        out.push_back(e.toString());
    }
    return out;
}

// Succeeds only when all len bytes arrive. Short reads continue at off + done (a 4096-byte read
// that returns 1024 goes on at off + 1024 for 3072 more), EINTR retries, and an error or end of
// device (n == 0) answers false, so a partial buffer never counts as success.
bool preadAll(int fd, std::uint8_t* buf, std::size_t len, std::int64_t off) {
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, buf + done, len - done, static_cast<off_t>(off + static_cast<std::int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Read ioctls the accessor answers, each with its exact size.
struct ReadIoctl {
    // One entry per request that doReadIOCTL passes; the size must equal the caller's size
    // exactly.
    std::uint32_t request;
    std::uint32_t size;
};
// The two DKIOC requests are answered from the values cached by openWithFlags. The BLK requests go
// to the kernel on the open descriptor.
constexpr ReadIoctl kReadIoctls[] = {
    {zk::kDKIOCGetBlockSize, 4},
    {zk::kDKIOCGetBlockCount, 8},
    {static_cast<std::uint32_t>(BLKSSZGET), 4},
    {static_cast<std::uint32_t>(BLKPBSZGET), 4},
    {static_cast<std::uint32_t>(BLKIOMIN), 4},
    {static_cast<std::uint32_t>(BLKIOOPT), 4},
    {static_cast<std::uint32_t>(BLKROGET), 4},
    {static_cast<std::uint32_t>(BLKGETSIZE64), 8},
};

} // namespace

// Methods are registered at construction, so the accessor answers calls as soon as it is vended.
ZKDevNodeAccessor::ZKDevNodeAccessor() { exportProtocol(); }

// The configured task is only dropped here, not signalled; its descriptors and the mapped buffer
// are released.
ZKDevNodeAccessor::~ZKDevNodeAccessor() {
    if (mFileRef >= 0) close(mFileRef);
    releaseSharedBuffer();
    releaseConfiguredTask();
}

// Each accessor gets its own detached thread. The thread vends the accessor under the name, wires
// it to the factory and to this thread's run loop, and reports it to the factory. It then serves
// calls until the loop stops, and finally closes the device and frees the name.
void ZKDevNodeAccessor::createThreadAccessorForDevNode(const std::string& devPath, const std::string& name,
                                                       std::shared_ptr<ZKDevNodeFactory> factory) {
    std::thread([devPath, name, factory] {
        auto accessor = zk::DOObjectReceiver::createAndVendDOObjectWithName<ZKDevNodeAccessor>(
            name, zk::kZKDevNodeProtocolVersion);
        if (!accessor) {
            std::fprintf(stderr, "Devkeep: the accessor name %s could not be registered\n", name.c_str());
            return;  // the factory's placeholder stays: the device stays refused
        }
        accessor->mFactory = factory;
        accessor->mLoop = zk::dobjects::RunLoop::current();
        accessor->configureWithDevNode(devPath);
        // A weak pointer keeps the connection's death handler from holding the accessor alive;
        // after the accessor is gone, death notices are dropped.
        std::weak_ptr<ZKDevNodeAccessor> weak = accessor;
        accessor->connection()->addDeathHandler([weak](const zk::dobjects::PeerInfo& peer) {
            if (auto a = weak.lock()) a->connectionDied(peer);
        });
        // The device number from stat keys the factory's map. mLoop and the death handler are set
        // before setDevObject, so a shutDown that reaches the accessor through the factory finds a
        // loop to stop.
        struct stat st {};
        stat(devPath.c_str(), &st);
        factory->setDevObject(accessor, st.st_rdev);
        // Blocks this thread, serving calls, until shutDown posts stop().
        accessor->mLoop->run();
        // Ended by the factory's shutdown: the device closed, every link dropped.
        accessor->closeDevNode();
        if (accessor->connection()) accessor->connection()->unregisterName();
        accessor->mClosed = true;
    }).detach();
}

// Only records the path. Nothing is opened until openWithFlags, so this always answers true.
bool ZKDevNodeAccessor::configureWithDevNode(const std::string& devPath) {
    mFileRef = -1;
    mDevNode = devPath;
    return true;
}

void ZKDevNodeAccessor::setNodeState(bool busy) { mNodeIsActive = busy; }

// Reads the server-wide setting at every call, so each write path sees the current flag rather
// than a copy.
bool ZKDevNodeAccessor::writesAllowed() const { return !serverSettings().readOnly; }

// Every call first passes the factory's holder check for this call's link. mHolderLink is passed
// by reference so the factory's bookkeeping, done under its lock, can set it. Once the factory is
// gone, every call is refused.
Reply ZKDevNodeAccessor::dispatch(const std::string& method, const Array& args, const CallContext& context) {
    auto factory = mFactory.lock();
    if (!factory || !factory->admitCall(*this, mHolderLink, context.peer.linkId))
        return Reply::failure("the accessor is not held by this client");
    return DOObjectReceiver::dispatch(method, args, context);
}

// Only the death of the holding link acts. Deaths of other links, or any death while nobody holds
// the accessor (mHolderLink 0), are ignored.
void ZKDevNodeAccessor::connectionDied(const zk::dobjects::PeerInfo& peer) {
    auto factory = mFactory.lock();
    if (!factory || mHolderLink == 0 || peer.linkId != mHolderLink) return;
    // The holder went without ending its access: stop its work and free the device.
    stopAllTasks(SIGTERM);
    releaseConfiguredTask();
    closeDevNode();
    releaseSharedBuffer();
    // The factory is told last, so the device becomes free for another holder only after its
    // descriptor is synced and closed.
    factory->releaseAccessor(*this, mHolderLink);
}

// Signals the tasks, then stops the loop from the loop's own thread. The lambda holds its own copy
// of the loop pointer. An accessor that never got a loop is marked closed at once.
void ZKDevNodeAccessor::shutDown() {
    stopAllTasks(SIGTERM);
    auto loop = mLoop;
    if (!loop) {
        mClosed = true;
        return;
    }
    loop->post([loop] { loop->stop(); });
}

// The list is copied under the lock and signalled outside it, so terminate() never runs while
// mTasksLock is held. The configured task is included.
void ZKDevNodeAccessor::stopAllTasks(int sig) {
    std::vector<std::shared_ptr<ZKServerTask>> tasks;
    {
        std::lock_guard g(mTasksLock);
        tasks = mTasks;
        if (mCurrentTask) tasks.push_back(mCurrentTask);
    }
    for (auto& t : tasks) t->terminate(sig);
}

// Only running tasks of this accessor qualify. pid <= 0 is refused because kill() with 0 or a
// negative pid reaches whole process groups.
bool ZKDevNodeAccessor::ownsTask(pid_t pid) {
    if (pid <= 0) return false;
    std::lock_guard g(mTasksLock);
    if (mCurrentTask && mCurrentTask->pid() == pid && mCurrentTask->isRunning()) return true;
    for (auto& t : mTasks)
        if (t->pid() == pid && t->isRunning()) return true;
    return false;
}

// ---- Device ----

bool ZKDevNodeAccessor::openWithFlags(std::int32_t flags) {
    // Only the access-mode bits of the client's flags are used; other bits such as O_CREAT are
    // dropped and O_CLOEXEC is added. An access value of 3 matches none of the three modes and is
    // refused.
    int access = flags & O_ACCMODE;
    if (access != O_RDONLY && access != O_RDWR && access != O_WRONLY) return false;
    if (access != O_RDONLY && !writesAllowed()) {
        std::fprintf(stderr, "Devkeep: %s: writing refused, the server runs read-only\n", mDevNode.c_str());
        return false;
    }
    // Reopening first closes the previous descriptor, syncing it if it was open for writing.
    if (mFileRef >= 0) closeDevNode();
    int fd = open(mDevNode.c_str(), access | O_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("");
        return false;
    }
    struct stat st {};
    // The check runs on what was actually opened, so a path that is not a block device is refused
    // after open.
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
        close(fd);
        return false;
    }
    mFileRef = fd;
    mOpenForWriting = access != O_RDONLY;
    // mBackingTuned limits the attempt to one per accessor, and only for devices this server
    // attached.
    if (!mBackingTuned && isAttachedByServer(mDevNode)) {
        // An image this server attached is served like a disk of its own:
        // its loop device reads and writes the image file directly instead
        // of keeping a second cached copy of it (the device's own page cache
        // stays the one that every reader and writer shares). Where the
        // image's file system cannot do that, the loop device stays as it is.
        mBackingTuned = true;
        ioctl(fd, LOOP_SET_DIRECT_IO, 1UL);
    }
    int bs = 0;
    // Logical sector size, or 512 when the query fails. mBlockCount is total bytes divided by it:
    // a 1 GiB device with 4096-byte sectors gives 262144, and a failed size query gives 0.
    mBlockSize = (ioctl(fd, BLKSSZGET, &bs) == 0 && bs > 0) ? static_cast<std::uint32_t>(bs) : 512;
    std::uint64_t bytes = 0;
    mBlockCount = ioctl(fd, BLKGETSIZE64, &bytes) == 0 ? bytes / mBlockSize : 0;
    return true;
}

// Answers false when nothing is open. It answers true only when both the sync (for write opens)
// and close succeed. The descriptor is forgotten even if close fails.
bool ZKDevNodeAccessor::closeDevNode() {
    if (mFileRef < 0) return false;
    // What was written reaches the device before the client goes on.
    bool synced = !mOpenForWriting || fsync(mFileRef) == 0;
    int rc = close(mFileRef);
    mFileRef = -1;
    mOpenForWriting = false;
    return rc == 0 && synced;
}

// Widens a byte range to whole blocks. With bs 512, offset 1000 and count 100: skip = 488, start =
// 512, and length = (488 + 100 + 511) / 512 × 512 = 1024, which covers bytes 512–1535. The last
// check keeps start + length within off_t's range.
bool ZKDevNodeAccessor::widenRead(std::int64_t offset, std::uint32_t count, std::uint64_t& start,
                                  std::uint64_t& skip, std::uint64_t& length) const {
    if (mBlockSize == 0 || mFileRef < 0 || offset < 0) return false;
    if (count > zk::kZKMaxTransferBytes) {
        std::fprintf(stderr, "Devkeep: read of %u bytes refused (more than one transfer may carry)\n", count);
        return false;
    }
    const std::uint64_t bs = mBlockSize;
    const std::uint64_t o = static_cast<std::uint64_t>(offset);
    skip = o % bs;
    start = o - skip;
    length = (skip + count + bs - 1) / bs * bs;
    return start <= static_cast<std::uint64_t>(INT64_MAX) - length;
}

// Reads the widened range and slices out [skip, skip + count). An aligned request is returned as
// read. A count of 0 at an aligned offset gives length 0 and answers empty data without touching
// the device.
std::optional<Data> ZKDevNodeAccessor::readFromOffset(std::int64_t offset, std::uint32_t count) {
    std::uint64_t start = 0, skip = 0, length = 0;
    if (!widenRead(offset, count, start, skip, length)) return std::nullopt;
    Data buffer(length);
    if (!preadAll(mFileRef, buffer.data(), length, static_cast<std::int64_t>(start))) return std::nullopt;
    if (skip == 0 && length == count) return buffer;
    return Data(buffer.begin() + static_cast<std::ptrdiff_t>(skip),
                buffer.begin() + static_cast<std::ptrdiff_t>(skip + count));
}

// Any earlier buffer is unmapped first, so a refused attach leaves none. Ids start at 1, so 0
// always means refused. The descriptor must name a memfd of exactly this size that is sealed
// against shrinking, growing and new seals, carries no write seals, and is open read-write.
std::uint64_t ZKDevNodeAccessor::attachSharedReadBuffer(int memfd, std::uint64_t size) {
    releaseSharedBuffer();
    if (memfd < 0 || size < zk::kZKSharedBufferMinBytes || size > zk::kZKSharedBufferMaxBytes) return 0;
    // Only an anonymous memory file whose size can never change again: the
    // server then writes nowhere but into memory the client made for it, and
    // a later truncation cannot fault the server in the middle of a read.
    char link[64] = {};
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", memfd);
    // readlink does not terminate the string. The zeroed array, read with one byte less than its
    // size, keeps a terminator for strncmp.
    const ssize_t n = readlink(self, link, sizeof link - 1);
    struct stat st {};
    const int seals = fcntl(memfd, F_GET_SEALS);
    constexpr int kNeeded = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    const int accMode = fcntl(memfd, F_GETFL) & O_ACCMODE;
    if (n <= 0 || std::strncmp(link, "/memfd:", 7) != 0 || fstat(memfd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != size || seals < 0 || (seals & kNeeded) != kNeeded ||
        (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0 || accMode != O_RDWR) {
        std::fprintf(stderr, "Devkeep: %s: shared read buffer refused (not a size-sealed memory file of %llu bytes)\n",
                     mDevNode.c_str(), static_cast<unsigned long long>(size));
        return 0;
    }
    // MAP_SHARED makes what the server reads into the buffer visible in the client's own mapping
    // of the same memory file.
    void* p = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (p == MAP_FAILED) return 0;
    mShared = static_cast<std::uint8_t*>(p);
    mSharedSize = static_cast<std::size_t>(size);
    // mLastSharedId is never reset by releaseSharedBuffer, so an id from an earlier buffer never
    // matches a later one.
    mSharedId = ++mLastSharedId;
    return mSharedId;
}

// Can be called repeatedly; it also invalidates the current id.
void ZKDevNodeAccessor::releaseSharedBuffer() {
    if (mShared) munmap(mShared, mSharedSize);
    mShared = nullptr;
    mSharedSize = 0;
    mSharedId = 0;
}

// Answers the count, or 0 when refused. The widened range is read to the buffer's start and the
// wanted bytes are moved down to offset 0, so the whole widened length must fit. Offset 1000 with
// count 100 needs 1024 bytes of buffer, and the data ends up in bytes 0–99.
std::uint32_t ZKDevNodeAccessor::readIntoSharedBuffer(std::int64_t offset, std::uint32_t count,
                                                      std::uint64_t bufferId) {
    std::uint64_t start = 0, skip = 0, length = 0;
    if (!mShared || bufferId != mSharedId || !widenRead(offset, count, start, skip, length) || length > mSharedSize) return 0;
    if (!preadAll(mFileRef, mShared, length, static_cast<std::int64_t>(start))) return 0;
    if (skip != 0) std::memmove(mShared, mShared + skip, count);
    return count;
}

// The passed descriptor must be a socket. The fresh read-only open must be a block device with the
// same device number as the held descriptor, so a node replaced since openWithFlags is not handed
// out.
bool ZKDevNodeAccessor::sendReadDescriptor(int socketFd) {
    struct stat held {}, sock {}, fresh {};
    if (mFileRef < 0 || socketFd < 0 || fstat(mFileRef, &held) != 0 || fstat(socketFd, &sock) != 0 ||
        !S_ISSOCK(sock.st_mode))
        return false;
    // A new open, never a duplicate: a duplicate would share the accessor's
    // access mode, which may allow writing.
    zk::UniqueFd reader(::open(mDevNode.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!reader || fstat(reader.get(), &fresh) != 0 || !S_ISBLK(fresh.st_mode) || fresh.st_rdev != held.st_rdev) {
        std::fprintf(stderr, "Devkeep: %s: no read descriptor handed out (the node changed)\n", mDevNode.c_str());
        return false;
    }
    // Never waits: a socket that cannot take the descriptor now is refused.
    return zk::sendDescriptorOverSocket(socketFd, reader.get());
}

// Reads and discards; true only when the full count was read.
bool ZKDevNodeAccessor::readWithoutDataReturn(std::int64_t offset, std::uint32_t count) {
    auto d = readFromOffset(offset, count);
    return d && d->size() >= count;
}

// Answers bytes written or kZKWriteRefused. Null data answers 0, but only after the permission
// checks. Offset and size must be whole blocks: with bs 512, 1024 bytes at 2048 pass, while 1000
// bytes are refused. A failure after some progress answers the bytes already written.
std::uint32_t ZKDevNodeAccessor::writeToOffset(std::int64_t offset, const Data* data) {
    if (mFileRef < 0 || !mOpenForWriting || !writesAllowed() || mBlockSize == 0) return zk::kZKWriteRefused;
    if (!data) return 0;
    if (data->size() % mBlockSize != 0 || offset < 0 || static_cast<std::uint64_t>(offset) % mBlockSize != 0 ||
        data->size() > zk::kZKMaxTransferBytes)
        return zk::kZKWriteRefused;
    std::size_t done = 0;
    while (done < data->size()) {
        ssize_t n = pwrite(mFileRef, data->data() + done, data->size() - done,
                           static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done ? static_cast<std::uint32_t>(done) : zk::kZKWriteRefused;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::uint32_t>(done);
}

// An unknown request is logged and refused; a known request with the wrong size is refused without
// a message.
std::optional<Data> ZKDevNodeAccessor::doReadIOCTL(std::uint32_t request, std::uint32_t size) {
    if (mFileRef < 0) return std::nullopt;
    for (const ReadIoctl& r : kReadIoctls) {
        if (r.request != request) continue;
        if (size != r.size) return std::nullopt;
        Data out(size);
        if (request == zk::kDKIOCGetBlockSize) {
            std::memcpy(out.data(), &mBlockSize, 4);
        } else if (request == zk::kDKIOCGetBlockCount) {
            std::memcpy(out.data(), &mBlockCount, 8);
        } else if (ioctl(mFileRef, request, out.data()) != 0) {
            return std::nullopt;
        }
        return out;
    }
    std::fprintf(stderr, "Devkeep: ioctl 0x%08x is not one the accessor answers\n", request);
    return std::nullopt;
}

// Always false, so no write ioctl reaches the device.
bool ZKDevNodeAccessor::doWriteIOCTL(std::uint32_t request, const Data* data) {
    if (!data) return false;
    std::fprintf(stderr, "Devkeep: write ioctl 0x%08x refused: the accessor sends no write ioctls\n", request);
    return false;
}

// ---- Mounts ----

bool ZKDevNodeAccessor::mountVolume() { return ZKFoundationLaunchTool("/usr/sbin/diskutil", {"mount", mDevNode}, true) == 0; }

// The whole-disk variant of mountVolume. Exit status 0 means success; a launch failure answers -1
// and so false.
bool ZKDevNodeAccessor::mountDevice() {
    return ZKFoundationLaunchTool("/usr/sbin/diskutil", {"mountDisk", mDevNode}, true) == 0;
}

// A device whose mount lookup succeeds with an empty mount point counts as unmounted and answers
// true without running the tool. A failed stat or lookup answers false.
bool ZKDevNodeAccessor::unmount() {
    struct stat st {};
    std::string mnt;
    if (stat(mDevNode.c_str(), &st) != 0) return false;
    if (!zk::FindMountOfDevice(st.st_rdev, &mnt)) return false;
    if (mnt.empty()) return true;
    return ZKFoundationLaunchTool("/usr/sbin/diskutil", {"unmount", mDevNode}, true) == 0;
}

// The whole-disk variant of unmount, with the same rule for the exit status.
bool ZKDevNodeAccessor::unmountDevice() {
    return ZKFoundationLaunchTool("/usr/sbin/diskutil", {"unmountDisk", mDevNode}, true) == 0;
}

// ---- Quick tasks ----

std::shared_ptr<ZKServerTask> ZKDevNodeAccessor::pipeToolCommand(const std::string& tool, const Value& args) {
    // Null arguments mean an empty list; a non-array is refused. The tool itself is checked
    // against the tool map by the launch.
    auto list = stringArray(args.isNull() ? Value(Array{}) : args);
    if (!list) return nullptr;
    auto task = ZKFoundationCreateAndLaunchTask(tool, *list);
    if (task) {
        std::lock_guard g(mTasksLock);
        // Ended tasks are pruned at each new launch, so the list keeps them only until then.
        std::erase_if(mTasks, [](const auto& t) { return !t->isRunning(); });
        mTasks.push_back(task);
    }
    return task;
}

// Only pids that ownsTask accepts. SIGKILL goes to that pid alone, not its group, and kill's own
// result (0 or -1) is answered.
std::int32_t ZKDevNodeAccessor::killPIDSync(std::int32_t pid) {
    if (!ownsTask(pid)) {
        std::fprintf(stderr, "Devkeep: pid %d is not a task of this accessor; not killed\n", pid);
        return -1;
    }
    return kill(pid, SIGKILL);
}

// ---- Configured tasks ----

void ZKDevNodeAccessor::releaseConfiguredTask() {
    // The watch is removed before its descriptor is closed, so the loop never watches a closed or
    // reused descriptor. Every descriptor and flag is reset, so a new configuration starts from
    // nothing.
    if (mReadWatch && mLoop) mLoop->removeWatch(mReadWatch);
    mReadWatch = 0;
    if (mReadFd >= 0) close(mReadFd);
    if (mTaskOutFd >= 0) close(mTaskOutFd);
    if (mTaskInFd >= 0) close(mTaskInFd);
    mReadFd = mTaskOutFd = mTaskInFd = -1;
    dataAvailable = dataAvailableObserverActive = false;
    {
        std::lock_guard g(mTasksLock);
        // Not terminated: the server keeps it in sight until it is reaped.
        mCurrentTask.reset();
    }
    mTaskConfigured = false;
    mTaskTool.clear();
    mTaskArgs.clear();
}

// Drops the previous configuration, then checks the tool name, its arguments and the tool map
// before any file is opened. Input and output paths follow the client's exchange-folder rules.
// Without an output path, a pipe carries the task's output back through readAvailableData.
bool ZKDevNodeAccessor::configureTaskWithInput(const Value& tool, const Value& args, const Value& input,
                                               const Value& output) {
    releaseConfiguredTask();
    if (!tool.isString()) return false;
    auto list = stringArray(args);
    if (!list) return false;
    if (!zk::ToolMap::resolve(tool.toString())) {
        std::fprintf(stderr, "Devkeep: %s is not a tool of the tool map; not configured\n", tool.toString().c_str());
        return false;
    }
    uid_t client = serverSettings().clientUid;
    if (input.isString()) {
        zk::UniqueFd in = exchangeOpenExisting(input.toString(), O_RDONLY, client);
        if (!in) {
            std::fprintf(stderr, "Devkeep: task input %s refused: %s\n", input.toString().c_str(),
                         exchangeLastError().c_str());
            return false;
        }
        mTaskInFd = in.release();
    }
    if (output.isString()) {
        zk::UniqueFd out = exchangeOpenExisting(output.toString(), O_WRONLY, client);
        if (!out) {
            std::fprintf(stderr, "Devkeep: task output %s refused: %s\n", output.toString().c_str(),
                         exchangeLastError().c_str());
            releaseConfiguredTask();
            return false;
        }
        mTaskOutFd = out.release();
    } else {
        int fds[2];
        // Both ends are close-on-exec. The launch duplicates the descriptors the child needs into
        // it, per the launch's contract.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            releaseConfiguredTask();
            return false;
        }
        mReadFd = fds[0];
        mTaskOutFd = fds[1];
        // Non-blocking, so readAvailableData's loop ends at an empty pipe instead of waiting.
        fcntl(mReadFd, F_SETFL, fcntl(mReadFd, F_GETFL) | O_NONBLOCK);
    }
    mTaskTool = tool.toString();
    mTaskArgs = *list;
    mTaskConfigured = true;
    return true;
}

// With no input, the task's standard input is the null device.
bool ZKDevNodeAccessor::configureTask(const Value& tool, const Value& args, const Value& output) {
    return configureTaskWithInput(tool, args, Value(), output);
}

// Refused without a configuration, or when a task of this configuration was already started.
// Standard error goes to the null device and the environment is empty. A descriptor of -1 means
// the null device for that stream.
bool ZKDevNodeAccessor::executeTaskAsync() {
    if (!mTaskConfigured || mCurrentTask) return false;
    TaskIO io;
    io.stdinFd = mTaskInFd;
    io.stdoutFd = mTaskOutFd;
    io.stderrFd = -1;
    io.emptyEnvironment = true;
    auto task = ZKServerTask::launch(mTaskTool, mTaskArgs, io);
    // The child has its own copies; the server keeps only the reading end.
    if (mTaskOutFd >= 0) close(mTaskOutFd);
    if (mTaskInFd >= 0) close(mTaskInFd);
    mTaskOutFd = mTaskInFd = -1;
    if (!task) return false;
    std::lock_guard g(mTasksLock);
    mCurrentTask = task;
    return true;
}

// Answers -1 when nothing was launched. Otherwise it blocks the accessor's thread, and so its
// loop, until the task ends, then answers the status (128 + signal for a signal).
std::int32_t ZKDevNodeAccessor::executeTaskSync() {
    if (!executeTaskAsync()) return -1;
    return mCurrentTask->waitUntilExit();
}

// A configuration whose task ended, or never started, answers false and is released. The pipe's
// unread output is then lost, and taskCompleteStatus answers -1 afterwards.
bool ZKDevNodeAccessor::taskIsRunning() {
    if (!mTaskConfigured) return false;
    if (mCurrentTask && mCurrentTask->isRunning()) return true;
    releaseConfiguredTask();
    return false;
}

// Works as a poll. The first call arms a one-shot watch and answers false; while the watch is
// armed, calls answer false; once it fires, calls answer true. Output that goes to a file has no
// pipe and always answers false.
bool ZKDevNodeAccessor::isReadDataAvailable() {
    if (!mTaskConfigured) return false;
    if (dataAvailable) return true;
    if (dataAvailableObserverActive || mReadFd < 0 || !mLoop) return false;
    dataAvailable = false;
    dataAvailableObserverActive = true;
    mReadWatch = mLoop->addWatch(mReadFd, EPOLLIN, [this](std::uint32_t) {
        dataAvailable = true;
        // One notice per wait, as a background read does.
        if (mReadWatch) mLoop->removeWatch(mReadWatch);
        mReadWatch = 0;
    });
    return false;
}

// Needs a fired notice. The loop runs only while the collected size is below the transfer limit
// minus one chunk, so a 64 KiB read can never push the result past the limit. It stops at an empty
// pipe or at end of file.
std::optional<Data> ZKDevNodeAccessor::readAvailableData() {
    if (!mTaskConfigured || mReadFd < 0 || !dataAvailable) return std::nullopt;
    Data out;
    std::uint8_t buf[65536];
    while (out.size() < zk::kZKMaxTransferBytes - sizeof buf) {
        ssize_t n = read(mReadFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    dataAvailable = false;
    // An active observer with no watch means the one-shot fired. Clearing the flag lets
    // isReadDataAvailable arm a new watch for the next output.
    if (dataAvailableObserverActive && !mReadWatch) {
        dataAvailableObserverActive = false;
        isReadDataAvailable();
    }
    return out;
}

// -1 both without a task and while it still runs.
std::int32_t ZKDevNodeAccessor::taskCompleteStatus() {
    if (!mCurrentTask) return -1;
    auto s = mCurrentTask->terminationStatus();
    return s ? *s : -1;
}

// SIGTERM goes to the task's process group. Answers true even with no task, or one that has
// already ended.
bool ZKDevNodeAccessor::terminateTask() {
    if (mCurrentTask) mCurrentTask->terminate();
    return true;
}

// Ends the client's access in order: the configured task is signalled, the device is synced and
// closed, the buffer is unmapped, then the holder is released. Tasks from pipeToolCommand are not
// signalled here.
void ZKDevNodeAccessor::terminateAccess() {
    terminateTask();
    closeDevNode();
    releaseSharedBuffer();
    if (auto factory = mFactory.lock()) factory->releaseAccessor(*this, mHolderLink);
}

// ---- Files and volumes ----

std::int16_t ZKDevNodeAccessor::setVolumeHasCustomIcon(const std::string& path) {
    // Always -1: the call is answered without touching the volume.
    std::fprintf(stderr, "Devkeep: setVolumeHasCustomIcon(%s): volumes on Linux carry no custom-icon flag\n",
                 path.c_str());
    return -1;
}

// The client's user comes from the server settings, so the path must lie in that user's exchange
// folder.
bool ZKDevNodeAccessor::deleteFileAtPath(const std::string& path) {
    if (exchangeDelete(path, serverSettings().clientUid)) return true;
    std::fprintf(stderr, "Devkeep: delete of %s refused: %s\n", path.c_str(), exchangeLastError().c_str());
    return false;
}

bool ZKDevNodeAccessor::writeData(const Data& data, const std::string& path, bool /*atomically*/) {
    // Always through a new file renamed into place: atomic either way.
    if (exchangeWrite(data, path, serverSettings().clientUid)) return true;
    std::fprintf(stderr, "Devkeep: write of %s refused: %s\n", path.c_str(), exchangeLastError().c_str());
    return false;
}

// The target is named by base kernel name, not by this accessor's own device. It must exist,
// writes must be allowed, and no other busy accessor may hold it, its disk or one of its
// partitions. Then the fixed identifier is written to its node.
bool ZKDevNodeAccessor::setVBerthUUIDForVolume(const Value& bsdName) {
    if (!bsdName.isString() || !writesAllowed()) return false;
    std::string name = zk::DeviceNames::baseName(bsdName.toString());
    if (name.empty() || !zk::DeviceNames::exists(name)) return false;
    auto factory = mFactory.lock();
    if (!factory || factory->heldElsewhere(name, this)) {
        std::fprintf(stderr, "Devkeep: %s is held by another client; identifier not written\n", name.c_str());
        return false;
    }
    return zk::SetVolumeUUID(zk::DeviceNames::nodePath(name), zk::kVBerthVolumeUUID) == zk::kVolumeUUIDSuccess;
}

// ---- Protocol ----

void ZKDevNodeAccessor::exportProtocol() {
    // Binds each argument-free bool method by member pointer, so each registration below is one
    // line.
    auto noArgsBool = [this](const char* name, bool (ZKDevNodeAccessor::*fn)()) {
        exportMethod(name, [this, fn](const Array&, const CallContext&) { return Reply(Value((this->*fn)())); });
    };
    noArgsBool(m::mountVolume, &ZKDevNodeAccessor::mountVolume);
    noArgsBool(m::mountDevice, &ZKDevNodeAccessor::mountDevice);
    noArgsBool(m::unmount, &ZKDevNodeAccessor::unmount);
    noArgsBool(m::unmountDevice, &ZKDevNodeAccessor::unmountDevice);
    noArgsBool(m::closeDevNode, &ZKDevNodeAccessor::closeDevNode);
    noArgsBool(m::executeTaskAsync, &ZKDevNodeAccessor::executeTaskAsync);
    noArgsBool(m::taskIsRunning, &ZKDevNodeAccessor::taskIsRunning);
    noArgsBool(m::isReadDataAvailable, &ZKDevNodeAccessor::isReadDataAvailable);
    noArgsBool(m::terminateTask, &ZKDevNodeAccessor::terminateTask);

    exportMethod(m::openWithFlags, [this](const Array& a, const CallContext&) {
        // With flags of -1, the access bits are 3, which openWithFlags refuses.
        return Reply(Value(openWithFlags(static_cast<std::int32_t>(arg(a, 0).toInt(-1)))));
    });
    exportMethod(m::getBlockSize, [this](const Array&, const CallContext&) { return Reply(Value(getBlockSize())); });
    exportMethod(m::getBlockCount, [this](const Array&, const CallContext&) {
        return Reply(Value(static_cast<unsigned long long>(getBlockCount())));
    });
    // A refused request becomes a null reply.
    exportMethod(m::doReadIOCTL, [this](const Array& a, const CallContext&) {
        auto d = doReadIOCTL(static_cast<std::uint32_t>(arg(a, 0).toUInt64()),
                             static_cast<std::uint32_t>(arg(a, 1).toUInt64()));
        return d ? Reply(Value(std::move(*d))) : Reply(Value());
    });
    exportMethod(m::doWriteIOCTL, [this](const Array& a, const CallContext&) {
        const Value& d = arg(a, 1);
        return Reply(Value(doWriteIOCTL(static_cast<std::uint32_t>(arg(a, 0).toUInt64()),
                                        d.isData() ? &d.data() : nullptr)));
    });
    exportMethod(m::readWithoutDataReturn, [this](const Array& a, const CallContext&) {
        // An offset of -1 fails widenRead's check for negative offsets.
        return Reply(Value(readWithoutDataReturn(arg(a, 0).toInt(-1), static_cast<std::uint32_t>(arg(a, 1).toUInt64()))));
    });
    exportMethod(m::readFromOffset, [this](const Array& a, const CallContext&) {
        std::uint64_t n = arg(a, 1).toUInt64();
        // Counts above 32 bits are refused before narrowing, so 2^32 + 16 is not read as 16.
        if (n > UINT32_MAX) return Reply(Value());
        auto d = readFromOffset(arg(a, 0).toInt(-1), static_cast<std::uint32_t>(n));
        return d ? Reply(Value(std::move(*d))) : Reply(Value());
    });
    exportMethod(m::attachSharedReadBuffer, [this](const Array& a, const CallContext& context) {
        // The memory file arrives as the call's passed descriptor, not as an argument; its size is
        // argument 0.
        return Reply(Value(static_cast<unsigned long long>(attachSharedReadBuffer(context.passedFd, arg(a, 0).toUInt64()))));
    });
    exportMethod(m::readIntoSharedBuffer, [this](const Array& a, const CallContext&) {
        std::uint64_t n = arg(a, 1).toUInt64();
        if (n > UINT32_MAX) return Reply(Value(0));
        return Reply(Value(readIntoSharedBuffer(arg(a, 0).toInt(-1), static_cast<std::uint32_t>(n), arg(a, 2).toUInt64())));
    });
    exportMethod(m::sendReadDescriptor, [this](const Array&, const CallContext& context) {
        // The socket is the call's passed descriptor.
        return Reply(Value(sendReadDescriptor(context.passedFd)));
    });
    exportMethod(m::writeToOffset, [this](const Array& a, const CallContext&) {
        const Value& d = arg(a, 1);
        // A non-data argument becomes nullptr, which answers 0 when writes are permitted.
        return Reply(Value(writeToOffset(arg(a, 0).toInt(-1), d.isData() ? &d.data() : nullptr)));
    });
    exportMethod(m::pipeToolCommand, [this](const Array& a, const CallContext&) {
        if (!arg(a, 0).isString()) return Reply(Value());
        auto task = pipeToolCommand(arg(a, 0).toString(), arg(a, 1));
        // The task is handed out by reference, so the client can call the remote task methods on
        // it.
        return task ? Reply(task) : Reply(Value());
    });
    exportMethod(m::setVolumeHasCustomIcon, [this](const Array& a, const CallContext&) {
        return Reply(Value(static_cast<int>(setVolumeHasCustomIcon(arg(a, 0).toString()))));
    });
    exportMethod(m::deleteFileAtPath, [this](const Array& a, const CallContext&) {
        return Reply(Value(arg(a, 0).isString() && deleteFileAtPath(arg(a, 0).toString())));
    });
    exportMethod(m::writeData, [this](const Array& a, const CallContext&) {
        const Value& d = arg(a, 0);
        if (!d.isData() || !arg(a, 1).isString()) return Reply(Value(false));
        // Argument 2 is passed but not used by writeData.
        return Reply(Value(writeData(d.data(), arg(a, 1).toString(), arg(a, 2).toBool())));
    });
    exportMethod(m::setVBerthUUIDForVolume, [this](const Array& a, const CallContext&) {
        return Reply(Value(setVBerthUUIDForVolume(arg(a, 0))));
    });
    exportMethod(m::configureTask, [this](const Array& a, const CallContext&) {
        return Reply(Value(configureTask(arg(a, 0), arg(a, 1), arg(a, 2))));
    });
    exportMethod(m::configureTaskWithInput, [this](const Array& a, const CallContext&) {
        return Reply(Value(configureTaskWithInput(arg(a, 0), arg(a, 1), arg(a, 2), arg(a, 3))));
    });
    exportMethod(m::executeTaskSync,
                 [this](const Array&, const CallContext&) { return Reply(Value(executeTaskSync())); });
    exportMethod(m::readAvailableData, [this](const Array&, const CallContext&) {
        auto d = readAvailableData();
        return d ? Reply(Value(std::move(*d))) : Reply(Value());
    });
    exportMethod(m::taskCompleteStatus,
                 [this](const Array&, const CallContext&) { return Reply(Value(taskCompleteStatus())); });
    exportMethod(m::killPIDSync, [this](const Array& a, const CallContext&) {
        // A missing pid becomes 0, which ownsTask refuses.
        return Reply(Value(killPIDSync(static_cast<std::int32_t>(arg(a, 0).toInt(0)))));
    });
    exportMethod(m::terminateAccess, [this](const Array&, const CallContext&) {
        // Always answers true, whatever each release step returned.
        terminateAccess();
        return Reply(Value(true));
    });
}

} // namespace devkeep
