/*
 * Attaches image files to Linux loop devices with losetup and manages their partition nodes with
 * partx, giving each tool run a 30-second timeout. attach first clears partitions a previous user
 * left on the device. If asked, it then has the kernel add the image's partitions and waits until
 * every number partx reads from the image exists as a node. A LoopDevice owns its device path:
 * moving transfers it and empties the source. Destruction or reassignment detaches, removing
 * partitions before the loop device itself.
 */
#include "testkit/LoopDevice.h"

#include "testkit/Oracle.h"
#include "zk/DeviceNames.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace testkit {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Drops the newline losetup prints after the device path.
std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Numbers of the partitions the image's own map holds, as partx reads them.
std::vector<int> mapPartitions(const std::string& image)
{
    // With -g partx prints no header, so each non-blank line is one number. A failed partx gives
    // an empty list, and attach's wait then succeeds at once.
    std::vector<int> numbers;
    auto r = runTool("partx", {"-g", "-o", "NR", image}, 30s);
    if (!r.succeeded())
        return numbers;
    std::size_t at = 0;
    while (at < r.out.size()) {
        std::size_t end = r.out.find('\n', at);
        if (end == std::string::npos)
            end = r.out.size();
        std::string line = r.out.substr(at, end - at);
        if (line.find_first_not_of(" ") != std::string::npos)
            numbers.push_back(std::stoi(line));
        at = end + 1;
    }
    return numbers;
}

} // namespace

bool editKernelPartitions(const std::string& flag, const std::string& device)
{
    // Tries up to 50 times, 100 ms apart, which is about five seconds.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (runTool("partx", {flag, device}, 30s).succeeded())
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::optional<LoopDevice> LoopDevice::attach(const std::string& image, const LoopOptions& options, std::string* why)
{
    auto fail = [&](const std::string& reason) -> std::optional<LoopDevice> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    std::vector<std::string> args = {"-f", "--show"};
    // A zero offset or sector size is not passed, leaving losetup's default.
    if (options.offset)
        args.insert(args.end(), {"-o", std::to_string(options.offset)});
    if (options.sectorSize)
        args.insert(args.end(), {"-b", std::to_string(options.sectorSize)});
    if (options.readOnly)
        args.push_back("-r");
    args.push_back(image);
    auto r = runTool("losetup", args, 30s);
    std::string path = trimmed(r.out);
    if (!r.succeeded() || path.empty())
        return fail("losetup could not attach " + image + ": " + trimmed(r.err));
    LoopDevice device(path);
    const std::string name = device.name();
    // A device another test has just let go can still list the partitions of
    // its last image; they go before ours are added.
    if (!zk::DeviceNames::partitions(name).empty() && !editKernelPartitions("-d", path))
        return fail("stale partitions of " + name + " stay busy");
    if (!options.partitions)
        return device;
    const std::vector<int> want = mapPartitions(image);
    // The result is not checked; the existence test below decides success.
    editKernelPartitions("-a", path);
    // Polls every 50 ms for about five seconds, with a partx update after every 20th poll.
    for (int i = 0; i < 100; ++i) {
        bool all = true;
        for (int n : want)
            all = all && fs::exists(device.partition(n));
        if (all)
            return device;
        std::this_thread::sleep_for(50ms);
        if (i % 20 == 19)
            runTool("partx", {"-u", path}, 30s);
    }
    return fail("the partitions of " + image + " did not all appear on " + name);
}

LoopDevice::LoopDevice(LoopDevice&& other) noexcept : mPath(std::move(other.mPath))
{
    // The emptied source has nothing to detach when it is destroyed.
    other.mPath.clear();
}

LoopDevice& LoopDevice::operator=(LoopDevice&& other) noexcept
{
    if (this != &other) {
        // Releases the current device before taking over the other one.
        detach();
        mPath = std::move(other.mPath);
        other.mPath.clear();
    }
    return *this;
}

LoopDevice::~LoopDevice()
{
    detach();
}

std::string LoopDevice::name() const
{
    return zk::DeviceNames::baseName(mPath);
}

std::string LoopDevice::partition(int number) const
{
    // For example, /dev/loop3 with number 1 gives /dev/loop3p1.
    return mPath + "p" + std::to_string(number);
}

void LoopDevice::detach()
{
    if (mPath.empty())
        return;
    if (!zk::DeviceNames::partitions(name()).empty())
        editKernelPartitions("-d", mPath);
    runTool("losetup", {"-d", mPath}, 30s);
    mPath.clear();
}

} // namespace testkit
