// diskutil stand-in: mounts and unmounts volumes and disks the Linux way and
// prints the lines its callers read. What Linux cannot do is said plainly,
// with a non-zero exit status.
#include "diskutil_verbs.h"
#include "standin_volumes.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace zk::standin;

namespace {

int usage() {
    std::fprintf(stderr, "Usage: diskutil mount|mountDisk|unmount|unmountDisk [force] device\n");
    return 1;
}

// The argument may be a node path, a bare kernel name or the folder a volume is mounted on.
// mountVolume answers the existing mount point for a volume that is already mounted, so mounting
// it again still prints the "mounted" line and exits 0. Callers read the stdout line, and the
// reason goes to stderr.
int doMount(const std::string& arg) {
    std::string dev = resolveDevice(arg);
    if (dev.empty()) {
        std::fprintf(stderr, "Unable to find disk for %s\n", arg.c_str());
        return 1;
    }
    std::string error;
    std::string mnt = mountVolume(dev, &error);
    if (mnt.empty()) {
        std::printf("Volume on %s failed to mount\n", dev.c_str());
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // The name is read after mounting. An unlabelled volume is then named after its new mount
    // folder, for example "Untitled 1", and not only "Untitled".
    std::printf("Volume %s on %s mounted\n", volumeName(dev).c_str(), dev.c_str());
    return 0;
}

// Each partition is tried, or the disk itself when it has none, and the reasons for failures are
// dropped. One mounted volume is enough for exit 0: with an ext4 p2 and an HFS Plus p1, p1 fails,
// p2 mounts, and the result is success.
int doMountDisk(const std::string& arg) {
    std::string dev = resolveDevice(arg);
    if (dev.empty()) {
        std::fprintf(stderr, "Unable to find disk for %s\n", arg.c_str());
        return 1;
    }
    int mounted = 0;
    for (const auto& v : volumesOfDisk(dev)) {
        std::string error;
        if (!mountVolume(v, &error).empty()) ++mounted;
    }
    if (mounted == 0) {
        std::printf("Volume(s) on %s failed to mount\n", dev.c_str());
        return 1;
    }
    std::printf("Volume(s) mounted successfully\n");
    return 0;
}

int doUnmount(const std::string& arg, bool force) {
    std::string dev = resolveDevice(arg);
    if (dev.empty()) {
        std::fprintf(stderr, "Unable to find disk for %s\n", arg.c_str());
        return 1;
    }
    // The name is taken before unmounting, because afterwards mountPointOf is empty. An unlabelled
    // volume would then come back as "Untitled" instead of its folder name.
    std::string name = volumeName(dev);
    std::string error;
    if (!unmountVolume(dev, force, &error)) {
        std::printf("Volume %s on %s failed to unmount\n", name.c_str(), dev.c_str());
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("Volume %s on %s unmounted\n", name.c_str(), dev.c_str());
    return 0;
}

int doUnmountDisk(const std::string& arg, bool force) {
    std::string dev = resolveDevice(arg);
    if (dev.empty()) {
        std::fprintf(stderr, "Unable to find disk for %s\n", arg.c_str());
        return 1;
    }
    std::string error;
    // unmountDisk still tries every volume after a failure, but `error` holds only the first
    // failure.
    if (!unmountDisk(dev, force, &error)) {
        std::printf("Unmount of %s failed: at least one volume could not be unmounted\n", dev.c_str());
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("Unmount of all volumes on %s was successful\n", dev.c_str());
    return 0;
}

} // namespace

// Arguments are laid out as "verb [force] target": the target is always the last argument, and
// "force" counts only as the second of at least three. "unmount force /dev/loop0p1" unmounts with
// force. "unmount force" has size 2, so the target is "force" and force stays false.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    std::string verb = args[0];
    bool force = args.size() > 2 && args[1] == "force";
    std::string target = args.size() > 1 ? args.back() : std::string();
    if (verb == "mount") return target.empty() ? usage() : doMount(target);
    if (verb == "mountDisk") return target.empty() ? usage() : doMountDisk(target);
    if (verb == "unmount" || verb == "umount") return target.empty() ? usage() : doUnmount(target, force);
    if (verb == "unmountDisk" || verb == "umountDisk")
        return target.empty() ? usage() : doUnmountDisk(target, force);
    // Verbs other than the four mount verbs go to runDeviceListVerb, which answers false for a
    // verb it does not know; the status it sets becomes the exit status.
    if (int status = 0; runDeviceListVerb(args, &status)) return status;
    std::fprintf(stderr, "diskutil: %s is not supported on this system\n", verb.c_str());
    return 1;
}
