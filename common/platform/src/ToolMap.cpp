#include "zk/ToolMap.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#ifndef ZK_BUILD_DIR
#define ZK_BUILD_DIR ""
#endif

namespace zk {
namespace {

// Original tools that Linux has under another or the same name.
struct NativeTool {
    std::string_view original;
    std::string_view program;
};
constexpr NativeTool kNative[] = {
    {"/sbin/fsck_hfs", "fsck.hfsplus"},
    {"/sbin/newfs_hfs", "mkfs.hfsplus"},
    {"/sbin/newfs_msdos", "mkfs.fat"},
    {"/usr/bin/rsync", "rsync"},
    {"/usr/sbin/tcpdump", "tcpdump"},
    {"/sbin/ping", "ping"},
    {"/bin/rm", "rm"},
    {"/bin/cp", "cp"},
    {"/bin/mkdir", "mkdir"},
    {"/bin/chmod", "chmod"},
    {"/usr/sbin/chown", "chown"},
    {"/usr/bin/open", "xdg-open"},
    {"/usr/sbin/dmidecode", "dmidecode"},
    {"/usr/bin/busctl", "busctl"},
};

// Searched in this order; the first executable regular file wins.
constexpr std::string_view kSystemFolders[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

std::mutex gLock;
// std::less<> lets find take a string_view without building a string.
std::map<std::string, std::string, std::less<>> gOverrides;

const NativeTool* nativeEntry(std::string_view original) {
    for (const NativeTool& t : kNative)
        if (t.original == original)
            return &t;
    return nullptr;
}

// A path without '/' is returned whole; a trailing '/' gives "".
std::string fileName(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// stat follows symbolic links, and access checks execute permission for the real user.
bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

} // namespace

std::string ToolMap::linuxName(std::string_view original) {
    if (const NativeTool* t = nativeEntry(original))
        return std::string(t->program);
    return fileName(original);
}

ToolMap::Kind ToolMap::kind(std::string_view original) {
    return nativeEntry(original) ? Kind::Native : Kind::StandIn;
}

std::vector<std::string> ToolMap::standInCandidates(std::string_view name) {
    std::vector<std::string> out;
    std::string n(name);
    if (n.empty() || n.find('/') != std::string::npos || n == "." || n == "..")
        return out;
    if (const char* dir = std::getenv("ZK_STANDINS_DIR"); dir && *dir == '/') {
        out.push_back(std::string(dir) + "/" + n + "/" + n);
        out.push_back(std::string(dir) + "/" + n);
    }
    if (std::string_view build = ZK_BUILD_DIR; !build.empty())
        out.push_back(std::string(build) + "/tools/stand-ins/" + n + "/" + n);
    return out;
}

std::optional<std::string> ToolMap::resolve(std::string_view original) {
    {
        std::lock_guard g(gLock);
        if (auto it = gOverrides.find(original); it != gOverrides.end())
            return it->second;
    }
    std::string name = linuxName(original);
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    if (kind(original) == Kind::Native) {
        for (std::string_view folder : kSystemFolders) {
            std::string candidate = std::string(folder) + "/" + name;
            if (isExecutableFile(candidate))
                return candidate;
        }
        return std::nullopt;
    }
    for (const std::string& candidate : standInCandidates(name))
        if (isExecutableFile(candidate))
            return candidate;
    return std::nullopt;
}

ProcessResult ToolMap::run(std::string_view original, const std::vector<std::string>& args,
                           const ProcessOptions& options) {
    auto program = resolve(original);
    if (!program) {
        ProcessResult r;
        // The message names both the given path and the mapped name.
        r.error = "tool not available: " + std::string(original) + " (" + linuxName(original) + ")";
        return r;
    }
    return runProcess(*program, args, options);
}

// nullopt removes the override, so resolve searches normally again.
void ToolMap::setOverrideForTesting(const std::string& original, std::optional<std::string> program) {
    std::lock_guard g(gLock);
    if (program)
        gOverrides[original] = *program;
    else
        gOverrides.erase(original);
}

} // namespace zk
