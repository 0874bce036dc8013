// disktool stand-in over Linux:
//   -r           refresh: flushes buffers; the device list follows the kernel
//                by itself, so there is nothing more to do
//   -m <device>  mounts a volume under the volumes root
//   -p <device>  unmounts that one volume
//   -u <disk>    unmounts every volume of a disk
//   -e <disk>    ejects a disk: unmounts every volume, then lets a disk image
//                (loop device) go or ejects a removable medium
// Device arguments are kernel names, node paths or mount points; a partition
// given to -e or -u stands for its whole disk. Anything else is refused. The
// exit status is 0 only when the whole request was carried out.
#include "standin_volumes.h"

#include "zk/DeviceNames.h"
#include "zk/DeviceRegistry.h"
#include "zk/SafeFile.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace zk::standin;

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "disktool: %s\n", message.c_str());
    return 1;
}

// Sends one SCSI command without data; true when the device took it.
bool scsiCommand(int fd, const unsigned char (&cdb)[6]) {
    unsigned char sense[32] = {};
    sg_io_hdr_t io {};
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_NONE;
    io.cmd_len = sizeof cdb;
    io.cmdp = const_cast<unsigned char*>(cdb);
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    io.timeout = 10000; // milliseconds
    if (ioctl(fd, SG_IO, &io) != 0) return false;
    return io.status == 0 && io.host_status == 0 && io.driver_status == 0;
}

// Ejects the medium of a removable drive: an optical drive by its own
// request, any other drive by the SCSI commands that allow removal and then
// stop the unit with the eject bit set.
bool ejectMedium(const std::string& disk, bool optical, std::string* error) {
    zk::UniqueFd fd(::open(disk.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        *error = disk + ": " + std::strerror(errno);
        return false;
    }
    if (optical) {
        ioctl(fd.get(), CDROM_LOCKDOOR, 0);
        if (ioctl(fd.get(), CDROMEJECT, 0) == 0) return true;
        *error = disk + ": the drive refused to eject: " + std::strerror(errno);
        return false;
    }
    const unsigned char allowRemoval[6] = {0x1E, 0, 0, 0, 0, 0};
    const unsigned char stopAndEject[6] = {0x1B, 0, 0, 0, 0x02, 0};
    scsiCommand(fd.get(), allowRemoval);
    if (scsiCommand(fd.get(), stopAndEject)) return true;
    *error = disk + ": the drive refused to eject its medium";
    return false;
}

int eject(const std::string& dev) {
    const auto whole = zk::DeviceNames::wholeDisk(dev);
    if (!whole) return fail(dev + " is not a device");
    const std::string disk = zk::DeviceNames::nodePath(*whole);
    const zk::LinuxSysfs sysfs;
    const bool image = whole->rfind("loop", 0) == 0;
    const bool optical = whole->rfind("sr", 0) == 0 || sysfs.read(*whole, "device/type").value_or("") == "5";
    const bool removable = sysfs.read(*whole, "removable").value_or("") == "1";
    if (!image && !optical && !removable) return fail(disk + " has no removable medium and cannot be ejected");
    std::string error;
    if (!unmountDisk(disk, false, &error)) return fail(error);
    const bool ok = image ? releaseLoopDevice(disk, &error) : ejectMedium(disk, optical, &error);
    if (!ok) return fail(error);
    std::printf("%s ejected\n", disk.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "-r") {
        runTool({"sync"});
        return 0;
    }
    const bool known = args.size() == 2 && (args[0] == "-m" || args[0] == "-p" || args[0] == "-u" || args[0] == "-e");
    if (!known) return fail("usage: disktool -r | -m <device> | -p <device> | -u <disk> | -e <disk>");
    const std::string& option = args[0];
    const std::string dev = resolveDevice(args[1]);
    if (dev.empty()) return fail(args[1] + " is not a device");
    std::string error;
    if (option == "-m") {
        const std::string at = mountVolume(dev, &error);
        if (at.empty()) return fail(error);
        std::printf("%s mounted at %s\n", dev.c_str(), at.c_str());
        return 0;
    }
    if (option == "-p") {
        if (!unmountVolume(dev, false, &error)) return fail(dev + ": " + error);
        std::printf("%s unmounted\n", dev.c_str());
        return 0;
    }
    if (option == "-u") {
        const auto whole = zk::DeviceNames::wholeDisk(dev);
        const std::string disk = whole ? zk::DeviceNames::nodePath(*whole) : dev;
        if (!unmountDisk(disk, false, &error)) return fail(error);
        std::printf("%s unmounted\n", disk.c_str());
        return 0;
    }
    return eject(dev);
}
