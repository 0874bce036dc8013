/*
 * Reads and writes a byte window of a file or device node through one file descriptor, serving it
 * as a raw device. The window starts at Options.offset and runs to the end of the node. When
 * Options.length is nonzero and shorter, the window is that many bytes instead. Every read, write
 * and block count is measured inside the window, recomputed from the node's current size on each
 * call. openWithFlags must succeed first, since each transfer returns its failure value while the
 * descriptor is closed.
 */
#include "zk/ZKImageRawDevice.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zk {

ZKImageRawDevice::ZKImageRawDevice(std::string path, Options options)
    : mPath(std::move(path)), mOptions(options)
{
    // A zero block size would make getBlockCount divide by zero, so it falls back to 512.
    if (mOptions.blockSize == 0)
        mOptions.blockSize = 512;
}

ZKImageRawDevice::~ZKImageRawDevice()
{
    closeDevNode();
}

std::string ZKImageRawDevice::bsdName() const
{
    auto slash = mPath.rfind('/');
    // For "/dev/sdb1" the result is "sdb1"; a path with no slash is returned whole.
    return slash == std::string::npos ? mPath : mPath.substr(slash + 1);
}

bool ZKImageRawDevice::openWithFlags(std::int32_t flags)
{
    // Closing first keeps a reopen from leaking the previous descriptor.
    closeDevNode();
    // Any nonzero flags value opens read-write; only zero opens read-only.
    mWritable = flags != 0;
    mFd = ::open(mPath.c_str(), (mWritable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
    return mFd >= 0;
}

bool ZKImageRawDevice::closeDevNode()
{
    if (mFd < 0)
        return false;
    ::close(mFd);
    mFd = -1;
    return true;
}

std::uint64_t ZKImageRawDevice::windowLength() const
{
    if (mFd < 0)
        return 0;
    struct stat st {};
    std::uint64_t size = 0;
    if (::fstat(mFd, &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            size = static_cast<std::uint64_t>(st.st_size);
        } else {
            // For anything but a regular file, the size comes from seeking to the end. pread and
            // pwrite take explicit offsets, so the moved file position is never used.
            off_t end = ::lseek(mFd, 0, SEEK_END);
            size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
        }
    }
    // Example: a 10000-byte node with offset 1024 gives 8976 bytes, or 4096 when length is 4096.
    // An offset at or past the end gives an empty window.
    if (size <= mOptions.offset)
        return 0;
    size -= mOptions.offset;
    if (mOptions.length != 0 && mOptions.length < size)
        size = mOptions.length;
    return size;
}

std::uint64_t ZKImageRawDevice::getBlockCount()
{
    // Partial trailing blocks are dropped: 8976 bytes at 512 per block gives 17.
    return windowLength() / mOptions.blockSize;
}

std::shared_ptr<Data> ZKImageRawDevice::readFromOffset(std::int64_t offset, std::uint32_t count)
{
    if (mFd < 0 || offset < 0)
        return nullptr;
    std::uint64_t limit = windowLength();
    auto start = static_cast<std::uint64_t>(offset);
    if (start >= limit)
        return nullptr;
    // Reads are clipped at the window's end, so a request that crosses it returns fewer bytes than
    // count.
    std::uint64_t want = std::min<std::uint64_t>(count, limit - start);
    auto data = std::make_shared<Data>(want);
    std::uint64_t done = 0;
    while (done < want) {
        ssize_t n = ::pread(mFd, data->data() + done, want - done,
                            static_cast<off_t>(mOptions.offset + start + done));
        // A read cut short by a signal is retried; an error or end of file stops the loop, keeping
        // whatever was already read.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::uint64_t>(n);
    }
    // Nothing read at all is reported as null rather than as an empty buffer.
    if (done == 0)
        return nullptr;
    data->resize(done);
    return data;
}

std::uint32_t ZKImageRawDevice::writeToOffset(std::int64_t offset, const Data& data)
{
    if (mFd < 0 || !mWritable || offset < 0)
        return 0xFFFFFFFFu;
    std::uint64_t limit = windowLength();
    auto start = static_cast<std::uint64_t>(offset);
    // A start at or past the window's end writes nothing and returns 0, not the failure value.
    if (start >= limit)
        return 0;
    std::uint64_t want = std::min<std::uint64_t>(std::min<std::uint64_t>(data.size(), limit - start), 0xFFFFFFFEu);
    std::uint64_t done = 0;
    while (done < want) {
        ssize_t n = ::pwrite(mFd, data.data() + done, want - done,
                             static_cast<off_t>(mOptions.offset + start + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::uint64_t>(n);
    }
    return static_cast<std::uint32_t>(done);
}

} // namespace zk
