// The tool map: system tools of the original platform, named by their
// original paths, mapped onto Linux programs. Tools Linux has are run
// themselves ("/sbin/fsck_hfs" -> fsck.hfsplus, "/sbin/newfs_hfs" ->
// mkfs.hfsplus, rsync, tcpdump, ping ...); every other tool (diskutil,
// hdiutil, asr, bless, system_profiler, ...) is a stand-in program of this
// project with the tool's own file name.
#pragma once

#include "zk/ProcessRunner.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zk {

class ToolMap {
public:
    enum class Kind { Native, StandIn };

    // "fsck.hfsplus" for "/sbin/fsck_hfs"; the file name itself for a stand-in.
    static std::string linuxName(std::string_view original);
    static Kind kind(std::string_view original);

    // The program to run for an original tool path, or nullopt when it is
    // not installed / not built. Native programs are looked up in the
    // system folders (/usr/sbin, /usr/bin, /sbin, /bin), never in PATH;
    // stand-ins in the folders of standInCandidates().
    static std::optional<std::string> resolve(std::string_view original);

    // Where a stand-in named `name` is looked for, in order:
    // $ZK_STANDINS_DIR/<name>/<name>, $ZK_STANDINS_DIR/<name>, then the build
    // tree's tools/stand-ins/<name>/<name>.
    static std::vector<std::string> standInCandidates(std::string_view name);

    // Runs the tool with argv arguments. A tool that cannot be found gives a
    // result that did not start, with an error naming the tool.
    static ProcessResult run(std::string_view original, const std::vector<std::string>& args,
                             const ProcessOptions& options = {});

    // Points one original tool at another program (nullopt removes the override).
    static void setOverrideForTesting(const std::string& original, std::optional<std::string> program);
};

} // namespace zk
