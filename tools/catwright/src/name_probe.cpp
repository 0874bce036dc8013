// The name of the volume on a device, mounted or not: the partition must be
// an HFS partition of its disk's map, then the name comes from the HFS Plus
// catalog or from the HFS master directory block.
#include <cstring>

#include "catwright/catwright.h"
#include "zk/DeviceNames.h"
#include "zk/Utf.h"
#include "zk/engine/byte_order.h"
#include "zk/engine/disk_control.h"
#include "zk/engine/engine_utilities.h"
#include "zk/engine/name_probe.h"
#include "zk/engine/partition_locator.h"

namespace catwright {

using namespace zk::engine;

namespace {

// The GUID partition type of HFS Plus in disk byte order.
const uint8_t kHFSPlusPartitionType[16] = {0x00, 0x53, 0x46, 0x48, 0x00, 0x00, 0xAA, 0x11,
                                           0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};

// A Mac Roman Pascal string (length byte first, at most maxBytes after it) as UTF-8.
std::string macRomanToUtf8(const uint8_t* pascal, size_t maxBytes)
{
    uint8_t bounded[256] = {};
    const size_t n = std::min<size_t>(pascal[0], maxBytes);
    bounded[0] = static_cast<uint8_t>(n);
    std::memcpy(bounded + 1, pascal + 1, n);
    HFSUniStr255 uni{};
    mergeToUniStr255(uni, bounded);
    const size_t units = std::min<size_t>(uni.length, 255);
    return zk::utf::utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(uni.unicode), units));
}

std::string textField(const uint8_t* p, size_t size)
{
    size_t n = 0;
    while (n < size && p[n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Whether partition n of the open disk is an HFS partition: 0, -97.
int16_t checkPartition(RawDisks& disks, int fd, const uint8_t* block0, int n, bool& noMap)
{
    noMap = false;
    if ((block0[0] << 8 | block0[1]) == 0x4552) {
        uint32_t k = ((block0[2] << 8 | block0[3]) / 512) & 0x7F;
        if (k == 0)
            k = 1;
        uint8_t sector[512], entry[512];
        if (n < 1 || ReadRawBlock(disks, fd, sector, uint64_t(n) * k, 1) != 0)
            return kProbeNotHFSPartition;
        BlockMoveByteSwap(sector, entry, 512, kSwapPartitionMapEntry);
        uint16_t sig;
        std::memcpy(&sig, entry, 2);
        const std::string type = textField(entry + 48, 32);
        if ((sig == 0x504D || sig == 0x5453) && (type == "Apple_HFS" || type == "Apple_HFSX"))
            return 0;
        return kProbeNotHFSPartition;
    }
    if ((block0[510] == 0x55 && block0[511] == 0xAA) || (block0[510] == 0xAA && block0[511] == 0x55)) {
        GPTEntryArray table;
        if (readGUIDEntryArray(disks, fd, table) != 0 || !table.valid) {
            // A boot record without a GUID table: no map this probe knows.
            noMap = true;
            return kProbeNotHFSPartition;
        }
        if (n >= 1 && uint32_t(n) <= table.header.entryCount &&
            std::memcmp(table.entry(uint32_t(n - 1)), kHFSPlusPartitionType, 16) == 0)
            return 0;
        return kProbeNotHFSPartition;
    }
    noMap = true;
    return kProbeNotHFSPartition;
}

} // namespace

int16_t DoGetUnmountedVolumeName(DriveProbeRec& rec, const std::string& mountInfoPath)
{
    const std::string& path = rec.devicePath;
    rec.probeStatus = kProbeNoVolume;
    rec.volumeName.clear();

    RawDisks disks;
    disks.setDiagSink(nullptr);
    if (!mountInfoPath.empty())
        disks.setMountInfoPath(mountInfoPath);

    // A mounted volume: the name of its mount.
    std::vector<MountRecord> mounts;
    if (GetMountedVolumes(disks.mountInfoPath(), mounts) == 0) {
        for (const MountRecord& m : mounts) {
            if (m.device != path)
                continue;
            GetVolumeName(rec.volumeName, m.mountPoint);
            if (!rec.volumeName.empty())
                rec.probeStatus = 0;
            break;
        }
    }

    // The whole disk and the partition number, from the system's device
    // names; a device that is no partition (or an image file) is its own disk.
    std::string whole = path;
    int number = 0;
    if (zk::DeviceNames::isPartition(path)) {
        if (const auto disk = zk::DeviceNames::wholeDisk(path))
            whole = zk::DeviceNames::nodePath(*disk);
        number = zk::DeviceNames::partitionNumber(path).value_or(0);
    }

    int16_t result = kProbeNoDisk;
    int fd = OpenRawDiskFile(disks, whole, kOpenReadOnly);
    if (fd <= 0)
        return result;
    uint8_t block0[512];
    if (ReadRawBlock(disks, fd, block0, 0, 1) != 0) {
        CloseDisk(disks, fd);
        return result;
    }
    bool noMap = false;
    result = checkPartition(disks, fd, block0, number, noMap);
    CloseDisk(disks, fd);
    // A device that is its own disk and carries no partition map holds the
    // volume itself.
    if (result != 0 && !(noMap && number == 0))
        return result;

    result = kProbeNoVolume;
    fd = OpenRawDiskFile(disks, path, kOpenReadOnly);
    if (fd <= 0)
        return result;
    uint8_t sector[512];
    HFSMasterDirectoryBlock mdb{};
    const auto known = [&] {
        return mdb.drSigWord == kHFSSigWord || mdb.drSigWord == kHFSPlusSigWord ||
               mdb.drSigWord == kHFSXSigWord;
    };
    bool read = ReadRawBlock(disks, fd, sector, 2, 1) == 0 &&
                recordFromDisk(sector, sizeof sector, mdb, kSwapMDB);
    if (read && !known()) {
        uint64_t sectors = 0;
        uint32_t blockSize = 0;
        read = GetDriveSize(disks, fd, sectors, blockSize) == 0 && sectors > 2 &&
               ReadRawBlock(disks, fd, sector, sectors - 2, 1) == 0 &&
               recordFromDisk(sector, sizeof sector, mdb, kSwapMDB);
    }
    CloseDisk(disks, fd);
    if (!read || !known())
        return result;

    if (mdb.drSigWord != kHFSSigWord || mdb.drEmbedSigWord == kHFSPlusSigWord) {
        EngineState st;
        st.diag = [](std::string_view) {};
        if (!mountInfoPath.empty())
            st.disks.setMountInfoPath(mountInfoPath);
        std::string name;
        if (getVolumeNameHFSPlus(st, path, name, nullptr, nullptr, whole) == 0) {
            uint8_t pascal[256] = {};
            const size_t n = std::min<size_t>(name.size(), 255);
            pascal[0] = static_cast<uint8_t>(n);
            std::memcpy(pascal + 1, name.data(), n);
            rec.volumeName = macRomanToUtf8(pascal, 255);
            return 0;
        }
        rec.volumeName = path;
        return kProbeNoCatalogName;
    }
    // Plain HFS: the name in the master directory block, at most 27 bytes.
    rec.volumeName = macRomanToUtf8(mdb.drVN, 27);
    return 0;
}

} // namespace catwright
