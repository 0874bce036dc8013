/*
 * Gives the engine byte-addressed read, write, flush, close and size access to storage through
 * interchangeable BlockSource objects. The sources are a file or block device seen through an
 * optional window (offset plus length, with length 0 meaning to the end), an owned byte vector, a
 * read-only memory view that counts write attempts, and a wrapper that injects errors, empty or
 * half transfers into an inner source by sector range. Transfers return the bytes done, 0 past the
 * end, or -1 with errno, while flush, close and size return 0 or an errno value. FileBlockSource
 * holds one descriptor until close sets it to -1, after which calls fail with EBADF.
 */
#include "zk/engine/block_source.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zk::engine {

// Accepts only regular files and block devices; on failure it returns null with errno from the
// failing call, or EINVAL for any other file type.
std::unique_ptr<FileBlockSource> FileBlockSource::open(const std::string& path,
                                                       const Options& options)
{
    int flags = (options.writable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return nullptr;
    const bool blockDevice = S_ISBLK(st.st_mode);
    if (!blockDevice && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    // On Linux O_EXCL on a block device (without O_CREAT) fails with EBUSY
    // while the device is mounted or held exclusively by someone else.
    if (blockDevice && options.exclusive)
        flags |= O_EXCL;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0)
        return nullptr;
    // The shared lock is non-blocking and fails at once against an exclusive flock; errno is saved
    // across close so the caller sees the lock error.
    if (options.sharedLock && ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return nullptr;
    }
    return std::unique_ptr<FileBlockSource>(new FileBlockSource(fd, path, options, blockDevice));
}

FileBlockSource::FileBlockSource(int fd, std::string path, Options options, bool blockDevice)
    : m_fd(fd), m_path(std::move(path)), m_options(options), m_blockDevice(blockDevice)
{
}

FileBlockSource::~FileBlockSource()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Cuts a transfer at the window's end, and length 0 means no limit; e.g. length 4096, offset 4000
// and 512 bytes give 96.
size_t FileBlockSource::clip(size_t bytes, uint64_t offset) const
{
    if (m_options.length == 0)
        return bytes;
    if (offset >= m_options.length)
        return 0;
    return static_cast<size_t>(std::min<uint64_t>(bytes, m_options.length - offset));
}

ssize_t FileBlockSource::readAt(void* buffer, size_t bytes, uint64_t offset)
{
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    const size_t n = clip(bytes, offset);
    if (n == 0)
        return 0;
    // offset is relative to the window, so its sum with m_options.offset is checked for overflow
    // before any pread.
    if (offset > UINT64_MAX - m_options.offset) {
        errno = EINVAL;
        return -1;
    }
    size_t done = 0;
    // pread may return less than asked. The loop continues from there, retries EINTR, stops early
    // at end of file, and after a later error returns the bytes already read.
    while (done < n) {
        const ssize_t got = ::pread(m_fd, static_cast<uint8_t*>(buffer) + done, n - done,
                                    static_cast<off_t>(m_options.offset + offset + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

ssize_t FileBlockSource::writeAt(const void* buffer, size_t bytes, uint64_t offset)
{
    if (m_fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (!m_options.writable) {
        errno = EBADF;
        return -1;
    }
    // A window never grows: writes beyond its end are cut. A whole image file
    // is not grown either: the engine writes only inside the volume.
    size_t n = clip(bytes, offset);
    // fstat gives the file's current size; a write starting at or past it returns 0, and one
    // crossing it is shortened.
    if (m_options.length == 0 && !m_blockDevice) {
        struct stat st {};
        if (::fstat(m_fd, &st) != 0)
            return -1;
        const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
        const uint64_t start = m_options.offset + offset;
        n = start >= fileSize ? 0 : static_cast<size_t>(std::min<uint64_t>(n, fileSize - start));
    }
    if (n == 0)
        return 0;
    size_t done = 0;
    // Same loop as readAt: partial pwrites continue, EINTR is retried, and after a later error the
    // bytes already written are returned.
    while (done < n) {
        const ssize_t put = ::pwrite(m_fd, static_cast<const uint8_t*>(buffer) + done, n - done,
                                     static_cast<off_t>(m_options.offset + offset + done));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        if (put == 0)
            break;
        done += static_cast<size_t>(put);
    }
    return static_cast<ssize_t>(done);
}

int FileBlockSource::flush()
{
    if (m_fd < 0)
        return EBADF;
    // A read-only source has nothing to sync.
    if (!m_options.writable)
        return 0;
    return ::fsync(m_fd) == 0 ? 0 : errno;
}

int FileBlockSource::close()
{
    if (m_fd < 0)
        return EBADF;
    // Flush runs before the device's cached pages are dropped. The first error from flush or close
    // is returned, and the descriptor is marked closed either way.
    int result = flush();
    if (m_blockDevice && m_options.writable)
        ::ioctl(m_fd, BLKFLSBUF, 0);  // drop the cached pages of the device
    if (::close(m_fd) != 0 && result == 0)
        result = errno;
    m_fd = -1;
    return result;
}

// The outputs are reset first, so a failing call leaves bytes 0 and a block size of 512.
int FileBlockSource::size(uint64_t& bytes, uint32_t& nativeBlockSize)
{
    bytes = 0;
    nativeBlockSize = 512;
    if (m_fd < 0)
        return EBADF;
    uint64_t total = 0;
    if (m_blockDevice) {
        if (::ioctl(m_fd, BLKGETSIZE64, &total) != 0)
            return errno;
        int logical = 512;
        if (::ioctl(m_fd, BLKSSZGET, &logical) != 0)
            return errno;
        nativeBlockSize = static_cast<uint32_t>(logical);
    } else {
        struct stat st {};
        if (::fstat(m_fd, &st) != 0)
            return errno;
        total = static_cast<uint64_t>(st.st_size);
    }
    // Applies the window: a 10000-byte device with offset 4096 and length 4096 reports 4096, and
    // an offset past the end reports 0.
    total = total > m_options.offset ? total - m_options.offset : 0;
    if (m_options.length != 0)
        total = std::min(total, m_options.length);
    bytes = total;
    return 0;
}

MemoryBlockSource::MemoryBlockSource(std::vector<uint8_t> bytes, bool writable,
                                     uint32_t nativeBlockSize)
    : m_bytes(std::move(bytes)), m_writable(writable), m_nativeBlockSize(nativeBlockSize)
{
}

ssize_t MemoryBlockSource::readAt(void* buffer, size_t bytes, uint64_t offset)
{
    // A read past the end returns 0, and one across the end is shortened.
    if (offset >= m_bytes.size())
        return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, m_bytes.size() - offset));
    std::memcpy(buffer, m_bytes.data() + offset, n);
    return static_cast<ssize_t>(n);
}

ssize_t MemoryBlockSource::writeAt(const void* buffer, size_t bytes, uint64_t offset)
{
    if (!m_writable) {
        errno = EBADF;
        return -1;
    }
    // Writes never grow the vector: past the end they return 0, and across it they are shortened.
    if (offset >= m_bytes.size())
        return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, m_bytes.size() - offset));
    std::memcpy(m_bytes.data() + offset, buffer, n);
    return static_cast<ssize_t>(n);
}

int MemoryBlockSource::size(uint64_t& bytes, uint32_t& nativeBlockSize)
{
    bytes = m_bytes.size();
    nativeBlockSize = m_nativeBlockSize;
    return 0;
}

ssize_t MemoryViewBlockSource::readAt(void* buffer, size_t bytes, uint64_t offset)
{
    if (offset >= m_size)
        return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bytes, m_size - offset));
    std::memcpy(buffer, m_bytes + offset, n);
    return static_cast<ssize_t>(n);
}

ssize_t MemoryViewBlockSource::writeAt(const void*, size_t, uint64_t)
{
    // Counts the attempt and refuses it with EROFS; nothing is copied.
    ++m_writeAttempts;
    errno = EROFS;
    return -1;
}

int MemoryViewBlockSource::size(uint64_t& bytes, uint32_t& nativeBlockSize)
{
    bytes = m_size;
    nativeBlockSize = 512;
    return 0;
}

FaultBlockSource::FaultBlockSource(std::unique_ptr<BlockSource> inner) : m_inner(std::move(inner))
{
}

// The first rule for this operation whose sector range overlaps the transfer's sectors wins, and
// zero-byte transfers never match; e.g. offset 1000 and 100 bytes cover sectors 1 to 2.
const FaultBlockSource::Rule* FaultBlockSource::match(Op op, size_t bytes, uint64_t offset) const
{
    if (bytes == 0)
        return nullptr;
    const uint64_t first = offset / 512;
    const uint64_t last = (offset + bytes - 1) / 512;
    for (const Rule& rule : m_rules) {
        if (rule.op == op && first <= rule.lastSector && last >= rule.firstSector)
            return &rule;
    }
    return nullptr;
}

ssize_t FaultBlockSource::readAt(void* buffer, size_t bytes, uint64_t offset)
{
    // Every call is counted, whether or not it is faulted.
    ++m_transfers;
    if (const Rule* rule = match(Op::Read, bytes, offset)) {
        switch (rule->fault) {
        case Fault::Error: errno = rule->error; return -1;
        case Fault::Zero: return 0;
        // Reads only half the bytes from the inner source and never reports more than that.
        case Fault::Short: {
            const ssize_t got = m_inner->readAt(buffer, bytes / 2, offset);
            return got < 0 ? got : std::min<ssize_t>(got, static_cast<ssize_t>(bytes / 2));
        }
        }
    }
    return m_inner->readAt(buffer, bytes, offset);
}

ssize_t FaultBlockSource::writeAt(const void* buffer, size_t bytes, uint64_t offset)
{
    ++m_transfers;
    if (const Rule* rule = match(Op::Write, bytes, offset)) {
        switch (rule->fault) {
        case Fault::Error: errno = rule->error; return -1;
        case Fault::Zero: return 0;
        case Fault::Short: return m_inner->writeAt(buffer, bytes / 2, offset);
        }
    }
    return m_inner->writeAt(buffer, bytes, offset);
}

int FaultBlockSource::flush()
{
    return m_flushError ? m_flushError : m_inner->flush();
}

// The inner source is closed even when an error is injected; m_closeError outranks m_flushError,
// which outranks the inner result.
int FaultBlockSource::close()
{
    const int inner = m_inner->close();
    if (m_closeError)
        return m_closeError;
    if (m_flushError)
        return m_flushError;
    return inner;
}

int FaultBlockSource::size(uint64_t& bytes, uint32_t& nativeBlockSize)
{
    // An injected error zeroes bytes and leaves nativeBlockSize untouched; an override replaces
    // both without asking the inner source.
    if (m_sizeError) {
        bytes = 0;
        return m_sizeError;
    }
    if (m_sizeOverride) {
        bytes = *m_sizeOverride;
        nativeBlockSize = m_blockOverride;
        return 0;
    }
    return m_inner->size(bytes, nativeBlockSize);
}

} // namespace zk::engine
