/*
 * Gives block-level access to disks and image files through RawDisks, a table of small integer
 * handles that each own a BlockSource, and answers questions about what is mounted.
 * OpenRawDiskFile checks a path, refusing to open a mounted volume for writing, then opens it
 * through openPath, which applies any window set for that path or a substitute opener, and
 * attaches it. The read, write and seek calls then move whole 512-byte sectors by handle,
 * reporting failures through the diagnostic sink and the kRaw codes, and CloseDisk detaches the
 * source and closes it. The mount helpers parse the mount-info file again on every call.
 */
#include "zk/engine/raw_io.h"

#include "zk/DeviceNames.h"
#include "zk/MountTable.h"
#include "zk/ProcessRunner.h"
#include "zk/SystemPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace zk::engine {

namespace {

// The highest sector whose byte offset still fits in 64 bits.
constexpr uint64_t kMaxSectorNumber = UINT64_MAX / 512;

// Large values lose their low digits when printed; 16777217 prints as 16777216.
double asPrinted(uint64_t value)
{
    // Sector numbers and offsets are printed through a single-precision value.
    return static_cast<double>(static_cast<float>(value));
}

// True when the last sector of the transfer still has a 64-bit byte offset; a negative count is
// treated as zero.
bool transferInRange(uint64_t sector, int32_t count)
{
    return sector <= kMaxSectorNumber - static_cast<uint64_t>(count > 0 ? count : 0);
}

} // namespace

RawDisks::~RawDisks()
{
    // Close results are not checked here.
    for (auto& [fd, source] : m_sources)
        source->close();
}

void RawDisks::setWindow(const std::string& path, uint64_t offset, uint64_t length)
{
    // The window applies to later openPath calls with exactly this path string.
    m_windows[path] = {offset, length};
}

int RawDisks::attach(std::unique_ptr<BlockSource> source)
{
    if (!source)
        return -1;
    // Handle numbers start at 3 and skip numbers already in use, so no handle is 0 or negative.
    // They are table keys assigned here, not descriptors from the kernel.
    while (m_sources.count(m_next) || m_next <= 0)
        m_next = m_next <= 0 ? 3 : m_next + 1;
    const int fd = m_next++;
    m_sources[fd] = std::move(source);
    return fd;
}

BlockSource* RawDisks::source(int fd) const
{
    auto it = m_sources.find(fd);
    return it == m_sources.end() ? nullptr : it->second.get();
}

std::unique_ptr<BlockSource> RawDisks::detach(int fd)
{
    auto it = m_sources.find(fd);
    if (it == m_sources.end())
        return nullptr;
    auto source = std::move(it->second);
    m_sources.erase(it);
    return source;
}

std::unique_ptr<BlockSource> RawDisks::openPath(const std::string& path,
                                                FileBlockSource::Options options)
{
    auto window = m_windows.find(path);
    // A window for the path replaces the caller's offset and length.
    if (window != m_windows.end()) {
        options.offset = window->second.first;
        options.length = window->second.second;
    }
    if (m_opener)
        return m_opener(path, options);
    return FileBlockSource::open(path, options);
}

// Returns a handle, kRawNoPath when the path is empty, longer than 1023 characters, missing,
// mounted for a write or fails to open, or kRawBadMode for an unknown mode.
int OpenRawDiskFile(RawDisks& disks, const std::string& path, int mode, uint8_t /*flag*/)
{
    const DiagSink* sink = disks.diagSink();
    if (path.empty() || path.size() > 1023)
        return kRawNoPath;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return kRawNoPath;
    FileBlockSource::Options options;
    switch (mode) {
    case kOpenReadOnly: break;
    case kOpenReadWrite: options.writable = true; break;
    case kOpenReadWriteShared:
        options.writable = true;
        options.sharedLock = true;
        break;
    default: return kRawBadMode;
    }
    if (options.writable) {
        // A mounted volume is never opened for writing: its file system owns it.
        const std::string mountPoint = GetVolumeMountOnPoint(disks.mountInfoPath(), path);
        if (!mountPoint.empty()) {
            emitDiag(sink, formatDiag("OpenRawDiskFile %s is mounted on %s: not opened for "
                                      "writing\n",
                                      path.c_str(), mountPoint.c_str()));
            return kRawNoPath;
        }
        // Every writable open asks for exclusive access.
        options.exclusive = true;
    }
    auto source = disks.openPath(path, options);
    if (!source) {
        // errno is saved before emitDiag runs, since formatting the message can change it.
        const int error = errno;
        emitDiag(sink, formatDiag("OpenRawDiskFile open error for %s: (%d) %s\n", path.c_str(),
                                  error, std::strerror(error)));
        return kRawNoPath;
    }
    // A failed flush is reported, but the open still succeeds.
    if (const int error = source->flush()) {
        emitDiag(sink, formatDiag("****************VODuze OpenRawDiskFile fsync error for %s: "
                                  "(%d) %s\n",
                                  path.c_str(), error, std::strerror(error)));
    }
    if (auto* file = dynamic_cast<FileBlockSource*>(source.get())) {
        // Drop what the page cache holds of the source, so the first reads
        // come from the medium.
        const int error = ::posix_fadvise(file->fd(), 0, 0, POSIX_FADV_DONTNEED);
        if (error != 0)
            emitDiag(sink, formatDiag("****************VODuze OpenRawDiskFile F_NOCACHE error "
                                      "for %s: (%d) %s\n",
                                      path.c_str(), error, std::strerror(error)));
    }
    return disks.attach(std::move(source));
}

int CloseDisk(RawDisks& disks, int fd, uint8_t /*flag*/)
{
    // Handles of 0 or below, and handles not in the table, count as already closed; only a failing
    // close returns kRawSystemError.
    if (fd <= 0)
        return kRawOK;
    auto source = disks.detach(fd);
    if (!source)
        return kRawOK;
    const int error = source->close();
    if (error != 0) {
        emitDiag(disks.diagSink(), formatDiag("****************VODuze CloseDisk fsync error: (%d) "
                                              "%s\n",
                                              error, std::strerror(error)));
        return kRawSystemError;
    }
    return kRawOK;
}

int FlushAll(RawDisks& disks)
{
    int result = kRawOK;
    // Every source is flushed even after a failure, and the result is kRawSystemError when any
    // flush failed.
    for (auto& [fd, source] : disks.m_sources) {
        if (const int error = source->flush()) {
            emitDiag(disks.diagSink(),
                     formatDiag("VODuze FlushAll fsync error: %d, %d, %s\n", fd, error,
                                std::strerror(error)));
            result = kRawSystemError;
        }
    }
    return result;
}

// Returns 0, the source's error number, or EBADF for an unknown handle. The size in bytes is
// truncated to whole sectors, so 1000 bytes give 1 sector.
int GetDriveSize(RawDisks& disks, int fd, uint64_t& sectorCount, uint32_t& blockSize)
{
    sectorCount = 0;
    BlockSource* source = disks.source(fd);
    uint64_t bytes = 0;
    uint32_t native = 0;
    const int error = source ? source->size(bytes, native) : EBADF;
    if (error != 0) {
        emitDiag(disks.diagSink(), formatDiag("VODuze GetDriveSize DKIOCGETBLOCKCOUNT1: %d, %d, "
                                              "%s\n",
                                              fd, error, std::strerror(error)));
        return error;
    }
    blockSize = native;
    sectorCount = bytes / 512;
    return 0;
}

int ReadRawBlock(RawDisks& disks, int fd, void* buffer, uint64_t sector, int32_t count)
{
    const DiagSink* sink = disks.diagSink();
    BlockSource* source = disks.source(fd);
    // Values below zero are treated as zero, so the byte count in the messages is never negative.
    const long bytes = static_cast<long>(count > 0 ? count : 0) * 512;
    if (!source || !buffer || count < 0 || count > kMaxRawSectors ||
        !transferInRange(sector, count)) {
        const int error = !source ? EBADF : EINVAL;
        emitDiag(sink, formatDiag("# ReadRawBlock attempt to read %ld bytes at offset %f failed "
                                  "with %s\n",
                                  bytes, asPrinted(sector * 512), std::strerror(error)));
        emitDiag(sink, formatDiag("# ReadRawBlock CANNOT READ: blockNumber %f, numBlocks: %ld, "
                                  "errno: %d, %s\n",
                                  asPrinted(sector), long(count), error, std::strerror(error)));
        return kRawSystemError;
    }
    // errno is cleared so the value reported for a short or empty read comes from this call and
    // not an earlier one.
    errno = 0;
    // Outcomes: kRawOK for a full read, kRawShort for part of it, kRawNothing for zero bytes, and
    // kRawSystemError for an error or rejected arguments.
    const ssize_t got = source->readAt(buffer, static_cast<size_t>(bytes), sector * 512);
    const int error = errno;
    if (got < 0) {
        emitDiag(sink, formatDiag("# ReadRawBlock attempt to read %ld bytes at offset %f failed "
                                  "with %s\n",
                                  bytes, asPrinted(sector * 512), std::strerror(error)));
        emitDiag(sink, formatDiag("# ReadRawBlock CANNOT READ: blockNumber %f, numBlocks: %ld, "
                                  "errno: %d, %s\n",
                                  asPrinted(sector), long(count), error, std::strerror(error)));
        return kRawSystemError;
    }
    if (got == 0) {
        emitDiag(sink, formatDiag("VODuze ReadRawBlock CANNOT READ: blockNumber %f, numBlocks: "
                                  "%ld, errno: %d, %s\n",
                                  asPrinted(sector), long(count), error, std::strerror(error)));
        return kRawNothing;
    }
    if (got < bytes) {
        emitDiag(sink, formatDiag("VODuze ReadRawBlock DID NOT READ ALL: blockNumber %f, "
                                  "numBlocks: %ld, errno: %d, %s\n",
                                  asPrinted(sector), long(count), error, std::strerror(error)));
        return kRawShort;
    }
    return kRawOK;
}

int WriteRawBlock(RawDisks& disks, int fd, const void* buffer, uint64_t sector, int32_t count)
{
    const DiagSink* sink = disks.diagSink();
    BlockSource* source = disks.source(fd);
    const long bytes = static_cast<long>(count > 0 ? count : 0) * 512;
    if (!source || !buffer || count < 0 || count > kMaxRawSectors ||
        !transferInRange(sector, count)) {
        const int error = !source ? EBADF : EINVAL;
        emitDiag(sink, formatDiag("VODuze WriteRawBlock attempt to write %ld bytes at block %f "
                                  "failed with %s\n",
                                  bytes, asPrinted(sector), std::strerror(error)));
        return kRawSystemError;
    }
    errno = 0;
    // A write uses the same checks and result codes as ReadRawBlock.
    const ssize_t put = source->writeAt(buffer, static_cast<size_t>(bytes), sector * 512);
    const int error = errno;
    if (put < 0) {
        emitDiag(sink, formatDiag("VODuze WriteRawBlock attempt to write %ld bytes at block %f "
                                  "failed with %s\n",
                                  bytes, asPrinted(sector), std::strerror(error)));
        return kRawSystemError;
    }
    if (put == 0) {
        emitDiag(sink, formatDiag("VODuze WriteRawBlock CANNOT WRITE: blockNumber %f, numBlocks "
                                  "%ld, nbytesWrite %ld\n",
                                  asPrinted(sector), long(count), bytes));
        return kRawNothing;
    }
    if (put < bytes) {
        emitDiag(sink, formatDiag("VODuze WriteRawBlock DID NOT WRITE ALL: blockNumber %f, "
                                  "numBlocks: %ld, errno: %d, %s\n",
                                  asPrinted(sector), long(count), error, std::strerror(error)));
        return kRawShort;
    }
    return kRawOK;
}

int SeekRawBlock(RawDisks& disks, int fd, void* buffer, uint64_t sector, int32_t count)
{
    // Also requires the byte offset to fit in a signed 64-bit file offset, then performs a plain
    // read.
    if (!disks.source(fd) || !transferInRange(sector, count) || sector * 512 > INT64_MAX)
        return kRawSeekFailed;
    return ReadRawBlock(disks, fd, buffer, sector, count);
}

int ReadCDBlock(RawDisks& disks, int fd, void* buffer, uint64_t sector, int32_t count)
{
    uint64_t sectors = 0;
    uint32_t native = 0;
    if (GetDriveSize(disks, fd, sectors, native) != 0)
        return kRawSystemError;
    // The block buffer holds 8192 bytes, so larger or zero native sizes are refused.
    if (native == 0 || native > 8192)
        return kRawShort;
    BlockSource* source = disks.source(fd);
    if (!source || !buffer || count < 0 || count > kMaxRawSectors ||
        !transferInRange(sector, count))
        return kRawSeekFailed;
    // Reads whole native blocks and copies out the requested sectors. For example, with 2048-byte
    // blocks, sector 5 is at offset 2560, reading starts at 2048 with 512 bytes skipped, and the
    // first block supplies 1536 bytes.
    const uint64_t offset = sector * 512;
    uint64_t position = (offset / native) * native;
    size_t skip = static_cast<size_t>(offset - position);
    const size_t wanted = static_cast<size_t>(count) * 512;
    size_t done = 0;
    uint8_t block[8192];
    while (done < wanted) {
        const ssize_t got = source->readAt(block, native, position);
        if (got < 0)
            return kRawSystemError;
        if (got == 0)
            return kRawNothing;
        // A block that ends inside the skipped part yields kRawShort.
        const size_t available = static_cast<size_t>(got) > skip ? size_t(got) - skip : 0;
        if (available == 0)
            return kRawShort;
        const size_t take = std::min(available, wanted - done);
        std::memcpy(static_cast<uint8_t*>(buffer) + done, block + skip, take);
        done += take;
        skip = 0;
        position += native;
    }
    return kRawOK;
}

int SeekCDBlock(RawDisks& disks, int fd, void* buffer, uint64_t sector, int32_t count)
{
    return ReadCDBlock(disks, fd, buffer, sector, count);
}

int SetRawString(char* dst, size_t dstSize, const char* path, uint8_t wholeDisk)
{
    if (!dst || !path)
        return -1;
    const std::string p(path);
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return -1;
    // Inserts "r" before the last component, so "/dev/disk2s1" becomes "/dev/rdisk2s1"; wholeDisk
    // then cuts at the last 's' after that "r", giving "/dev/rdisk2". Returns -1 when there is no
    // slash or the result and its terminator do not fit dstSize.
    std::string raw = p.substr(0, slash) + "/r" + p.substr(slash + 1);
    if (wholeDisk) {
        const size_t s = raw.rfind('s');
        if (s != std::string::npos && s > slash + 1)
            raw.resize(s);
    }
    if (raw.size() + 1 > dstSize)
        return -1;
    std::memcpy(dst, raw.c_str(), raw.size() + 1);
    return 0;
}

int GetMountedVolumes(const std::string& mountInfoPath, std::vector<MountRecord>& out)
{
    out.clear();
    std::ifstream in(mountInfoPath, std::ios::binary);
    if (!in)
        return -1;
    // A mount table is small; a runaway file is not read beyond 16 MiB.
    std::string text;
    char chunk[65536];
    // The size is checked before each 64 KiB read, so the text can end up to one chunk past 16
    // MiB.
    while (text.size() < (16u << 20) && in.read(chunk, sizeof chunk).gcount() > 0)
        text.append(chunk, static_cast<size_t>(in.gcount()));
    for (const zk::MountEntry& entry : zk::MountTable::parse(text)) {
        MountRecord rec;
        rec.mountPoint = entry.mountPoint;
        rec.device = entry.source;
        rec.fsType = entry.fsType;
        // The device number built from major and minor is compared with st_rdev in
        // GetVolumeMountOnPoint.
        rec.deviceNumber = makedev(entry.major, entry.minor);
        rec.kernelName = entry.device;
        out.push_back(std::move(rec));
    }
    return 0;
}

namespace {

// The file a loop device (or the loop device of a partition) reads, or "".
std::string loopBackingFile(const std::string& kernelName)
{
    // Only kernel names starting with "loop" qualify; a partition name is mapped to its whole
    // disk, and an unreadable sysfs file gives "".
    if (kernelName.rfind("loop", 0) != 0)
        return {};
    const std::string disk = zk::DeviceNames::wholeDisk(kernelName).value_or(kernelName);
    std::ifstream in(zk::SystemPaths::sysRoot() + "/block/" + disk + "/loop/backing_file");
    std::string file;
    std::getline(in, file);
    return file;
}

} // namespace

std::string GetVolumeMountOnPoint(const std::string& mountInfoPath, const std::string& devicePath)
{
    std::vector<MountRecord> mounts;
    if (GetMountedVolumes(mountInfoPath, mounts) != 0)
        return {};
    struct stat st {};
    const bool exists = ::stat(devicePath.c_str(), &st) == 0;
    const bool isBlock = exists && S_ISBLK(st.st_mode);
    // An image file is mounted when a loop device reading it is.
    std::string realImage;
    if (exists && S_ISREG(st.st_mode)) {
        std::error_code ec;
        // On failure canonical returns an empty path, which skips the loop-device test.
        realImage = std::filesystem::canonical(devicePath, ec).string();
    }
    // Matches in order: the same device string, the same device number for a block device, or a
    // loop device backed by the canonical path of a regular image file. Returns the first matching
    // mount point, or "" when nothing matches or the table cannot be read.
    for (const MountRecord& m : mounts) {
        if (m.device == devicePath)
            return m.mountPoint;
        if (isBlock && m.deviceNumber == st.st_rdev)
            return m.mountPoint;
        if (!realImage.empty() && !m.kernelName.empty() &&
            loopBackingFile(m.kernelName) == realImage)
            return m.mountPoint;
    }
    return {};
}

std::string GetVolumeOnDrive(const std::string& mountInfoPath, const std::string& devicePrefix)
{
    std::vector<MountRecord> mounts;
    GetMountedVolumes(mountInfoPath, mounts);
    // A table that cannot be read leaves the list empty, so the result is "".
    for (const MountRecord& m : mounts)
        if (m.device.compare(0, devicePrefix.size(), devicePrefix) == 0)
            return m.mountPoint;
    return {};
}

std::string GetVolumeMountPoint(const std::string& mountInfoPath, const std::string& suffix)
{
    std::vector<MountRecord> mounts;
    GetMountedVolumes(mountInfoPath, mounts);
    // Returns the device of the first mount point that ends with suffix.
    for (const MountRecord& m : mounts)
        if (m.mountPoint.size() >= suffix.size() &&
            m.mountPoint.compare(m.mountPoint.size() - suffix.size(), suffix.size(), suffix) == 0)
            return m.device;
    return {};
}

int DoCheckForDevEntry(RawDisks& disks, DriveProbeRec& rec)
{
    // A mounted device gets probeStatus 0; an unmounted one that opens read-only keeps -98, and
    // one that fails to open returns -99.
    rec.probeStatus = -98;
    if (!GetVolumeMountOnPoint(disks.mountInfoPath(), rec.devicePath).empty()) {
        rec.probeStatus = 0;
        return 0;
    }
    const int fd = OpenRawDiskFile(disks, rec.devicePath, kOpenReadOnly);
    if (fd <= 0)
        return -99;
    CloseDisk(disks, fd);
    return 0;
}

int DoPipedCommand(const std::vector<std::string>& argv)
{
    std::string ignored;
    return SendPipedCommand(argv, ignored, 0);
}

// Returns 13 when argv is empty or the program cannot start, and 14 when it runs but does not
// succeed, with its output still in text. Returns 0 on success, after removing one trailing
// newline.
int SendPipedCommand(const std::vector<std::string>& argv, std::string& text, size_t maxBytes)
{
    text.clear();
    if (argv.empty())
        return 13;
    zk::ProcessOptions options;
    options.maxOutputBytes = maxBytes;
    const zk::ProcessResult result =
        zk::runProcess(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), options);
    if (!result.started)
        return 13;
    text = result.out;
    if (!result.succeeded())
        return 14;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return 0;
}

} // namespace zk::engine
