#include "zk/engine/work_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "zk/SystemPaths.h"

namespace zk::engine {

namespace {

// File systems whose data lives elsewhere: a work file there is not local.
bool remoteFileSystem(unsigned long type)
{
    switch (type) {
    case 0x6969UL:       // NFS
    case 0x517BUL:       // SMB
    case 0xFF534D42UL:   // CIFS
    case 0xFE534D42UL:   // SMB2
    case 0x564C7AUL:     // NCP
    case 0x47504653UL:   // GPFS
    case 0x00C36400UL:   // Ceph
    case 0x5346414FUL:   // AFS
    case 0x65735546UL:   // FUSE
        return true;
    default:
        return false;
    }
}

// File systems kept in memory: no relief when memory is short.
bool memoryFileSystem(unsigned long type)
{
    return type == 0x01021994UL /* tmpfs */ || type == 0x858458F6UL /* ramfs */;
}

} // namespace

int createPrivateWorkFile(const std::string& dir, const std::string& name, uint64_t bytes,
                          bool diskBacked, std::string& path)
{
    path.clear();
    if (dir.empty() || name.empty() || name.find('/') != std::string::npos)
        return -1;
    struct statfs fs {};
    if (::statfs(dir.c_str(), &fs) != 0)
        return -1;
    const auto type = static_cast<unsigned long>(fs.f_type);
    if (remoteFileSystem(type) || (diskBacked && memoryFileSystem(type)))
        return -1;
    struct statvfs vfs {};
    if (::statvfs(dir.c_str(), &vfs) != 0)
        return -1;
    // Room for the file twice over, as a work file must not fill its volume.
    const unsigned __int128 room = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
    if (room <= static_cast<unsigned __int128>(bytes) * 2)
        return -1;
    const std::string full = dir + "/" + name;
    const int fd = ::open(full.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    if (bytes > 0 && ::posix_fallocate(fd, 0, static_cast<off_t>(bytes)) != 0) {
        ::close(fd);
        ::unlink(full.c_str());
        return -1;
    }
    path = full;
    return fd;
}

std::string defaultWorkFileDir()
{
    const std::string dir =
        zk::SystemPaths::path("/var/tmp") + "/corvane-work-" + std::to_string(::geteuid());
    return zk::SystemPaths::ensurePrivateDir(dir) ? dir : std::string();
}

} // namespace zk::engine
