// hdiutil stand-in: attaches a disk image as a loop device, adds the
// partitions of its map itself (partx; losetup's own scan makes none on
// every machine), mounts what Linux can mount, and detaches it again. It
// prints the lines (or, with -plist, the property list) its callers read.
// What Linux cannot do is said plainly, with a non-zero exit status.
// Every image it attaches goes on the list of images this system attached
// itself (zk/OwnImages.h), so that it counts as a real disk; detach takes it
// off again.
#include "standin_volumes.h"

#include "zk/DeviceNames.h"
#include "zk/OwnImages.h"
#include "zk/PropertyList.h"
#include "zk/Value.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace zk::standin;

namespace {

std::string schemeHint(const std::string& pttype) {
    if (pttype == "dos") return "FDisk_partition_scheme";
    if (pttype == "gpt") return "GUID_partition_scheme";
    if (pttype == "mac") return "Apple_partition_scheme";
    return pttype;
}

std::string volumeHint(const std::map<std::string, std::string>& p) {
    auto it = p.find("TYPE");
    if (it == p.end()) return "";
    if (it->second == "hfsplus" || it->second == "hfs") return "Apple_HFS";
    if (it->second == "vfat") return "DOS_FAT_32";
    return it->second;
}

struct Entity {
    std::string dev, hint, mountPoint;
};

void print(const std::vector<Entity>& ents, bool plist) {
    if (plist) {
        zk::Array list;
        for (const auto& e : ents) {
            zk::Value d = zk::Value::dictionary({{"dev-entry", e.dev}, {"content-hint", e.hint}});
            if (!e.mountPoint.empty()) d["mount-point"] = e.mountPoint;
            d["potentially-mountable"] = !e.hint.empty() && e.hint.find("_partition_scheme") == std::string::npos;
            list.push_back(d);
        }
        zk::Value root = zk::Value::dictionary({{"system-entities", zk::Value(list)}});
        std::string xml = zk::plist::encodeXML(root);
        std::fwrite(xml.data(), 1, xml.size(), stdout);
        return;
    }
    for (const auto& e : ents)
        std::printf("%-20s\t%-32s\t%s\n", e.dev.c_str(), e.hint.c_str(), e.mountPoint.c_str());
}

int attach(const std::vector<std::string>& args) {
    std::string image;
    bool mount = true, readOnly = false, plist = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-nomount") mount = false;
        else if (a == "-readonly") readOnly = true;
        else if (a == "-plist") plist = true;
        else if (a == "-noverify" || a == "-noautoopen" || a == "-quiet" || a == "-nobrowse") continue;
        else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "hdiutil: attach: option %s is not supported on this system\n", a.c_str());
            return 1;
        } else image = a;
    }
    struct stat st {};
    if (image.empty() || stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "hdiutil: attach failed - No such file or directory\n");
        return 1;
    }
    char resolved[PATH_MAX];
    if (!realpath(image.c_str(), resolved)) {
        std::fprintf(stderr, "hdiutil: attach failed - No such file or directory\n");
        return 1;
    }
    image = resolved;
    std::vector<std::string> losetup = {"losetup", "--find", "--show"};
    if (readOnly) losetup.push_back("--read-only");
    losetup.push_back(image);
    std::string out;
    if (runTool(losetup, &out) != 0) {
        std::fprintf(stderr, "hdiutil: attach failed - no loop device could be set up\n");
        return 1;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    std::string disk = out;
    if (resolveDevice(disk).empty()) {
        std::fprintf(stderr, "hdiutil: attach failed - no loop device could be set up\n");
        return 1;
    }
    // Listed before its partitions are added, so they appear as parts of a disk.
    std::string why;
    if (!zk::ownimages::add({zk::DeviceNames::baseName(disk), image}, &why))
        std::fprintf(stderr, "hdiutil: %s will show as a disk image: %s\n", disk.c_str(), why.c_str());
    auto diskProbe = probe(disk);
    std::vector<Entity> ents;
    if (diskProbe.count("PTTYPE")) {
        // The partitions of the map, added by their table (no udev needed).
        // A loop device just let go by another program may still list the
        // partitions of its last image: those go first.
        std::string ignored;
        if (!zk::DeviceNames::partitions(disk).empty()) runPartitionTool({"partx", "--delete", disk});
        if (runTool({"partx", "--add", disk}, &ignored) != 0 &&
            zk::DeviceNames::partitions(disk).empty()) {
            runTool({"losetup", "--detach", disk});
            zk::ownimages::remove(zk::DeviceNames::baseName(disk));
            std::fprintf(stderr, "hdiutil: attach failed - the partitions of the image could not be added\n");
            return 1;
        }
        ents.push_back({disk, schemeHint(diskProbe["PTTYPE"]), ""});
        for (const auto& part : zk::DeviceNames::partitions(disk)) {
            std::string node = zk::DeviceNames::nodePath(part);
            ents.push_back({node, volumeHint(probe(node)), ""});
        }
    } else {
        ents.push_back({disk, volumeHint(diskProbe), ""});
    }
    if (mount) {
        for (auto& e : ents) {
            if (e.hint.empty() || (e.dev == disk && diskProbe.count("PTTYPE"))) continue;
            std::string error;
            // A volume Linux cannot mount stays attached without a mount point.
            e.mountPoint = mountVolume(e.dev, &error);
        }
    }
    print(ents, plist);
    return 0;
}

int detach(const std::vector<std::string>& args) {
    bool force = false;
    std::string target;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "-force") force = true;
        else if (args[i] == "-quiet") continue;
        else target = args[i];
    }
    std::string dev = resolveDevice(target);
    if (dev.empty()) {
        std::fprintf(stderr, "hdiutil: detach failed - No such file or directory\n");
        return 1;
    }
    auto whole = zk::DeviceNames::wholeDisk(dev);
    std::string disk = whole ? zk::DeviceNames::nodePath(*whole) : dev;
    if (!whole || whole->rfind("loop", 0) != 0) {
        std::fprintf(stderr, "hdiutil: detach failed - %s is not a disk image\n", disk.c_str());
        return 1;
    }
    std::string error;
    if (!unmountDisk(disk, force, &error)) {
        std::fprintf(stderr, "hdiutil: detach failed - %s\n", error.c_str());
        return 1;
    }
    if (!releaseLoopDevice(disk, &error)) {
        std::fprintf(stderr, "hdiutil: detach failed - %s\n", error.c_str());
        return 1;
    }
    if (!zk::ownimages::remove(zk::DeviceNames::baseName(disk), &error))
        std::fprintf(stderr, "hdiutil: %s stays on the list of attached images: %s\n", disk.c_str(), error.c_str());
    std::printf("\"%s\" ejected.\n", zk::DeviceNames::baseName(disk).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fprintf(stderr, "Usage: hdiutil attach [-nomount] [-readonly] [-plist] image | detach [-force] device\n");
        return 1;
    }
    if (args[0] == "attach") return attach(args);
    if (args[0] == "detach" || args[0] == "eject") return detach(args);
    std::fprintf(stderr, "hdiutil: %s is not supported on this system\n", args[0].c_str());
    return 1;
}
