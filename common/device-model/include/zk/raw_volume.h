// Work close to a volume for the jobs that reshape, wipe or recover one:
// 512-byte block input and output through a device proxy, the allocation
// bitmap of the volume being reshaped (read, changed bit by bit, written
// back), mount-table lookups, the whole-disk name of a device path, a
// zero-filled handle, CRC-32, the restart request through logind, and the
// File Manager helpers that need a mounted HFS volume.
//
// Result codes are 16-bit: 0 success, -5 read failure, -6 write failure,
// -35 no such volume, -43 file not found, -50 parameter refused, -108 no memory.
#pragma once

#include "zk/MountTable.h"
#include "zk/ZKRawDevice.h"
#include "zk/engine/hfs_format.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zk {

enum : std::int16_t {
    kZKRawNoErr = 0,
    kZKRawReadErr = -5,
    kZKRawWriteErr = -6,
    kZKNoSuchVolumeErr = -35,
    kZKFileNotFoundErr = -43,
    kZKParamErr = -50,
    kZKMemFullErr = -108,
};

// A relocatable memory handle: the bytes it holds (null: no handle).
using ZKHandle = std::shared_ptr<Data>;

// ---- Blocks -----------------------------------------------------------------

// Reads count 512-byte blocks from block firstBlock into buffer (count × 512
// bytes). -5 when the device answers nothing or fewer bytes than asked; the
// buffer is then untouched.
std::int16_t ReadRawBlock(ZKRawDevice& device, void* buffer, std::uint64_t firstBlock, std::uint32_t count);
// Writes count 512-byte blocks; -6 unless all count × 512 bytes are reported written.
std::int16_t WriteRawBlock(ZKRawDevice& device, const void* buffer, std::uint64_t firstBlock, std::uint32_t count);

// ---- Allocation bitmap of the volume being reshaped ---------------------------
// Process-wide state, set up by the job before it calls the functions below
// (one job at a time). Host byte order.
extern engine::HFSPlusVolumeHeader volHeaderLocal;
extern engine::HFSMasterDirectoryBlock volMDBLocal;
extern ZKHandle myBitmapHandle;

// Transfers the allocation file between the device and myBitmapHandle, extent
// by extent, following the allocation file's overflow extents in the extents
// B-tree. partitionStart is the partition's first 512-byte block. 0, the
// first transfer code that is not 0, -5 when the extents file cannot be read,
// -50 when the handle is too small or the extents do not cover the
// allocation file (nothing is transferred then).
std::int16_t vBReadLrgVolBitmap(ZKRawDevice& device, std::uint64_t partitionStart);
std::int16_t vBWriteLrgVolBitmap(ZKRawDevice& device, std::uint64_t partitionStart);

// Set or clear bits [firstBit, firstBit + count) of myBitmapHandle (bit 0 the
// most significant bit of byte 0). A run past the handle's end changes
// nothing and prints one line to standard error.
void setBits(std::uint32_t firstBit, std::uint32_t count);
void clrBits(std::uint32_t firstBit, std::uint32_t count);

// A zero-filled handle of `size` bytes; on failure err = -108, a line on
// standard error and a null handle.
ZKHandle TempNewHandleClear(std::int32_t size, std::int16_t& err);

// ---- Names and mounts ---------------------------------------------------------

// The whole disk's name of a device path ("/dev/sdb3" -> "sdb"): the last path
// component, its whole disk by sysfs when the device is known (the name itself
// otherwise). -1 and an empty destination when the path holds no "/".
std::int16_t GetDiskNameString(std::string& destination, const std::string& devicePath);
// The mount table; always 0.
std::int16_t GetMountedVolumes(std::int16_t& count, std::vector<MountEntry>& mounts);
// The mount point of the first mount whose device equals the path (one
// trailing "/" ignored); "" when not mounted.
void GetVolumeMountOnPoint(std::string& destination, const std::string& devicePath);
// The device of the first mount whose mount point ends with the text as whole
// path components (one trailing "/" ignored): "Data" and "Data/" find
// "/Volumes/Data", never "/Volumes/OldData". "" when nothing matches.
std::string GetVolumeMountPoint(std::string& destination, const std::string& mountPath);
// The same over a given mount table.
void GetVolumeMountOnPoint(std::string& destination, const std::string& devicePath,
                           const std::vector<MountEntry>& table);
std::string GetVolumeMountPoint(std::string& destination, const std::string& mountPath,
                                const std::vector<MountEntry>& table);

// ---- File Manager helpers -------------------------------------------------------
// Linux has no File Manager over mounted HFS volumes (no catalog information
// or file-ID lookup through the kernel's drivers, and none mounted here): the
// helpers answer -43 for an item that does not exist and -35 otherwise; the
// reference out is left untouched.
std::int16_t FSBumpDate(const std::string& itemPath);
std::int16_t FSResolveFileIDRef(std::int16_t volumeRefNum, std::uint32_t fileID, std::string& refOut);
// The mount points of the mounted HFS and HFS Plus volumes (the references a
// File Manager would list), in mount-table order; always 0.
std::int16_t FSGetMountedVolumes(std::vector<std::string>& volumes, std::int16_t& count);
std::int16_t FSGetMountedVolumes(std::vector<std::string>& volumes, std::int16_t& count,
                                 const std::vector<MountEntry>& table);

// ---- CRC-32 and restart -------------------------------------------------------

// zlib's CRC-32 update; a null buffer answers 0.
std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* buffer, std::size_t length);

// Asks logind to restart the machine (its D-Bus manager's Reboot, through
// busctl). Refused plainly (-1 and a line on standard error) when the
// process has no login session or the request fails; 0 when logind accepted.
int DoRestart();

} // namespace zk
