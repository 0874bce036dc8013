/*
 * Wraps outside file-system tools as test oracles: the free functions run fsck.hfsplus and the
 * sleuthkit tools fls, icat, istat and tsk_recover through runTool, parse their text, and report
 * failure as an empty optional or a not-OK result. fls gives paths that userEntries turns into a
 * path-to-inode map, and icat and inlineXattrs read forks and attributes by those inodes. HfsUtils
 * runs hfsutils commands under a private HOME. Its ls, copyOut, copyIn and mkdir name no image, so
 * they act on the volume that an earlier mount chose.
 */
#include "testkit/Oracle.h"

#include "testkit/TempDir.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace testkit {

// Caps captured output at 256 << 20 bytes (256 MiB) and allows 1000 ms of kill grace after the
// timeout.
zk::ProcessResult runTool(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout, std::vector<std::string> environment)
{
    zk::ProcessOptions o;
    o.timeout = timeout;
    o.killGrace = 1000ms;
    o.maxOutputBytes = 256u << 20;
    o.environment = std::move(environment);
    return zk::runProcess(program, args, o);
}

// An unopenable path throws std::runtime_error, so an empty result always means an empty file.
Bytes readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

namespace {

// The run is OK only when the tool succeeds and its joined stdout and stderr contain "appears to
// be OK". An abnormal exit reports code -1, and a launch failure replaces the text with the launch
// error.
FsckResult fsckRun(const std::string& image, const char* mode, std::chrono::milliseconds timeout)
{
    zk::ProcessResult r = runTool("fsck.hfsplus", {"-f", mode, image}, timeout);
    FsckResult out;
    out.timedOut = r.timedOut;
    out.exitCode = r.exitedNormally() ? r.exitCode : -1;
    out.text = r.out + r.err;
    if (!r.started)
        out.text = "fsck.hfsplus did not start: " + r.error;
    out.ok = r.succeeded() && out.text.find("appears to be OK") != std::string::npos;
    return out;
}

} // namespace

// When offset and size are both zero, the image is checked in place. Otherwise the slice is copied
// to a temporary file, and size zero means the rest of the image: offset 20480 in a 1048576-byte
// image checks 1028096 bytes. Slices out of range return not OK without running fsck.
FsckResult fsckCheck(const std::string& image, std::uint64_t volumeOffset, std::uint64_t volumeSize,
                     std::chrono::milliseconds timeout)
{
    if (volumeOffset == 0 && volumeSize == 0)
        return fsckRun(image, "-n", timeout);
    Bytes all = readFile(image);
    if (volumeOffset > all.size())
        return {false, false, -1, "volume offset beyond the image"};
    std::uint64_t size = volumeSize ? volumeSize : all.size() - volumeOffset;
    if (size > all.size() - volumeOffset)
        return {false, false, -1, "volume runs beyond the image"};
    TempDir dir("zk-fsck");
    writeFile(dir.file("volume.img"),
              Bytes(all.begin() + std::ptrdiff_t(volumeOffset), all.begin() + std::ptrdiff_t(volumeOffset + size)));
    return fsckRun(dir.file("volume.img"), "-n", timeout);
}

FsckResult fsckRepair(const std::string& image, std::chrono::milliseconds timeout)
{
    return fsckRun(image, "-y", timeout);
}

// Each line is split at its first space and first tab: "r/r * 25:\tdir/old" gives type "r/r",
// deleted, inode 25 (strtoul stops at the colon) and path "dir/old". Lines without a space before
// the tab are skipped.
std::optional<std::vector<FlsEntry>> fls(const std::string& image, std::uint64_t sectorOffset,
                                         std::chrono::milliseconds timeout)
{
    std::vector<std::string> args = {"-r", "-p"};
    if (sectorOffset) {
        args.push_back("-o");
        args.push_back(std::to_string(sectorOffset));
    }
    args.push_back(image);
    zk::ProcessResult r = runTool("fls", args, timeout);
    if (!r.succeeded())
        return std::nullopt;
    std::vector<FlsEntry> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t tab = line.find('\t');
        std::size_t space = line.find(' ');
        if (tab == std::string::npos || space == std::string::npos || space > tab)
            continue;
        FlsEntry e;
        e.type = line.substr(0, space);
        std::string mid = line.substr(space + 1, tab - space - 1);
        if (!mid.empty() && mid[0] == '*') {
            e.deleted = true;
            mid = mid.substr(mid.find_first_not_of("* "));
        }
        e.inode = std::uint32_t(std::strtoul(mid.c_str(), nullptr, 10));
        e.path = line.substr(tab + 1);
        out.push_back(std::move(e));
    }
    return out;
}

// Drops deleted entries and names starting with '$', and adds a leading slash, so "Documents/x"
// becomes "/Documents/x".
std::map<std::string, std::uint32_t> userEntries(const std::vector<FlsEntry>& entries)
{
    std::map<std::string, std::uint32_t> out;
    for (const FlsEntry& e : entries)
        if (!e.deleted && !e.path.empty() && e.path[0] != '$')
            out["/" + e.path] = e.inode;
    return out;
}

std::optional<Bytes> icat(const std::string& image, std::uint32_t inode, std::uint64_t sectorOffset,
                          const std::string& attributeType, std::chrono::milliseconds timeout)
{
    std::vector<std::string> args;
    if (sectorOffset) {
        args.push_back("-o");
        args.push_back(std::to_string(sectorOffset));
    }
    args.push_back(image);
    // Inode 17 with type "4353" becomes "17-4353"; an empty type passes the bare inode.
    args.push_back(std::to_string(inode) + (attributeType.empty() ? "" : "-" + attributeType));
    zk::ProcessResult r = runTool("icat", args, timeout);
    // Output cut at the size cap is refused, so a partial fork is never compared as data.
    if (!r.succeeded() || r.outTruncated)
        return std::nullopt;
    return Bytes(r.out.begin(), r.out.end());
}

std::optional<std::map<std::string, Bytes>> inlineXattrs(const std::string& image, std::uint32_t inode,
                                                         std::uint64_t sectorOffset, std::chrono::milliseconds timeout)
{
    std::vector<std::string> args;
    if (sectorOffset) {
        args.push_back("-o");
        args.push_back(std::to_string(sectorOffset));
    }
    args.push_back(image);
    args.push_back(std::to_string(inode));
    zk::ProcessResult r = runTool("istat", args, timeout);
    if (!r.succeeded())
        return std::nullopt;
    // "Type: ExATTR (4354-2)   Name: com.example.small   Resident   size: 3"
    std::map<std::string, Bytes> out;
    std::istringstream in(r.out);
    std::string line;
    const std::string tag = "Type: ExATTR (4354-";
    while (std::getline(in, line)) {
        std::size_t t = line.find(tag);
        std::size_t n = line.find("Name: ");
        if (t == std::string::npos || n == std::string::npos)
            continue;
        // For the sample line the id is "2", the text up to ')'. The name runs from "Name: " to
        // the next three spaces, giving "com.example.small". Its value is then read as attribute
        // "4354-2", and one failed read fails the whole call.
        std::string id = line.substr(t + tag.size(), line.find(')', t) - t - tag.size());
        std::size_t nameEnd = line.find("   ", n + 6);
        std::string name = line.substr(n + 6, nameEnd == std::string::npos ? std::string::npos : nameEnd - n - 6);
        auto value = icat(image, inode, sectorOffset, "4354-" + id, timeout);
        if (!value)
            return std::nullopt;
        out[name] = *value;
    }
    return out;
}

// Files are read while the temporary folder still exists and are keyed by their path under it,
// with a leading slash. Any directory iteration error discards the partial map.
std::optional<std::map<std::string, Bytes>> recoverAll(const std::string& image, std::uint64_t sectorOffset,
                                                       std::chrono::milliseconds timeout)
{
    TempDir dir("zk-recover");
    std::vector<std::string> args = {"-a"};
    if (sectorOffset) {
        args.push_back("-o");
        args.push_back(std::to_string(sectorOffset));
    }
    args.push_back(image);
    args.push_back(dir.file("out"));
    if (!runTool("tsk_recover", args, timeout).succeeded())
        return std::nullopt;
    std::map<std::string, Bytes> out;
    std::error_code ec;
    std::filesystem::path base = dir.file("out");
    for (auto it = std::filesystem::recursive_directory_iterator(base, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file())
            out["/" + std::filesystem::relative(it->path(), base).string()] = readFile(it->path().string());
    }
    if (ec)
        return std::nullopt;
    return out;
}

// Produces lowercase hex, two characters per byte, so SHA-256 gives 64 characters.
std::string sha256(const Bytes& bytes)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::optional<std::string> sha256File(const std::string& path)
{
    try {
        return sha256(readFile(path));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- hfsutils ------------------------------------------------------------------

HfsUtils::HfsUtils() = default;

HfsUtils::~HfsUtils()
{
    unmount();
}

// HOME points at this object's own folder, so its hfsutils commands share state with each other
// but not with other instances; each command gets 30 s.
zk::ProcessResult HfsUtils::run(const std::string& tool, const std::vector<std::string>& args)
{
    return runTool(tool, args, 30s, {"HOME=" + mHome.path()});
}

// Partition 0 sends no partition argument. The mounted flag follows hmount's result, so unmount,
// which the destructor also runs, calls humount only after a successful mount.
bool HfsUtils::mount(const std::string& image, int partition)
{
    std::vector<std::string> args = {image};
    if (partition)
        args.push_back(std::to_string(partition));
    mMounted = run("hmount", args).succeeded();
    return mMounted;
}

std::optional<std::vector<std::string>> HfsUtils::ls(const std::string& hfsPath)
{
    zk::ProcessResult r = run("hls", {"-1a", hfsPath});
    if (!r.succeeded())
        return std::nullopt;
    std::vector<std::string> names;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) names.push_back(line);
    return names;
}

// Copies in raw mode to a temporary file, which is removed after it is read back.
std::optional<Bytes> HfsUtils::copyOut(const std::string& hfsPath)
{
    TempDir dir("zk-hcopy");
    if (!run("hcopy", {"-r", hfsPath, dir.file("out")}).succeeded())
        return std::nullopt;
    return readFile(dir.file("out"));
}

bool HfsUtils::copyIn(const std::string& localPath, const std::string& hfsPath)
{
    return run("hcopy", {"-r", localPath, hfsPath}).succeeded();
}

bool HfsUtils::mkdir(const std::string& hfsPath) { return run("hmkdir", {hfsPath}).succeeded(); }

void HfsUtils::unmount()
{
    if (mMounted)
        run("humount", {});
    mMounted = false;
}

} // namespace testkit
