// Independent tools as test oracles, each run under a time limit (some of them
// loop for ever on damaged trees): fsck.hfsplus, sleuthkit's fls and icat,
// hfsutils for plain HFS, and SHA-256 hashing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testkit/TempDir.h"
#include "zk/ProcessRunner.h"

namespace testkit {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Runs a program (argv, no shell) with a time limit.
zk::ProcessResult runTool(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout = 60s, std::vector<std::string> environment = {});

struct FsckResult {
    bool ok = false;       // "appears to be OK" and exit status 0
    bool timedOut = false;
    int exitCode = -1;
    std::string text;      // everything fsck printed
};

// fsck.hfsplus -f -n on an image, or on the volume at a byte offset in it
// (copied out to a temporary file, since fsck takes no offset).
FsckResult fsckCheck(const std::string& image, std::uint64_t volumeOffset = 0, std::uint64_t volumeSize = 0,
                     std::chrono::milliseconds timeout = 120s);
// fsck.hfsplus -f -y (repairs in place).
FsckResult fsckRepair(const std::string& image, std::chrono::milliseconds timeout = 120s);

struct FlsEntry {
    std::string type;     // "r/r", "d/d", ...
    std::uint32_t inode = 0;
    std::string path;     // as fls -p prints it, without a leading '/'
    bool deleted = false;
};

// fls -r -p [-o sectorOffset]; nullopt when fls fails or runs out of time.
std::optional<std::vector<FlsEntry>> fls(const std::string& image, std::uint64_t sectorOffset = 0,
                                         std::chrono::milliseconds timeout = 60s);
// The entries of the volume's own files and folders ("/path" -> inode),
// leaving out sleuthkit's "$..." special files.
std::map<std::string, std::uint32_t> userEntries(const std::vector<FlsEntry>& entries);

// icat [-o sectorOffset] image inode[-type]; type 4353 reads the resource fork.
std::optional<Bytes> icat(const std::string& image, std::uint32_t inode, std::uint64_t sectorOffset = 0,
                          const std::string& attributeType = "", std::chrono::milliseconds timeout = 60s);

// The inline extended attributes of a file as sleuthkit reads them (istat for
// the list, icat for each value), name -> bytes. Sleuthkit cannot read files
// whose attributes live in attribute forks: then nullopt.
std::optional<std::map<std::string, Bytes>> inlineXattrs(const std::string& image, std::uint32_t inode,
                                                         std::uint64_t sectorOffset = 0,
                                                         std::chrono::milliseconds timeout = 30s);

// Every allocated file's data fork at once (tsk_recover -a), "/path" -> bytes;
// far quicker than one icat per file on big fixtures. Empty files may be absent.
std::optional<std::map<std::string, Bytes>> recoverAll(const std::string& image, std::uint64_t sectorOffset = 0,
                                                       std::chrono::milliseconds timeout = 120s);

// SHA-256 as lower-case hex.
std::string sha256(const Bytes& bytes);
std::optional<std::string> sha256File(const std::string& path);

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& bytes);

// Plain HFS through hfsutils. Each instance keeps its own HOME (hfsutils
// remember the mounted volume in HOME/.hcwd), removed on destruction.
class HfsUtils {
public:
    HfsUtils();
    ~HfsUtils();
    HfsUtils(const HfsUtils&) = delete;
    HfsUtils& operator=(const HfsUtils&) = delete;

    bool mount(const std::string& image, int partition = 0); // hmount
    std::optional<std::vector<std::string>> ls(const std::string& hfsPath = ":"); // hls -1a
    std::optional<Bytes> copyOut(const std::string& hfsPath);  // hcopy -r
    bool copyIn(const std::string& localPath, const std::string& hfsPath); // hcopy -r
    bool mkdir(const std::string& hfsPath);
    void unmount();
    zk::ProcessResult run(const std::string& tool, const std::vector<std::string>& args);

private:
    TempDir mHome{"zk-hfsutils"};
    bool mMounted = false;
};

} // namespace testkit
