// A loop device over an image file for tests that need a real block device.
// Many tests attach and detach loop devices at the same time, and every
// device probe by another process holds a partition open for a moment, so
// the kernel's partition list is changed with retries and a partitioned
// image counts as attached only once every partition of its map is listed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace testkit {

struct LoopOptions {
    std::uint64_t offset = 0;    // bytes into the image where the device starts
    unsigned sectorSize = 0;     // logical block size; 0 keeps 512
    bool readOnly = false;
    bool partitions = false;     // add the partitions of the image's map
};

class LoopDevice {
public:
    // Attaches `image`; nullopt (with the reason in *why) when it cannot.
    static std::optional<LoopDevice> attach(const std::string& image, const LoopOptions& options = {},
                                            std::string* why = nullptr);
    LoopDevice(LoopDevice&& other) noexcept;
    LoopDevice& operator=(LoopDevice&& other) noexcept;
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    ~LoopDevice();

    const std::string& path() const { return mPath; } // "/dev/loop7"
    std::string name() const;                          // "loop7"
    std::string partition(int number) const;           // "/dev/loop7p2"

    // Removes the partitions and lets the device go; idempotent.
    void detach();

    // Forgets the device without touching it, for a device the code under
    // test has already let go (its number may serve someone else by now).
    void release() { mPath.clear(); }

private:
    explicit LoopDevice(std::string path) : mPath(std::move(path)) {}
    std::string mPath;
};

// Changes the kernel's partition list of a whole device (partx with -a, -d
// or -u), trying again while the kernel answers that a partition is busy.
bool editKernelPartitions(const std::string& flag, const std::string& device);

} // namespace testkit
