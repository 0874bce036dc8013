// A recorded machine for the tracker tests: sysfs facts, blkid answers and
// a mount table of SATA, USB, NVMe, SAS, optical, loop, device-mapper and md
// devices.
#pragma once

#include "zk/DeviceRegistry.h"

#include <memory>
#include <string>

namespace zk::test {

struct FakeMachine {
    std::shared_ptr<RecordedSysfs> sysfs = std::make_shared<RecordedSysfs>();
    std::shared_ptr<RecordedBlkid> blkid = std::make_shared<RecordedBlkid>();
    std::shared_ptr<RecordedMountinfo> mounts = std::make_shared<RecordedMountinfo>();

    // A whole disk (size in bytes) at a device path, with extra sysfs files.
    void disk(const std::string& name, const std::string& devicePath, std::uint64_t bytes,
              std::map<std::string, std::string> files = {}, std::map<std::string, std::string> ancestors = {},
              std::vector<std::string> slaves = {});
    void part(const std::string& name, const std::string& whole, int number, std::uint64_t bytes);
    void tags(const std::string& name, std::map<std::string, std::string> t) { blkid->set(name, std::move(t)); }
    // Adds "<mount point> <device>" lines to the mount table.
    void mount(const std::string& device, const std::string& mountPoint, const std::string& fs = "hfsplus");
    void unmountAll() { mountLines.clear(); mounts->setText(""); }

    std::shared_ptr<DeviceRegistry> registry() const;

    std::string mountLines;
    int mountId = 100;
};

// The standard recorded machine (see FakeMachine.cpp for its devices).
FakeMachine standardFakeMachine();

} // namespace zk::test
