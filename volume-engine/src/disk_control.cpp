// Disk control and session commands: argument vectors through the tool map,
// never shell strings.
#include "zk/engine/disk_control.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "zk/DeviceNames.h"
#include "zk/MountTable.h"
#include "zk/ProcessRunner.h"
#include "zk/SystemPaths.h"
#include "zk/ToolMap.h"

namespace zk::engine {

namespace {

// defaultRunner sends only an argv[0] equal to this path through ToolMap::run; every other
// program, busctl included, goes straight to runProcess.
const char* const kDiskTool = "/usr/sbin/disktool";
const char* const kBusCtl = "/usr/bin/busctl";

// These are function-local statics, so the mutex and the slot exist on first use whatever the
// order of static initialization; the mutex guards every read and write of runnerSlot.
std::mutex& runnerMutex()
{
    static std::mutex m;
    return m;
}
// Holds the runner installed by setCommandRunnerForTesting; while it is unset, runCommand falls
// back to defaultRunner.
CommandRunner& runnerSlot()
{
    static CommandRunner r;
    return r;
}

// Runs argv[0] (an original tool path, mapped by the tool map, or a Linux
// program) with the rest as arguments: 0, 13 or 14.
int defaultRunner(const std::vector<std::string>& argv)
{
    // An empty vector has no program to start, so it is reported like a program that did not
    // start.
    if (argv.empty())
        return kCommandNotStarted;
    zk::ProcessOptions options;
    // Output is capped at 64 KiB and each run at two minutes; only whether the process started and
    // whether it succeeded reach the caller.
    options.maxOutputBytes = 64 * 1024;
    options.timeout = std::chrono::minutes(2);
    // The program path is dropped from the arguments, e.g. {kDiskTool, "-m", "sda1"} passes {"-m",
    // "sda1"} to the tool.
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    const zk::ProcessResult result = argv[0] == kDiskTool
                                         ? zk::ToolMap::run(argv[0], args, options)
                                         : zk::runProcess(argv[0], args, options);
    if (!result.started)
        return kCommandNotStarted;
    return result.succeeded() ? 0 : kCommandFailed;
}

int runCommand(const std::vector<std::string>& argv)
{
    // The runner is copied under the lock and called after the lock is released, so a long command
    // never holds the mutex, and a runner that itself calls setCommandRunnerForTesting does not
    // deadlock on the non-recursive mutex.
    CommandRunner runner;
    {
        std::lock_guard<std::mutex> lock(runnerMutex());
        runner = runnerSlot();
    }
    return runner ? runner(argv) : defaultRunner(argv);
}

// Buffers are flushed before the tool changes disk state; the volume list is refreshed only when
// the tool returns 0, and the caller gets the tool's result, not the refresh's.
int diskCommand(const std::string& option, const std::string& name)
{
    ::sync();
    const int result = runCommand({kDiskTool, option, name});
    if (result == 0)
        DoRefresh();
    return result;
}

// The login manager counts as running only when the seats directory exists; the error_code
// overload turns any failure into false instead of throwing.
bool loginManagerRuns()
{
    std::error_code ec;
    return std::filesystem::is_directory(zk::SystemPaths::path("/run/systemd/seats"), ec);
}

// Returns kProcNotFound without running busctl when no login manager is found; otherwise the
// method is called with one boolean argument, sent as false.
int managerCall(const std::string& method)
{
    if (!loginManagerRuns())
        return kProcNotFound;
    return runCommand({kBusCtl, "call", "org.freedesktop.login1", "/org/freedesktop/login1",
                       "org.freedesktop.login1.Manager", method, "b", "false"});
}

// The mount point of the volume called `name`, and its place in the table.
bool findVolume(const std::string& name, std::string& mountPoint, int& position)
{
    // The mount table is read again on each call and the first matching entry wins; position is
    // the index in this read, which GetVolumeRefNum encodes and GetVolumeFileCount decodes against
    // a fresh read.
    const std::vector<zk::MountEntry> table = zk::MountTable::read();
    for (size_t i = 0; i < table.size(); ++i) {
        std::string volumeName;
        GetVolumeName(volumeName, table[i].mountPoint);
        // "/" also matches the root mount point directly, because GetVolumeName gives the root a
        // label or device name rather than "/".
        if (volumeName == name || (name == "/" && table[i].mountPoint == "/")) {
            mountPoint = table[i].mountPoint;
            position = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

} // namespace

// Installing an empty runner makes runCommand use defaultRunner again.
void setCommandRunnerForTesting(CommandRunner runner)
{
    std::lock_guard<std::mutex> lock(runnerMutex());
    runnerSlot() = std::move(runner);
}

// Keeps the text after the last slash, e.g. "/dev/sda1" gives "sda1" and "/dev/" gives ""; with no
// slash it returns -1 and leaves destination unchanged.
int GetPartitionNameString(std::string& destination, const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return -1;
    destination = path.substr(slash + 1);
    return 0;
}

// Uses the whole-disk name from DeviceNames when there is one, else keeps the partition name
// itself; fails only when the path has no slash.
int GetDiskNameString(std::string& destination, const std::string& path)
{
    std::string name;
    if (GetPartitionNameString(name, path) != 0)
        return -1;
    const std::optional<std::string> disk = zk::DeviceNames::wholeDisk(name);
    destination = disk ? *disk : name;
    return 0;
}

int DoRefresh()
{
    ::sync();
    return runCommand({kDiskTool, "-r"});
}

// Mount and unmount act on the partition name, while eject below acts on the whole-disk name; all
// three go through diskCommand, so each success triggers a refresh.
int DoMount(const std::string& devicePath)
{
    std::string name;
    if (GetPartitionNameString(name, devicePath) != 0)
        return -1;
    return diskCommand("-m", name);
}

int DoUnmount(const std::string& devicePath)
{
    std::string name;
    if (GetPartitionNameString(name, devicePath) != 0)
        return -1;
    return diskCommand("-p", name);
}

int DoEject(const std::string& devicePath)
{
    std::string disk;
    if (GetDiskNameString(disk, devicePath) != 0)
        return -1;
    return diskCommand("-e", disk);
}

// Each attempt runs the tool's -u on the whole disk, refreshes and re-reads the mount table; it
// succeeds as soon as no entry's device belongs to the disk. A tool failure returns at once, and
// attempts that all leave a mount return kCommandFailed.
int DoUnmountAll(const std::string& devicePath, const std::string& mountInfoPath)
{
    std::string disk;
    if (GetDiskNameString(disk, devicePath) != 0)
        return -1;
    for (int attempt = 0; attempt < kUnmountAllAttempts; ++attempt) {
        ::sync();
        const int result = runCommand({kDiskTool, "-u", disk});
        if (result != 0)
            return result;
        DoRefresh();
        std::vector<zk::MountEntry> table;
        // An empty mountInfoPath reads the system table; any other path is read as a file and
        // parsed as mount information.
        if (mountInfoPath.empty()) {
            table = zk::MountTable::read();
        } else {
            // The "e" mode flag opens the file close-on-exec; a file that does not open leaves
            // text empty, and that empty text is still parsed.
            FILE* f = std::fopen(mountInfoPath.c_str(), "re");
            std::string text;
            if (f) {
                char buf[4096];
                size_t n;
                // The size check runs before each append, so text stops growing once it holds 16
                // MiB but can exceed that by less than one 4096-byte buffer.
                while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (16u << 20))
                    text.append(buf, n);
                std::fclose(f);
            }
            table = zk::MountTable::parse(text);
        }
        bool stillMounted = false;
        for (const zk::MountEntry& e : table)
            if (!e.device.empty() && zk::DeviceNames::belongsTo(e.device, disk))
                stillMounted = true;
        if (!stillMounted)
            return 0;
    }
    return kCommandFailed;
}

// Gives "" when no login manager runs or when XDG_SESSION_ID is unset, empty, over 64 characters,
// or holds anything besides letters, digits, '_' and '-'; e.g. "c2" is kept and "3 x" is rejected.
// Callers treat "" as no session.
std::string findLoginSession()
{
    if (!loginManagerRuns())
        return "";
    const char* id = std::getenv("XDG_SESSION_ID");
    if (!id || !*id)
        return "";
    // Session identifiers are short words; anything else is not one.
    const std::string session(id);
    if (session.size() > 64)
        return "";
    for (char c : session)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            return "";
    return session;
}

int QuitLogout(const std::string& session)
{
    if (session.empty() || !loginManagerRuns())
        return kProcNotFound;
    return runCommand({kBusCtl, "call", "org.freedesktop.login1", "/org/freedesktop/login1",
                       "org.freedesktop.login1.Manager", "TerminateSession", "s", session});
}

// The session only gates these calls; Reboot and PowerOff receive no session, only the boolean
// false from managerCall.
int QuitRestart(const std::string& session)
{
    return session.empty() ? kProcNotFound : managerCall("Reboot");
}

int QuitShutdown(const std::string& session)
{
    return session.empty() ? kProcNotFound : managerCall("PowerOff");
}

// Each call looks the session up again from the environment, so a session change takes effect at
// the next call.
int DoLogout() { return QuitLogout(findLoginSession()); }
int DoRestart() { return QuitRestart(findLoginSession()); }
int DoShutdown() { return QuitShutdown(findLoginSession()); }

// A mount path other than "/" gives its last component, e.g. "/media/USB" gives "USB" and
// "/mnt/x/" gives ""; this function returns 0 in every case.
int GetVolumeName(std::string& destination, const std::string& mountPath)
{
    if (mountPath != "/") {
        const size_t slash = mountPath.rfind('/');
        destination = slash == std::string::npos ? mountPath : mountPath.substr(slash + 1);
        return 0;
    }
    // The startup volume: the label its file system carries (the links of
    // /dev/disk/by-label), else the name of its device.
    const std::optional<zk::MountEntry> root = zk::MountTable::atMountPoint("/");
    // destination starts as "/", so a root with no table entry or no device name is named "/".
    destination.assign(1, '/');
    if (!root || root->device.empty())
        return 0;
    // The device name is the fallback when no label link resolves to the root device.
    destination = root->device;
    std::error_code ec;
    const std::filesystem::path labels = zk::SystemPaths::devRoot() + "/disk/by-label";
    for (const auto& entry : std::filesystem::directory_iterator(labels, ec)) {
        // canonical follows the label's symlink; a link that fails to resolve sets ec and is
        // skipped, and a missing label directory yields no entries at all.
        const std::filesystem::path target = std::filesystem::canonical(entry.path(), ec);
        if (!ec && target.filename() == root->device) {
            std::string label = entry.path().filename().string();
            // udev escapes characters of labels as \xNN.
            std::string plain;
            for (size_t i = 0; i < label.size(); ++i) {
                // An escape needs a backslash, an 'x' and two more characters, e.g. "My\x20Disk"
                // becomes "My Disk"; a backslash too close to the end is copied unchanged.
                if (label[i] == '\\' && i + 3 < label.size() && label[i + 1] == 'x') {
                    plain += static_cast<char>(std::strtol(label.substr(i + 2, 2).c_str(), nullptr, 16));
                    i += 3;
                } else {
                    plain += label[i];
                }
            }
            destination = plain;
            break;
        }
    }
    return 0;
}

// Table position p becomes reference -(p+1), so the first entry is -1 and index 9 is -10;
// positions above 32766 are rejected so that the value fits in int16_t. On failure volumeRef is 0,
// a line goes to stderr and kNoSuchVolume is returned.
int GetVolumeRefNum(int16_t& volumeRef, const std::string& volumeName)
{
    std::string mountPoint;
    int position = 0;
    if (!findVolume(volumeName, mountPoint, position) || position > 32766) {
        volumeRef = 0;
        std::fprintf(stderr, "CVCommonSubs GetVolumeRefNum: %s, %s, err: %d\n", volumeName.c_str(),
                     (volumeName + ":").c_str(), kNoSuchVolume);
        return kNoSuchVolume;
    }
    volumeRef = static_cast<int16_t>(-(position + 1));
    return 0;
}

int GetVolumeFileCount(uint32_t& fileCount, int16_t volumeRef)
{
    fileCount = 0;
    const std::vector<zk::MountEntry> table = zk::MountTable::read();
    // This reverses GetVolumeRefNum: -1 gives index 0 and -10 gives index 9. Zero and positive
    // references are rejected, and the index is checked against a freshly read table.
    const int position = -static_cast<int>(volumeRef) - 1;
    if (volumeRef >= 0 || position >= static_cast<int>(table.size()))
        return kNoSuchVolume;
    struct statvfs vfs{};
    if (::statvfs(table[static_cast<size_t>(position)].mountPoint.c_str(), &vfs) != 0)
        return kNoSuchVolume;
    // Used inodes are total minus free, clamped to 0 if free exceeds total and to UINT32_MAX if
    // the count is larger than that.
    const uint64_t used = vfs.f_files >= vfs.f_ffree ? vfs.f_files - vfs.f_ffree : 0;
    fileCount = used > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(used);
    return 0;
}

int GetVolumeSize(uint64_t& totalBytes, uint64_t& freeBytes, const std::string& volumeName)
{
    std::string mountPoint;
    int position = 0;
    if (!findVolume(volumeName, mountPoint, position))
        return kNoSuchVolume;
    struct statvfs vfs{};
    if (::statvfs(mountPoint.c_str(), &vfs) != 0)
        return kNoSuchVolume;
    totalBytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    // The free figure uses f_bavail, the blocks open to unprivileged users, not f_bfree; both
    // figures are scaled by the fragment size.
    freeBytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return 0;
}

} // namespace zk::engine
