// The device registry: the facts of every block device of the machine,
// gathered from sysfs, libblkid and the mount table (/proc/self/mountinfo),
// with no running udev needed. Each source sits behind an interface; the
// Recorded* classes are recorded fakes of them for tests (a sysfs tree as a
// table, blkid answers, mountinfo text).
//
// A whole device of size 0 (an unattached loop device, a card reader or an
// optical drive without a medium) is not present: it has no medium.
#pragma once

#include "zk/MountTable.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zk {

// How a device is attached, decided from its name and the path of its
// device folder under /sys/devices (docs/device-kinds.md has the table).
enum class DeviceTransport { Unknown, SATA, ATA, NVMe, SAS, SCSI, USB, MMC, Virtio, Loop, DeviceMapper, MD, Firewire };

const char* transportName(DeviceTransport t);

struct BlockDeviceFacts {
    std::string name;            // kernel name ("sda2")
    std::string wholeDisk;       // "sda" for "sda2"; the name itself for a whole device
    int partitionNumber = 0;     // 0 for a whole device
    std::uint64_t size = 0;      // bytes
    bool removable = false;      // the whole device's "removable" flag
    bool readOnly = false;
    bool rotational = false;
    bool optical = false;        // a CD/DVD drive's medium (sr*, or SCSI type 5)
    DeviceTransport transport = DeviceTransport::Unknown;
    std::string vendor, model, serial;
    std::uint16_t usbVendorId = 0, usbProductId = 0;
    std::string loopBackingFile; // loop devices: the image file
    bool attachedBySystem = false; // a loop device whose image this system attached
    std::string dmUuid, dmName;  // device-mapper ("CRYPT-LUKS2-...", "LVM-...")
    std::string mdLevel;         // md ("raid1")
    std::vector<std::string> slaves; // devices under a dm or md device
    // From libblkid.
    std::string fsType, label, uuid, ptType, partEntryType, partEntryName, partEntryUuid;
    // From the mount table: every mount point of the device, in table order.
    std::vector<std::string> mountPoints;

    bool isWhole() const { return partitionNumber == 0; }
    std::string mountPoint() const { return mountPoints.empty() ? std::string() : mountPoints.front(); }
};

// ---- Sources -----------------------------------------------------------------

class SysfsSource {
public:
    virtual ~SysfsSource() = default;
    // Every block device (whole devices and partitions).
    virtual std::vector<std::string> devices() const = 0;
    // A file below the device's folder (/sys/class/block/<name>/<relative>),
    // trimmed; nullopt when it cannot be read.
    virtual std::optional<std::string> read(const std::string& name, const std::string& relative) const = 0;
    // Names in a folder below the device's folder ("slaves", "holders").
    virtual std::vector<std::string> list(const std::string& name, const std::string& relative) const = 0;
    // The device folder below /sys/devices ("pci0000:00/0000:00:1f.2/ata1/host0/...").
    virtual std::string devicePath(const std::string& name) const = 0;
    // A file of the nearest ancestor folder of the device that has it
    // ("idProduct" of the USB device above a USB disk).
    virtual std::optional<std::string> readAncestor(const std::string& name, const std::string& file) const = 0;
    // The whole device of a partition (the name itself for a whole device).
    virtual std::optional<std::string> wholeDisk(const std::string& name) const = 0;
};

class BlkidSource {
public:
    virtual ~BlkidSource() = default;
    // TYPE, LABEL, UUID, PTTYPE, PART_ENTRY_TYPE, PART_ENTRY_NAME ... of a
    // device (kernel name); empty when nothing is recognised or it cannot be read.
    virtual std::map<std::string, std::string> probe(const std::string& name) const = 0;
};

class MountinfoSource {
public:
    virtual ~MountinfoSource() = default;
    virtual std::vector<MountEntry> mounts() const = 0;
};

// Says which loop devices were attached by this system (they count as real disks).
using OwnImageTest = std::function<bool(const BlockDeviceFacts&)>;

// ---- The real sources ------------------------------------------------------------

class LinuxSysfs : public SysfsSource {
public:
    std::vector<std::string> devices() const override;
    std::optional<std::string> read(const std::string& name, const std::string& relative) const override;
    std::vector<std::string> list(const std::string& name, const std::string& relative) const override;
    std::string devicePath(const std::string& name) const override;
    std::optional<std::string> readAncestor(const std::string& name, const std::string& file) const override;
    std::optional<std::string> wholeDisk(const std::string& name) const override;
};

class LinuxBlkid : public BlkidSource {
public:
    std::map<std::string, std::string> probe(const std::string& name) const override;
};

class LinuxMountinfo : public MountinfoSource {
public:
    std::vector<MountEntry> mounts() const override { return MountTable::read(); }
};

// ---- Recorded fakes ------------------------------------------------------------

class RecordedSysfs : public SysfsSource {
public:
    struct Device {
        std::string whole;       // "" for a whole device
        std::string devicePath;  // under /sys/devices
        std::map<std::string, std::string> files;     // "size" -> "2048", "device/model" -> "..."
        std::map<std::string, std::string> ancestors; // "idProduct" -> "c200"
        std::vector<std::string> slaves;
    };
    void add(const std::string& name, Device device) { mDevices[name] = std::move(device); }
    void remove(const std::string& name) { mDevices.erase(name); }
    Device* find(const std::string& name);

    std::vector<std::string> devices() const override;
    std::optional<std::string> read(const std::string& name, const std::string& relative) const override;
    std::vector<std::string> list(const std::string& name, const std::string& relative) const override;
    std::string devicePath(const std::string& name) const override;
    std::optional<std::string> readAncestor(const std::string& name, const std::string& file) const override;
    std::optional<std::string> wholeDisk(const std::string& name) const override;

private:
    std::map<std::string, Device> mDevices;
};

class RecordedBlkid : public BlkidSource {
public:
    void set(const std::string& name, std::map<std::string, std::string> tags) { mAnswers[name] = std::move(tags); }
    std::map<std::string, std::string> probe(const std::string& name) const override;

private:
    std::map<std::string, std::map<std::string, std::string>> mAnswers;
};

class RecordedMountinfo : public MountinfoSource {
public:
    void setText(std::string text) { mText = std::move(text); }
    std::vector<MountEntry> mounts() const override;

private:
    std::string mText;
};

// ---- The registry ------------------------------------------------------------------

class DeviceRegistry {
public:
    // The real sources.
    DeviceRegistry();
    DeviceRegistry(std::shared_ptr<const SysfsSource> sysfs, std::shared_ptr<const BlkidSource> blkid,
                   std::shared_ptr<const MountinfoSource> mounts);

    void setOwnImageTest(OwnImageTest test) { mOwnImage = std::move(test); }

    // The facts of every present device, sorted by name; partitions carry
    // the removable flag of their whole device.
    std::vector<BlockDeviceFacts> scan() const;

    // The default test of images this system attached: the loop device and
    // its image file are on the list of zk/OwnImages.h.
    static bool listedAsOwnImage(const BlockDeviceFacts& facts);

private:
    std::optional<BlockDeviceFacts> factsOf(const std::string& name, const std::vector<MountEntry>& mounts) const;
    std::shared_ptr<const SysfsSource> mSysfs;
    std::shared_ptr<const BlkidSource> mBlkid;
    std::shared_ptr<const MountinfoSource> mMounts;
    OwnImageTest mOwnImage;
};

// The transport of a device from its kernel name and device folder path.
DeviceTransport transportFromPath(const std::string& name, const std::string& devicePath);

} // namespace zk
