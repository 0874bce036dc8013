/*
 * Builds reference volumes with outside tools (mkfs.hfsplus, hfsutils, xorriso). Each writer
 * returns an empty optional on success or an error string; xorrisoHfsplus instead returns the
 * volume and writes any error through a pointer. After writing, normaliseWithFsck alternates fsck
 * checks and repairs until the volume checks clean, and the fsck text it gathers is handed back as
 * notes.
 */
#include "testkit/OtherWriters.h"

#include "testkit/Oracle.h"
#include "testkit/TempDir.h"

#include <filesystem>
#include <sstream>

namespace testkit {

namespace {

// Success gives no message. Otherwise the text names the step, then "timed out" or the exit
// status, then stderr and the launch error.
std::optional<std::string> failure(const std::string& what, const zk::ProcessResult& r)
{
    if (r.succeeded())
        return std::nullopt;
    return what + " failed (" + (r.timedOut ? "timed out" : "status " + std::to_string(r.exitCode)) + "): " + r.err +
           r.error;
}

// Removes any old file and recreates it empty before resizing, so the image starts as size bytes
// of zeros. Removal errors are ignored; only a failed resize returns false.
bool makeSizedFile(const std::string& path, std::uint64_t size)
{
    std::error_code ec;
    std::filesystem::remove(path, ec);
    writeFile(path, {});
    std::filesystem::resize_file(path, size, ec);
    return !ec;
}

} // namespace

namespace {

// fsck.hfsplus -f -y until -f -n finds the volume OK (at most three passes).
bool normaliseWithFsck(const std::string& volume, std::string& notes)
{
    // Notes gather only the texts of failing checks and repairs. The check after the third repair
    // decides the result, so fsck checks run at most four times.
    for (int pass = 0; pass < 3; ++pass) {
        FsckResult check = fsckCheck(volume);
        if (check.ok)
            return true;
        notes += check.text;
        notes += fsckRepair(volume).text;
    }
    return fsckCheck(volume).ok;
}

} // namespace

std::optional<std::string> mkfsHfsplus(const std::string& image, const MkfsOptions& o, std::string* fsckNotes)
{
    if (!makeSizedFile(image, o.sizeBytes))
        return "cannot size " + image;
    std::vector<std::string> args = {"-v", o.name};
    if (o.caseSensitive) args.push_back("-s");
    if (o.wrapper) args.push_back("-w");
    if (o.blockSize) { args.push_back("-b"); args.push_back(std::to_string(o.blockSize)); }
    // The journal size is passed in whole KiB: 262144 bytes becomes "256k", and any remainder
    // below 1024 is dropped.
    if (o.journalBytes) { args.push_back("-J"); args.push_back(std::to_string(o.journalBytes / 1024) + "k"); }
    args.push_back(image);
    if (auto e = failure("mkfs.hfsplus", runTool("mkfs.hfsplus", args, 60s)))
        return e;
    std::string notes;
    if (o.normalise && !normaliseWithFsck(image, notes))
        return "mkfs.hfsplus volume does not check clean after repair:\n" + notes;
    if (fsckNotes)
        *fsckNotes = notes;
    return std::nullopt;
}


std::optional<std::string> hformatVolume(const std::string& image, std::uint64_t sizeBytes, const std::string& name,
                                         const std::map<std::string, std::vector<std::uint8_t>>& files,
                                         bool normalise, std::string* fsckNotes)
{
    if (!makeSizedFile(image, sizeBytes))
        return "cannot size " + image;
    // Every hfsutils command below goes through this one object, so all of them see the volume
    // hmount chose. Its destructor unmounts on the early returns.
    HfsUtils h;
    if (auto e = failure("hformat", h.run("hformat", {"-l", name, image})))
        return e;
    if (!h.mount(image))
        return "hmount failed";
    TempDir dir("zk-hformat");
    int n = 0;
    for (const auto& [path, bytes] : files) {
        // "/a/b/c" -> ":a:b:c", making the folders on the way.
        std::string hfs;
        std::size_t i = 1;
        while (true) {
            std::size_t j = path.find('/', i);
            if (j == std::string::npos) break;
            hfs += ":" + path.substr(i, j - i);
            h.mkdir(hfs); // exists already after the first file: fine
            i = j + 1;
        }
        hfs += ":" + path.substr(i);
        std::string local = dir.file("f" + std::to_string(n++));
        writeFile(local, bytes);
        if (!h.copyIn(local, hfs))
            return "hcopy failed for " + path;
    }
    // The volume is unmounted before fsck reads or repairs the image.
    h.unmount();
    std::string notes;
    if (normalise && !normaliseWithFsck(image, notes))
        return "hformat volume does not check clean after repair:\n" + notes;
    if (fsckNotes)
        *fsckNotes = notes;
    return std::nullopt;
}

std::optional<XorrisoVolume> xorrisoHfsplus(const std::string& image, const std::string& volumePath,
                                            const std::map<std::string, std::vector<std::uint8_t>>& files,
                                            std::string* error)
{
    auto fail = [&](const std::string& e) -> std::optional<XorrisoVolume> {
        if (error) *error = e;
        return std::nullopt;
    };
    TempDir dir("zk-xorriso");
    std::string root = dir.file("root");
    std::filesystem::create_directories(root);
    for (const auto& [path, bytes] : files) {
        // Manifest paths start with '/', so appending them to root nests them under the staging
        // folder.
        std::filesystem::path p = root + path;
        std::filesystem::create_directories(p.parent_path());
        writeFile(p.string(), bytes);
    }
    zk::ProcessResult r = runTool("xorriso", {"-as", "mkisofs", "-hfsplus", "-V", "XORRISO", "-o", image, root}, 120s);
    if (auto e = failure("xorriso", r))
        return fail(*e);
    r = runTool("mmls", {image}, 30s);
    if (auto e = failure("mmls", r))
        return fail(*e);
    // A line like: "004:  002   0000000040   0000004543   0000004504   HFSPLUS_Hybrid_ISO" or Apple_HFS.
    XorrisoVolume v;
    v.image = image;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first partition line that mentions HFS is used. Its start and length columns
        // count 512-byte sectors, so the sample line gives offset 40*512 = 20480 and size 4504*512
        // = 2306048 bytes.
        if (line.find("HFS") == std::string::npos) continue;
        std::istringstream ls(line);
        std::string slot, table, start, end, length;
        ls >> slot >> table >> start >> end >> length;
        v.offset = std::stoull(start) * 512;
        v.size = std::stoull(length) * 512;
        break;
    }
    // Size zero, whether no HFS line was found or the length is zero, counts as failure.
    if (v.size == 0)
        return fail("mmls shows no HFS partition:\n" + r.out);
    Bytes all = readFile(image);
    if (v.offset + v.size > all.size())
        return fail("HFS partition runs beyond the image");
    v.volume = volumePath;
    writeFile(volumePath, Bytes(all.begin() + std::ptrdiff_t(v.offset), all.begin() + std::ptrdiff_t(v.offset + v.size)));
    if (!normaliseWithFsck(volumePath, v.fsckNotes))
        return fail("xorriso volume does not check clean after repair:\n" + v.fsckNotes);
    return v;
}

} // namespace testkit
