// Helpers of the device server's tests: time-limited tool runs and disk
// images with a small partition map.
#pragma once

#include "testkit/Oracle.h"
#include "zk/ProcessRunner.h"

#include <string>
#include <vector>

namespace devkeep::test {

// Standard output of a program (argv, no shell, time-limited), without its
// trailing newlines; the exit status when asked (-1 when it did not exit).
inline std::string tool(const std::string& program, const std::vector<std::string>& args, int* status = nullptr) {
    zk::ProcessResult r = testkit::runTool(program, args);
    if (status) *status = r.exitedNormally() ? r.exitCode : -1;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Writes an MBR map with two partitions (the first from sector 2048) into an
// existing image. True when sfdisk accepted it.
inline bool writeTwoPartitionMap(const std::string& image, unsigned firstSectors) {
    zk::ProcessOptions o;
    o.timeout = std::chrono::seconds(30);
    o.input = "label: dos\n2048," + std::to_string(firstSectors) + ",af\n" +
              std::to_string(2048 + firstSectors) + ",,83\n";
    return zk::runProcess("sfdisk", {"-q", image}, o).succeeded();
}

// The loop device that backs the image, "" when none does.
inline std::string loopOf(const std::string& image) {
    std::string out = tool("losetup", {"-j", image});
    return out.substr(0, out.find(':'));
}

} // namespace devkeep::test
