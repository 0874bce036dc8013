// The device proxy: one forwarded call per method, failure values on any failure.
#include "zk/ZKDevNode.h"

#include "zk/SafeFile.h"
#include "zk/ZKDevNodeAccessProtocol.h"
#include "zk/dobjects/Proxy.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zk {
namespace m = accessor_method;

namespace {

// Packs each string into a Value array, keeping order, for calls whose argument is a list; an
// empty vector gives an empty array.
Value stringArray(const std::vector<std::string>& items) {
    Array a;
    a.reserve(items.size());
    for (const auto& s : items) a.emplace_back(s);
    return Value(std::move(a));
}

// An empty path is sent as a null Value rather than an empty string, so "" reaches the accessor as
// no path at all.
Value pathOrNull(const std::string& path) { return path.empty() ? Value() : Value(path); }

} // namespace

// On success mDevName is the part after the last "/" ("/x/sdb" gives "sdb"), or the whole name
// when it has no "/"; a failed connection gives null and sets no name.
std::shared_ptr<ZKDevNode> ZKDevNode::createAndAttachDevNodeWithName(const std::string& accessorName) {
    auto node = createAndConnectToObjectWithName<ZKDevNode>(accessorName, kZKDevNodeProtocolVersion,
                                                            kZKDevNodeRetryCount);
    if (!node) return nullptr;
    auto slash = accessorName.rfind('/');
    node->mDevName = slash == std::string::npos ? accessorName : accessorName.substr(slash + 1);
    return node;
}

// Every forwarding method starts with this: without a distributed object it returns the given
// failure value at once and sends nothing.
#define ZK_PROXY_OR(failure) \
    if (!mDistObject) return failure

bool ZKDevNode::mountVolume() { ZK_PROXY_OR(false); return mDistObject->callBool(m::mountVolume); }
bool ZKDevNode::mountDevice() { ZK_PROXY_OR(false); return mDistObject->callBool(m::mountDevice); }
bool ZKDevNode::unmount() { ZK_PROXY_OR(false); return mDistObject->callBool(m::unmount); }
bool ZKDevNode::unmountDevice() { ZK_PROXY_OR(false); return mDistObject->callBool(m::unmountDevice); }

// The cleared mReadFdTried lets the next readFromOffset ask again, so a descriptor from an earlier
// open is never used after a reopen.
bool ZKDevNode::openWithFlags(std::int32_t flags) {
    ZK_PROXY_OR(false);
    {
        // A descriptor belongs to one open of the device: asked for again
        // at the next read.
        std::lock_guard g(mReadLock);
        closeReadDescriptor();
        mReadFdTried = false;
    }
    return mDistObject->callBool(m::openWithFlags, {Value(flags)});
}

// mReadFdTried is not cleared here, so reads ask for a new descriptor only after a later
// openWithFlags or setReadDescriptorEnabled.
bool ZKDevNode::closeDevNode() {
    ZK_PROXY_OR(false);
    {
        std::lock_guard g(mReadLock);
        closeReadDescriptor();
    }
    return mDistObject->callBool(m::closeDevNode);
}

// The reply is 64-bit; a value above UINT32_MAX becomes 0, the same as a failed call, so 0 means
// the size is unknown.
std::uint32_t ZKDevNode::getBlockSize() {
    ZK_PROXY_OR(0);
    std::uint64_t v = mDistObject->callUInt(m::getBlockSize, {}, 0);
    return v > UINT32_MAX ? 0 : static_cast<std::uint32_t>(v);
}

// 0 is both the failed-call default and a possible real answer.
std::uint64_t ZKDevNode::getBlockCount() { ZK_PROXY_OR(0); return mDistObject->callUInt(m::getBlockCount, {}, 0); }

std::shared_ptr<Data> ZKDevNode::doReadIOCTL(std::uint32_t request, std::uint32_t size) {
    ZK_PROXY_OR(nullptr);
    return mDistObject->callData(m::doReadIOCTL, {Value(request), Value(size)});
}

bool ZKDevNode::doWriteIOCTL(std::uint32_t request, const Data& data) {
    ZK_PROXY_OR(false);
    return mDistObject->callBool(m::doWriteIOCTL, {Value(request), Value(data)});
}

// Only the success flag comes back; no bytes are returned.
bool ZKDevNode::readWithoutDataReturn(std::int64_t offset, std::uint32_t count) {
    ZK_PROXY_OR(false);
    return mDistObject->callBool(m::readWithoutDataReturn, {Value(static_cast<long long>(offset)), Value(count)});
}

// Releases the descriptor and the mapping without taking mReadLock and sends nothing to the
// accessor.
ZKDevNode::~ZKDevNode() {
    closeReadDescriptor();
    releaseSharedReadBuffer();
}

// Callers hold mReadLock, except the destructor. mSpare is dropped too, because only descriptor
// reads reuse it. A second call does nothing, since mReadFd is already -1.
void ZKDevNode::closeReadDescriptor() {
    if (mReadFd >= 0) close(mReadFd);
    mReadFd = -1;
    mSpare.reset();
}

// Either setting clears mReadFdTried, so after enabling, the next read tries once more to attach.
void ZKDevNode::setReadDescriptorEnabled(bool enabled) {
    std::lock_guard g(mReadLock);
    mReadFdEnabled = enabled;
    if (!enabled) closeReadDescriptor();
    mReadFdTried = false;
}

// True only while a descriptor is attached, not merely when one is enabled.
bool ZKDevNode::usesReadDescriptor() const {
    std::lock_guard g(mReadLock);
    return mReadFd >= 0;
}

bool ZKDevNode::usesSharedReadBuffer() const {
    std::lock_guard g(mReadLock);
    return mShared != nullptr;
}

// Makes a socket pair, passes one end to the accessor and takes the device
// descriptor it sends back over the other. Only a read-only descriptor of a
// block device is kept. Called with mReadLock held.
bool ZKDevNode::attachReadDescriptor() {
    // Set first, so a failure at any later step is not retried on every read.
    mReadFdTried = true;
    int pair[2];
    // A sequenced-packet pair keeps the one-byte message and its descriptor as one record;
    // close-on-exec keeps both ends out of child processes.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    UniqueFd mine(pair[0]);
    dobjects::Result r;
    {
        // The server gets its own duplicate of this end with the call.
        UniqueFd theirs(pair[1]);
        // theirs leaves scope right after the call, so this process's copy of the server's end is
        // closed whatever the answer.
        r = mDistObject->callWithDescriptor(m::sendReadDescriptor, theirs.get());
    }
    // The call must succeed and answer a true number; otherwise mReadFd stays -1 and reads use the
    // other paths.
    if (!r.ok || !r.value.isNumber() || !r.value.toBool()) return false;
    // The server sent before it answered: the message is there already.
    UniqueFd device(receiveDescriptorFromSocket(mine.get()));
    struct stat st {};
    // A missing descriptor, one that is not a block device, or one not opened read-only is closed
    // by UniqueFd and refused.
    if (!device || fstat(device.get(), &st) != 0 || !S_ISBLK(st.st_mode) ||
        (fcntl(device.get(), F_GETFL) & O_ACCMODE) != O_RDONLY)
        return false;
    // This open file's own read-ahead window grows (the device's setting is
    // untouched): sequential reads, the bulk of the traffic, keep the device
    // busy ahead of the reader.
    posix_fadvise(device.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // Ownership passes to mReadFd, which closeReadDescriptor closes later.
    mReadFd = device.release();
    return true;
}

// Runs under mReadLock with mReadFd open. It returns exactly count bytes or null, never part of an
// answer. For example, with count 4096, a first pread of 1024 bytes is followed by a pread of 3072
// bytes at offset + 1024.
std::shared_ptr<Data> ZKDevNode::readThroughDescriptor(std::int64_t offset, std::uint32_t count) {
    // The link is looked at before every read: once it has ended (the
    // server is gone) the descriptor is closed and the read fails, as a call
    // would.
    if (!mDistObject->isValid()) {
        closeReadDescriptor();
        return nullptr;
    }
    // A negative offset, or a count above kZKMaxTransferBytes, is refused before any buffer is
    // made.
    if (offset < 0 || count > kZKMaxTransferBytes) return nullptr;
    // The answer of an earlier read that its caller has let go of is filled
    // again: no allocation and no zeroing of bytes about to be overwritten.
    std::shared_ptr<Data> out;
    // A use count of 1 means only mSpare still holds the buffer, so overwriting it cannot change
    // bytes a caller is still reading.
    if (mSpare && mSpare.use_count() == 1 && mSpare->capacity() >= count) {
        out = std::move(mSpare);
        out->resize(count);
    } else {
        mSpare.reset();
        out = std::make_shared<Data>(count);
    }
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = pread(mReadFd, out->data() + done, count - done,
                          static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
        // A read cut short by a signal is retried; a return of 0 means the device ended before
        // count bytes.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;  // past the end, or the device failed
        done += static_cast<std::size_t>(n);
    }
    // Only answers up to kSpareReadBytes are kept; while the caller holds its copy the use count
    // stays at 2, which blocks reuse.
    if (count <= kSpareReadBytes) mSpare = out;
    return out;
}

void ZKDevNode::releaseSharedReadBuffer() {
    // Only the local mapping is undone; mSharedId is left as it is.
    if (mShared) munmap(mShared, kSharedReadBufferBytes);
    mShared = nullptr;
}

// Only disabling clears mSharedTried, so a failed attach stays failed until a disable followed by
// an enable.
void ZKDevNode::setSharedReadBufferEnabled(bool enabled) {
    std::lock_guard g(mReadLock);
    mSharedEnabled = enabled;
    if (!enabled) {
        releaseSharedReadBuffer();
        mSharedTried = false;
    }
}

// Makes a memory file whose size is sealed, maps it and hands it to the
// accessor, which maps it too. Called with mReadLock held.
bool ZKDevNode::attachSharedReadBuffer() {
    // Set first: one attempt per enable, whatever the outcome.
    mSharedTried = true;
    // Sealing below needs MFD_ALLOW_SEALING here.
    int fd = memfd_create("zk-devnode-read", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return false;
    void* p = MAP_FAILED;
    // The size is fixed and then sealed against shrinking, growing and further seals, so neither
    // side can resize the file under the other's mapping; it is mapped only if both steps succeed.
    if (ftruncate(fd, static_cast<off_t>(kSharedReadBufferBytes)) == 0 &&
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
        p = mmap(nullptr, kSharedReadBufferBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    bool attached = false;
    if (p != MAP_FAILED) {
        dobjects::Result r = mDistObject->callWithDescriptor(
            m::attachSharedReadBuffer, fd, {Value(static_cast<unsigned long long>(kSharedReadBufferBytes))});
        // Only a non-zero integer answer counts as an attached buffer; anything else undoes the
        // mapping.
        mSharedId = r.ok && r.value.isInteger() ? r.value.toUInt64() : 0;
        attached = mSharedId != 0;
        if (attached)
            mShared = static_cast<std::uint8_t*>(p);
        else
            munmap(p, kSharedReadBufferBytes);
    }
    // The descriptor is closed in every case; the mapping stays valid without it.
    close(fd);
    return attached;
}

// Three paths, tried in order: a local pread on the read descriptor, the shared buffer that the
// accessor fills, then a plain call that returns the bytes. A zero count skips the first two.
std::shared_ptr<Data> ZKDevNode::readFromOffset(std::int64_t offset, std::uint32_t count) {
    ZK_PROXY_OR(nullptr);
    if (count > 0) {
        std::lock_guard g(mReadLock);
        // Once the descriptor path is taken, its answer is final, even when null.
        if (mReadFdEnabled && (mReadFd >= 0 || (!mReadFdTried && attachReadDescriptor())))
            return readThroughDescriptor(offset, count);
    }
    // The shared path serves only counts at most kSharedReadBufferBytes minus 65536; the mReadLock
    // taken above has already been released here.
    if (count > 0 && count <= kSharedReadBufferBytes - (64u << 10)) {
        std::lock_guard g(mReadLock);
        if (mSharedEnabled && (mShared || (!mSharedTried && attachSharedReadBuffer()))) {
            // The answer is the number of bytes the accessor placed in the buffer, or 0 when the
            // call failed.
            std::uint64_t n = mDistObject->callUInt(m::readIntoSharedBuffer,
                                                    {Value(static_cast<long long>(offset)), Value(count),
                                                     Value(static_cast<unsigned long long>(mSharedId))},
                                                    0);
            // Copies the bytes out of the mapping, so the answer does not change when the next
            // read refills the buffer.
            if (n == count) return std::make_shared<Data>(mShared, mShared + count);
            // A short answer over a live link falls through to the plain call; a dead link gives
            // null at once.
            if (!mDistObject->isValid()) return nullptr;
        }
    }
    return mDistObject->callData(m::readFromOffset, {Value(static_cast<long long>(offset)), Value(count)});
}

std::uint32_t ZKDevNode::writeToOffset(std::int64_t offset, const Data& data) {
    ZK_PROXY_OR(0);
    // The written byte count is narrowed as in getBlockSize: an answer above UINT32_MAX, or a
    // failed call, gives 0.
    std::uint64_t v = mDistObject->callUInt(m::writeToOffset, {Value(static_cast<long long>(offset)), Value(data)}, 0);
    return v > UINT32_MAX ? 0 : static_cast<std::uint32_t>(v);
}

std::shared_ptr<dobjects::RemoteTaskHandle> ZKDevNode::pipeToolCommand(const std::string& command,
                                                                       const std::vector<std::string>& args) {
    ZK_PROXY_OR(nullptr);
    // A returned remote object is wrapped in a RemoteTaskHandle; without one the answer is null.
    auto task = mDistObject->callObject(m::pipeToolCommand, {Value(command), stringArray(args)});
    if (!task) return nullptr;
    return std::make_shared<dobjects::RemoteTaskHandle>(std::move(task));
}

std::int16_t ZKDevNode::setVolumeHasCustomIcon(const std::string& path) {
    ZK_PROXY_OR(-1);
    // The accessor's integer is narrowed to 16 bits; -1 when there is no proxy or the call fails.
    return static_cast<std::int16_t>(mDistObject->callInt(m::setVolumeHasCustomIcon, {Value(path)}, -1));
}

bool ZKDevNode::deleteFileAtPath(const std::string& path) {
    ZK_PROXY_OR(false);
    return mDistObject->callBool(m::deleteFileAtPath, {Value(path)});
}

bool ZKDevNode::writeData(const Data& data, const std::string& toFileAtPath, bool atomically) {
    ZK_PROXY_OR(false);
    return mDistObject->callBool(m::writeData, {Value(data), Value(toFileAtPath), Value(atomically)});
}

bool ZKDevNode::setVBerthUUIDForVolume(const std::string& bsdName) {
    ZK_PROXY_OR(false);
    return mDistObject->callBool(m::setVBerthUUIDForVolume, {Value(bsdName)});
}

bool ZKDevNode::configureTask(const std::string& tool, const std::vector<std::string>& withArgs,
                              const std::string& withOutput) {
    ZK_PROXY_OR(false);
    return mDistObject->callBool(m::configureTask, {Value(tool), stringArray(withArgs), pathOrNull(withOutput)});
}

bool ZKDevNode::configureTaskWithInput(const std::string& tool, const std::vector<std::string>& withArgs,
                                       const std::string& withInput, const std::string& withOutput) {
    ZK_PROXY_OR(false);
    return mDistObject->callBool(m::configureTaskWithInput,
                                 {Value(tool), stringArray(withArgs), pathOrNull(withInput), pathOrNull(withOutput)});
}

// -1 stands both for no proxy and for a failed call.
std::int32_t ZKDevNode::executeTaskSync() {
    ZK_PROXY_OR(-1);
    return static_cast<std::int32_t>(mDistObject->callInt(m::executeTaskSync, {}, -1));
}

bool ZKDevNode::executeTaskAsync() { ZK_PROXY_OR(false); return mDistObject->callBool(m::executeTaskAsync); }
bool ZKDevNode::taskIsRunning() { ZK_PROXY_OR(false); return mDistObject->callBool(m::taskIsRunning); }
bool ZKDevNode::isReadDataAvailable() { ZK_PROXY_OR(false); return mDistObject->callBool(m::isReadDataAvailable); }

std::shared_ptr<Data> ZKDevNode::readAvailableData() {
    ZK_PROXY_OR(nullptr);
    return mDistObject->callData(m::readAvailableData);
}

std::int32_t ZKDevNode::taskCompleteStatus() {
    ZK_PROXY_OR(-1);
    return static_cast<std::int32_t>(mDistObject->callInt(m::taskCompleteStatus, {}, -1));
}

bool ZKDevNode::terminateTask() { ZK_PROXY_OR(false); return mDistObject->callBool(m::terminateTask); }

// -1 when there is no proxy or the call fails, otherwise the accessor's result narrowed to 32
// bits.
std::int32_t ZKDevNode::killPIDSync(std::int32_t pid) {
    ZK_PROXY_OR(-1);
    return static_cast<std::int32_t>(mDistObject->callInt(m::killPIDSync, {Value(pid)}, -1));
}

// The local descriptor is closed first, so no pread uses it after the accessor is told to end. The
// call's answer is ignored, and the shared buffer stays mapped until it is disabled or the object
// is destroyed.
void ZKDevNode::terminateAccess() {
    {
        std::lock_guard g(mReadLock);
        closeReadDescriptor();
    }
    if (mDistObject) mDistObject->call(m::terminateAccess);
}

#undef ZK_PROXY_OR

} // namespace zk
