// Disk control and session commands the volume tools carry with the engine:
// mounting, unmounting, ejecting and refreshing disks through the mapped disk
// tool, logging out, restarting and shutting down through the login manager,
// and simple facts about mounted volumes.
//
// Every command is an argument vector run without a shell. Device names are
// the kernel's; which disk a partition belongs to is asked of DeviceNames,
// never cut from the name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zk::engine {

// Results of the commands.
constexpr int kCommandNotStarted = 13;
constexpr int kCommandFailed = 14;
// The walk for a login session found none (the platform's end-of-list code).
constexpr int kProcNotFound = -600;
// Volume queries: no mounted volume of that name.
constexpr int kNoSuchVolume = -35;

// The last path component ("sdb3" from "/dev/sdb3"); -1 without a "/"
// (destination untouched).
int GetPartitionNameString(std::string& destination, const std::string& path);
// The whole disk of the device the path names ("sdb" for "/dev/sdb3",
// "loop3" for "/dev/loop3p1"), asked of sysfs; a name sysfs does not know
// stays as it is. -1 without a "/" (destination untouched).
int GetDiskNameString(std::string& destination, const std::string& path);

// How commands are run: the default runs the program through the tool map's
// process runner and discards its output (0, 13, 14). Tests replace it.
using CommandRunner = std::function<int(const std::vector<std::string>& argv)>;
void setCommandRunnerForTesting(CommandRunner runner);  // empty restores the default

// sync, then "disktool -r".
int DoRefresh();
// sync, then "disktool -m <partition>"; on success a refresh.
int DoMount(const std::string& devicePath);
// The same with "-p" (unmount one partition).
int DoUnmount(const std::string& devicePath);
// The same with "-e" and the whole disk's name.
int DoEject(const std::string& devicePath);
// Unmounts every volume of the device's disk: "disktool -u <disk>" and a
// refresh, repeated while a volume of the disk is still mounted, at most
// kUnmountAllAttempts times (then kCommandFailed).
constexpr int kUnmountAllAttempts = 5;
int DoUnmountAll(const std::string& devicePath, const std::string& mountInfoPath = "");

// The login session that log-out is sent to: the caller's own session
// (XDG_SESSION_ID), found only when the login manager runs. "" when none.
std::string findLoginSession();
// Log-out of a session, restart and shut-down through the login manager.
// kProcNotFound (nothing sent) when there is no session or no login manager.
int DoLogout();
int DoRestart();
int DoShutdown();
int QuitLogout(const std::string& session);
int QuitRestart(const std::string& session);
int QuitShutdown(const std::string& session);

// Volumes by name: the mounted volume whose mount point's last component is
// the name ("/" for the name of the startup volume). The reference number is
// negative, -(position in the mount table + 1). 0 or kNoSuchVolume; failures
// write "CVCommonSubs GetVolumeRefNum: %s, %s, err: %d\n" to standard error.
int GetVolumeRefNum(int16_t& volumeRef, const std::string& volumeName);
// The number of files in use on the volume (inodes in use); 0 or an error
// (the count then 0).
int GetVolumeFileCount(uint32_t& fileCount, int16_t volumeRef);
int GetVolumeSize(uint64_t& totalBytes, uint64_t& freeBytes, const std::string& volumeName);
// The name of the volume mounted at a path: for "/" the startup volume's own
// label (its last mount-point component when it has none: "/"), for any other
// path the part after the last "/".
int GetVolumeName(std::string& destination, const std::string& mountPath);

} // namespace zk::engine
