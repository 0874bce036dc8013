// Shared work of the disk stand-ins (diskutil, hdiutil): run a Linux tool
// without a shell, probe a device with libblkid, mount a volume under the
// volumes root and unmount it again.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zk::standin {

// Runs argv[0] (looked up in PATH) with the given arguments, standard input
// on the null device. Standard output is captured into `output` when given,
// otherwise passed through. Answers the exit status, 128 + signal when the
// tool was killed, or -1 when it could not be started.
int runTool(const std::vector<std::string>& argv, std::string* output = nullptr);

// runTool for a change of the kernel's partition list (partx -d/-a): the
// kernel refuses it while any process holds the partition open, and device
// probes by other programs do so briefly. Tries again for up to about five
// seconds and answers the last status.
int runPartitionTool(const std::vector<std::string>& argv);

// The node path of a device argument: a node path ("/dev/loop0p1") or a bare
// kernel name ("loop0p1"); "" when it names no block device.
std::string resolveDevice(const std::string& arg);

// Low-level probe of a device (TYPE, LABEL, UUID, PTTYPE, ...); empty when
// nothing is recognised.
std::map<std::string, std::string> probe(const std::string& device);

// Where the device is mounted, "" when it is not.
std::string mountPointOf(const std::string& device);

// Mounts the file system of the device under the volumes root, in a folder
// named after its label ("Untitled" without one; " 1", " 2" ... added when
// the name is taken). Answers the mount point, or "" with `error` set.
std::string mountVolume(const std::string& device, std::string* error);

// Unmounts whatever is mounted from the device (every mount of it); removes
// a mount folder the stand-ins made under the volumes root. False with
// `error` set when a mount stays.
bool unmountVolume(const std::string& device, bool force, std::string* error);

// The volume's display name: its label, or the last component of its mount point.
std::string volumeName(const std::string& device);

// The device and its partitions (the device alone when it has none).
std::vector<std::string> volumesOfDisk(const std::string& disk);

// Unmounts every volume of the disk; false with `error` set at the first
// that stays mounted (the rest are still tried).
bool unmountDisk(const std::string& disk, bool force, std::string* error);

// Lets a loop device go: removes its partitions from the kernel's list and
// detaches the image. The volumes must be unmounted first. False with
// `error` set when the device is not a loop device or cannot be released.
bool releaseLoopDevice(const std::string& disk, std::string* error);

} // namespace zk::standin
