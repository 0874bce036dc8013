// disktool stand-in: "-r" refreshes (the device list follows the kernel by
// itself, so there is nothing to do), "-m <device>" mounts a volume under the
// volumes root, "-u <disk>" unmounts every volume of a disk. Device
// arguments are kernel names or node paths. Anything else is refused.
#include "standin_volumes.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace zk::standin;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "-r") {
        runTool({"sync"});
        return 0;
    }
    if (args.size() == 2 && (args[0] == "-m" || args[0] == "-u")) {
        std::string dev = resolveDevice(args[1]);
        if (dev.empty()) {
            std::fprintf(stderr, "disktool: %s is not a device\n", args[1].c_str());
            return 1;
        }
        std::string error;
        if (args[0] == "-m") {
            std::string at = mountVolume(dev, &error);
            if (at.empty()) {
                std::fprintf(stderr, "disktool: %s\n", error.c_str());
                return 1;
            }
            std::printf("%s mounted at %s\n", dev.c_str(), at.c_str());
            return 0;
        }
        bool ok = true;
        for (const std::string& v : volumesOfDisk(dev))
            if (!mountPointOf(v).empty() && !unmountVolume(v, false, &error)) {
                std::fprintf(stderr, "disktool: %s\n", error.c_str());
                ok = false;
            }
        return ok ? 0 : 1;
    }
    std::fprintf(stderr, "disktool: usage: disktool -r | -m <device> | -u <disk>\n");
    return 1;
}
