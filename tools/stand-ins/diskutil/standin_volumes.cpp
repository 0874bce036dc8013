// Shared work of the disk stand-ins.
#include "standin_volumes.h"

#include "zk/DeviceNames.h"
#include "zk/ProcessRunner.h"
#include "zk/SystemPaths.h"
#include "zk/volume_uuid.h"

#include <blkid.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace zk::standin {

// An empty argv answers -1 without starting anything. Without `output`, both streams pass straight
// through. With it, only stderr does, and stdout is collected in the result, capped at 1u << 20 =
// 1048576 bytes.
int runTool(const std::vector<std::string>& argv, std::string* output) {
    if (argv.empty()) return -1;
    ProcessOptions options;
    options.timeout = std::chrono::minutes(5);  // a hung tool must not hang the stand-in
    options.maxOutputBytes = 1u << 20;
    if (!output) {
        options.onStdout = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); };
        options.onStderr = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); };
    } else {
        options.onStderr = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); };
    }
    ProcessResult r = runProcess(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), options);
    // A tool that never started leaves `output` untouched and answers -1, which callers tell apart
    // from a refusal.
    if (!r.started) return -1;
    if (output) *output = r.out;
    // The signal is checked first so a killed tool is never read as a clean exit code. SIGKILL (9)
    // answers 137.
    if (r.signal != 0) return 128 + r.signal;
    return r.exitCode;
}

// Up to 50 tries with 100 ms between them, so about five seconds. The loop stops early on success
// or on -1, since a tool that cannot start will not start on a later try. Output is captured so
// that retries print nothing.
int runPartitionTool(const std::vector<std::string>& argv) {
    int status = -1;
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::string ignored;
        status = runTool(argv, &ignored);
        if (status == 0 || status == -1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return status;
}

std::string resolveDevice(const std::string& arg) {
    if (arg.empty()) return {};
    std::string path = arg;
    // A name without a slash is taken as a bare kernel name, and only a name DeviceNames knows
    // becomes its node path.
    if (arg.find('/') == std::string::npos) {
        if (!DeviceNames::exists(arg)) return {};
        path = DeviceNames::nodePath(arg);
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    // A block device answers the path as given, without canonicalising it. stat follows symlinks,
    // so a link to a node also counts.
    if (S_ISBLK(st.st_mode)) return path;
    // A mount point names the device mounted there.
    if (S_ISDIR(st.st_mode)) {
        std::string mnt;
        std::error_code ec;
        std::string canonical = fs::canonical(path, ec).string();
        // st_dev is the device holding the directory. The directory counts only when it is that
        // device's mount point itself, so a subfolder such as Data/lost+found of a mounted volume
        // answers "".
        if (FindMountOfDevice(st.st_dev, &mnt) && !mnt.empty() && mnt == canonical) {
            if (auto name = DeviceNames::nameForDevNumber(major(st.st_dev), minor(st.st_dev)))
                return DeviceNames::nodePath(*name);
        }
    }
    return {};
}

std::map<std::string, std::string> probe(const std::string& device) {
    std::map<std::string, std::string> out;
    blkid_probe pr = blkid_new_probe_from_filename(device.c_str());
    if (!pr) return out;
    blkid_probe_enable_superblocks(pr, 1);
    // Both superblock values (TYPE, LABEL, UUID) and partition-table values (PTTYPE) are
    // requested. This lets a partitioned disk show its scheme while a bare volume shows its file
    // system.
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
    blkid_probe_enable_partitions(pr, 1);
    if (blkid_do_safeprobe(pr) == 0) {
        int n = blkid_probe_numof_values(pr);
        for (int i = 0; i < n; ++i) {
            const char* name = nullptr;
            const char* data = nullptr;
            std::size_t len = 0;
            // strnlen stops at the first NUL inside len, so a terminating NUL counted in len is
            // not kept in the value.
            if (blkid_probe_get_value(pr, i, &name, &data, &len) == 0 && name && data)
                out[name] = std::string(data, strnlen(data, len));
        }
    }
    blkid_free_probe(pr);
    return out;
}

std::string mountPointOf(const std::string& device) {
    struct stat st {};
    // st_rdev is the device the node stands for, unlike the st_dev used for directories in
    // resolveDevice.
    if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
    std::string mnt;
    if (!FindMountOfDevice(st.st_rdev, &mnt)) return {};
    return mnt;
}

namespace {

// A name usable as one path component.
std::string folderNameFor(const std::string& label) {
    // "." and ".." would not name a new folder. A slash or NUL would split or end the path, so
    // "a/b" becomes "a:b".
    if (label.empty() || label == "." || label == "..") return "Untitled";
    std::string out;
    out.reserve(label.size());
    for (char c : label) out.push_back(c == '/' || c == '\0' ? ':' : c);
    return out;
}

} // namespace

std::string volumeName(const std::string& device) {
    auto p = probe(device);
    if (auto it = p.find("LABEL"); it != p.end() && !it->second.empty()) return it->second;
    std::string mnt = mountPointOf(device);
    if (!mnt.empty()) return fs::path(mnt).filename().string();
    return "Untitled";
}

std::string mountVolume(const std::string& device, std::string* error) {
    std::string already = mountPointOf(device);
    // An existing mount point is answered as is, and no second folder is made.
    if (!already.empty()) return already;
    auto p = probe(device);
    // A device with no recognised file system is refused before any folder is made.
    if (p.find("TYPE") == p.end()) {
        if (error) *error = "no file system recognised";
        return {};
    }
    std::string root = SystemPaths::volumesRoot();
    std::error_code ec;
    fs::create_directories(root, ec);
    auto label = p.find("LABEL");
    std::string base = folderNameFor(label == p.end() ? std::string() : label->second);
    std::string mnt;
    // mkdir serves as the claim on a name. The names tried are "Data", "Data 1" up to "Data 999".
    // EEXIST moves on to the next number, and any other error stops the search.
    for (int i = 0; i < 1000; ++i) {
        std::string candidate = root;
        candidate.append("/").append(base);
        if (i > 0) candidate.append(" ").append(std::to_string(i));
        if (mkdir(candidate.c_str(), 0755) == 0) {
            mnt = candidate;
            break;
        }
        if (errno != EEXIST) break;
    }
    if (mnt.empty()) {
        if (error) *error = "no mount folder could be made under " + root;
        return {};
    }
    std::string out;
    // The mount tool's output is captured so that stdout keeps only the lines this program prints
    // itself.
    int rc = runTool({"mount", "-o", "nosuid,nodev", device, mnt}, &out);
    if (rc != 0) {
        // The folder is removed after a refused mount, so it is not left behind and does not take
        // the name next time.
        rmdir(mnt.c_str());
        if (error) *error = rc == -1 ? "mount could not be started" : "the kernel refused the mount";
        return {};
    }
    return mnt;
}

bool unmountVolume(const std::string& device, bool force, std::string* error) {
    std::string root = SystemPaths::volumesRoot();
    // A device may be mounted more than once; bounded by the table's size.
    for (int i = 0; i < 64; ++i) {
        // mountPointOf is asked again on each pass. Each umount removes one mount, and the loop
        // ends when the device shows no mount.
        std::string mnt = mountPointOf(device);
        if (mnt.empty()) return true;
        if (umount2(mnt.c_str(), force ? MNT_FORCE : 0) != 0) {
            if (error) *error = std::strerror(errno);
            return false;
        }
        // Only folders under the volumes root are removed. The trailing "/" keeps a root of
        // "/Volumes" from matching "/Volumes2/x".
        if (mnt.rfind(root + "/", 0) == 0) rmdir(mnt.c_str());
    }
    if (error) *error = "too many mounts";
    return false;
}

std::vector<std::string> volumesOfDisk(const std::string& disk) {
    std::vector<std::string> out;
    // Only the partitions are answered when there are any. The disk itself is answered only when
    // it has none.
    for (const auto& part : DeviceNames::partitions(disk)) out.push_back(DeviceNames::nodePath(part));
    if (out.empty()) out.push_back(disk);
    return out;
}

bool unmountDisk(const std::string& disk, bool force, std::string* error) {
    bool ok = true;
    for (const std::string& volume : volumesOfDisk(disk)) {
        std::string why;
        if (!unmountVolume(volume, force, &why)) {
            // Later failures keep ok false but leave the first reason in place.
            if (ok && error) *error = volume + ": " + why;
            ok = false;
        }
    }
    return ok;
}

bool releaseLoopDevice(const std::string& disk, std::string* error) {
    const std::string name = DeviceNames::baseName(disk);
    // Only a loop name whose whole disk is the name itself passes, so a partition node is refused
    // here.
    if (name.rfind("loop", 0) != 0 || DeviceNames::wholeDisk(name) != name) {
        if (error) *error = disk + " is not a disk image";
        return false;
    }
    // Best effort: detaching drops what is left of the list once nothing holds it.
    if (!DeviceNames::partitions(name).empty()) runPartitionTool({"partx", "--delete", disk});
    std::string ignored;
    if (runTool({"losetup", "--detach", disk}, &ignored) != 0) {
        if (error) *error = "the loop device could not be released";
        return false;
    }
    return true;
}

} // namespace zk::standin
