/*
 * Provides block transfers in 512-byte sectors over a ZKRawDevice, zero-filled handle allocation,
 * lookups over the mount table, a chunked CRC-32 through zlib, and a reboot request sent to
 * logind. The block functions turn sector numbers into byte offsets and accept only whole
 * transfers, so a short read or write is an error. Each mount lookup has one form that reads
 * MountTable itself and one that takes a table, so several lookups can share one snapshot. The
 * file-ID and date helpers only report that no such volume can be reached.
 */
#include "zk/raw_volume.h"

#include "zk/MountTable.h"
#include "zk/ToolMap.h"
#include "zk/ZKPartitionMap.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace zk {

// ---- Blocks -----------------------------------------------------------------------

std::int16_t ReadRawBlock(ZKRawDevice& device, void* buffer, std::uint64_t firstBlock, std::uint32_t count)
{
    // Sectors are always 512 bytes here, whatever block size the device was given. Example:
    // firstBlock 3 and count 2 cover bytes 1536 to 2559.
    std::uint64_t bytes = static_cast<std::uint64_t>(count) * 512;
    // The byte count must fit the uint32 length readFromOffset takes, and firstBlock*512 must stay
    // a non-negative int64 offset.
    if (!buffer || bytes > 0xFFFFFFFFull || firstBlock > static_cast<std::uint64_t>(INT64_MAX) / 512)
        return kZKRawReadErr;
    auto data = device.readFromOffset(static_cast<std::int64_t>(firstBlock * 512), static_cast<std::uint32_t>(bytes));
    // A short read, such as one clipped at the end of the device's window, fails the whole call
    // and copies nothing into buffer.
    if (!data || data->size() < bytes)
        return kZKRawReadErr;
    std::memcpy(buffer, data->data(), bytes);
    return kZKRawNoErr;
}

std::int16_t WriteRawBlock(ZKRawDevice& device, const void* buffer, std::uint64_t firstBlock, std::uint32_t count)
{
    std::uint64_t bytes = static_cast<std::uint64_t>(count) * 512;
    // writeToOffset reports at most 0xFFFFFFFE bytes and uses 0xFFFFFFFF for failure, so byte
    // counts from 0xFFFFFFFF up are refused here.
    if (!buffer || bytes >= 0xFFFFFFFFull || firstBlock > static_cast<std::uint64_t>(INT64_MAX) / 512)
        return kZKRawWriteErr;
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    Data data(p, p + bytes);
    std::uint32_t written = device.writeToOffset(static_cast<std::int64_t>(firstBlock * 512), data);
    // Only a complete write counts; a partial one returns the error even though its bytes reached
    // the device.
    return written == bytes ? kZKRawNoErr : kZKRawWriteErr;
}

// ---- Handles ------------------------------------------------------------------------

ZKHandle TempNewHandleClear(std::int32_t size, std::int16_t& err)
{
    ZKHandle handle;
    err = kZKRawNoErr;
    // A negative size is refused as out of memory rather than converted to a huge size_t.
    if (size < 0) {
        err = kZKMemFullErr;
    } else {
        try {
            handle = std::make_shared<Data>(static_cast<std::size_t>(size), 0);
        } catch (const std::bad_alloc&) {
            err = kZKMemFullErr;
        }
    }
    // Each failure is logged and reported as kZKMemFullErr, and the handle returned is then empty.
    if (err != kZKRawNoErr || !handle) {
        std::fprintf(stderr, "TempNewHandleClear size = %ld, err = %d \n", static_cast<long>(size),
                     static_cast<int>(err));
        err = kZKMemFullErr;
    }
    return handle;
}

// ---- Names and mounts ----------------------------------------------------------------

std::int16_t GetDiskNameString(std::string& destination, const std::string& devicePath)
{
    destination.clear();
    auto slash = devicePath.rfind('/');
    // A path with no slash is rejected with -1 and destination left empty.
    if (slash == std::string::npos)
        return -1;
    std::string name = devicePath.substr(slash + 1);
    // Which disk a partition belongs to is sysfs's answer, not a rule on the name.
    auto whole = name.empty() ? std::nullopt : ZKGetDeviceBSDNameFromAnyBSDName(name);
    // When the whole-disk lookup gives nothing, the partition's own name is used. So "/dev/sdb1"
    // yields its whole disk's name when one is found, and "sdb1" otherwise.
    destination = whole ? *whole : name;
    return 0;
}

std::int16_t GetMountedVolumes(std::int16_t& count, std::vector<MountEntry>& mounts)
{
    mounts = MountTable::read();
    // count is clamped to INT16_MAX while mounts keeps every entry, so count may be smaller than
    // mounts.size().
    count = static_cast<std::int16_t>(std::min<std::size_t>(mounts.size(), INT16_MAX));
    return 0;
}

namespace {

std::string withoutOneTrailingSlash(std::string text)
{
    // Only one slash is removed and "/" itself is kept, so "/mnt/x/" becomes "/mnt/x".
    if (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// True when `path` ends with `tail` as whole components: equal, or the text
// before the tail ends with "/" (a tail that begins with "/" must match the
// whole path).
bool endsWithComponents(const std::string& path, const std::string& tail)
{
    if (tail.empty() || path.size() < tail.size())
        return false;
    if (path.compare(path.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    if (path.size() == tail.size())
        return true;
    // Example: path "/mnt/data" matches tail "data" and "mnt/data". It does not match "ata", which
    // is preceded by 't', nor "/data", since a leading slash needs the whole path.
    return tail.front() != '/' && path[path.size() - tail.size() - 1] == '/';
}

} // namespace

void GetVolumeMountOnPoint(std::string& destination, const std::string& devicePath)
{
    GetVolumeMountOnPoint(destination, devicePath, MountTable::read());
}

std::string GetVolumeMountPoint(std::string& destination, const std::string& mountPath)
{
    return GetVolumeMountPoint(destination, mountPath, MountTable::read());
}

void GetVolumeMountOnPoint(std::string& destination, const std::string& devicePath,
                           const std::vector<MountEntry>& table)
{
    destination.clear();
    std::string device = withoutOneTrailingSlash(devicePath);
    for (const MountEntry& m : table) {
        // Sources compare as exact strings and the first match wins; with no match destination
        // stays empty.
        if (m.source == device) {
            destination = m.mountPoint;
            return;
        }
    }
}

std::string GetVolumeMountPoint(std::string& destination, const std::string& mountPath,
                                const std::vector<MountEntry>& table)
{
    destination.clear();
    std::string tail = withoutOneTrailingSlash(mountPath);
    for (const MountEntry& m : table) {
        // The first mount point ending with the given components wins, so a short tail such as
        // "data" picks whichever matching mount comes first in the table.
        if (endsWithComponents(m.mountPoint, tail)) {
            destination = m.source;
            break;
        }
    }
    return destination;
}

// ---- File Manager helpers ---------------------------------------------------------------

std::int16_t FSBumpDate(const std::string& itemPath)
{
    struct stat st {};
    // Only an item that cannot be stat'ed gets kZKFileNotFoundErr. An existing item still gets
    // kZKNoSuchVolumeErr, and nothing on disk changes.
    if (itemPath.empty() || ::lstat(itemPath.c_str(), &st) != 0)
        return kZKFileNotFoundErr;
    // The content date of an HFS catalog record cannot be set through Linux's
    // drivers, and no HFS volume is mounted through a File Manager here.
    return kZKNoSuchVolumeErr;
}

std::int16_t FSResolveFileIDRef(std::int16_t, std::uint32_t, std::string&)
{
    // Resolving a catalog file ID needs the File Manager of a mounted HFS
    // volume; Linux offers no lookup by file ID.
    return kZKNoSuchVolumeErr;
}

std::int16_t FSGetMountedVolumes(std::vector<std::string>& volumes, std::int16_t& count)
{
    return FSGetMountedVolumes(volumes, count, MountTable::read());
}

std::int16_t FSGetMountedVolumes(std::vector<std::string>& volumes, std::int16_t& count,
                                 const std::vector<MountEntry>& table)
{
    volumes.clear();
    for (const MountEntry& m : table) {
        // Only hfs and hfsplus mounts are listed, at most INT16_MAX of them, so that count always
        // fits.
        if ((m.fsType == "hfs" || m.fsType == "hfsplus") && volumes.size() < INT16_MAX)
            volumes.push_back(m.mountPoint);
    }
    count = static_cast<std::int16_t>(volumes.size());
    return 0;
}

// ---- CRC-32 and restart -------------------------------------------------------------------

std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* buffer, std::size_t length)
{
    // A null buffer returns 0, not the incoming crc.
    if (!buffer)
        return 0;
    uLong value = crc;
    while (length > 0) {
        // zlib's crc32 takes a uInt length, so longer input is fed in chunks of 1<<30 bytes, each
        // continuing from the previous value.
        auto n = static_cast<uInt>(std::min<std::size_t>(length, 1u << 30));
        value = ::crc32(value, buffer, n);
        buffer += n;
        length -= n;
    }
    return static_cast<std::uint32_t>(value);
}

namespace {
// logind's D-Bus command-line client, reached through the tool map.
constexpr const char* kBusctlTool = "/usr/bin/busctl";
} // namespace

int DoRestart()
{
    const char* session = std::getenv("XDG_SESSION_ID");
    // Unless XDG_SESSION_ID is set and non-empty, the request is refused before any process runs.
    if (!session || !*session) {
        std::fprintf(stderr, "Restart refused: this process has no login session.\n");
        return -1;
    }
    ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    // Calls Reboot on logind's manager object with one boolean argument, true, and allows 30
    // seconds for the call.
    ProcessResult result = ToolMap::run(kBusctlTool, {"call", "org.freedesktop.login1", "/org/freedesktop/login1",
                                                   "org.freedesktop.login1.Manager", "Reboot", "b", "true"},
                                        options);
    if (!result.succeeded()) {
        // If the tool never started, its launch error is shown; otherwise the text in result.err
        // is.
        std::string why = !result.started ? result.error : result.err;
        std::fprintf(stderr, "Restart refused: the login manager did not accept the request: %s\n", why.c_str());
        return -1;
    }
    return 0;
}

} // namespace zk
