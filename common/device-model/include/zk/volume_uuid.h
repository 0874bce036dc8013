// The 64-bit identifier that an HFS or HFS Plus volume keeps in words 6 and 7
// of the Finder information of its volume header (or master directory block):
// read, generate, compare and write it, raw, in whole device blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace zk {

// The two words in host byte order; on disk they are big-endian.
struct VolumeUUID {
    std::uint32_t v[2] = {0, 0};
};

// Result codes shared by every function below.
enum : int {
    kVolumeUUIDSuccess = -3,
    kVolumeUUIDIOError = -4,       // open, block size, seek, read, write or mount table failed
    kVolumeUUIDNotRecognized = -2, // not HFS/HFS Plus, or mounted with another file system
};

// The identifier of the emergency startup volume.
inline constexpr VolumeUUID kVBerthVolumeUUID{{0x8E9F3CC4u, 0x370AA34Fu}};

// Reads the identifier of the volume on the device (the raw device, mounted or
// not). With generate set and either word 0, makes a new identifier and writes
// it; that write is refused (-4) while the volume is mounted.
int GetVolumeUUID(const std::string& devicePath, VolumeUUID* uuid, bool generate);

// Writes the identifier onto the device: -2 when it is mounted with a file
// system other than HFS, -4 when it is mounted as HFS (the kernel owns the
// header then) or the raw write fails, -3 on success.
int SetVolumeUUID(const std::string& devicePath, const VolumeUUID& uuid);

// Mount table lookup by device number (/proc/self/mountinfo), so that any
// name of the node (symlinks, by-id paths) finds its mount. -3 with the mount
// point ("" when not mounted), -2 when mounted with a file system other than
// hfs/hfsplus (mountPoint still set), -4 when the table cannot be read.
int GetHFSMountPoint(const std::string& devicePath, std::string* mountPoint);

// Mount point of the device number, "" when it is not mounted, fsType set
// when given. Answers false when the mount table cannot be read.
bool FindMountOfDevice(dev_t device, std::string* mountPoint, std::string* fsType = nullptr);

// Raw access. Get reports an unrecognised header as -2, other failures as -4.
// Set refuses a device that is mounted (-4), answers -2 for an unrecognised
// header, and writes whole device blocks.
int GetVolumeUUIDRaw(const std::string& devicePath, VolumeUUID* uuid);
int SetVolumeUUIDRaw(const std::string& devicePath, const VolumeUUID& uuid);

// Reads the 512 bytes of the header block (following an HFS wrapper to its
// embedded HFS Plus volume); embeddedOffset is the byte offset of the volume
// whose header it is, uuidOffset the identifier's place inside the buffer.
int ReadHeaderBlock(int fd, std::uint8_t buffer[512], std::uint64_t* embeddedOffset,
                    std::size_t* uuidOffset);

// Byte offset of the HFS Plus volume inside an HFS wrapper (its 512-byte
// master directory block): -3, or -2 when it does not wrap one.
int GetEmbeddedHFSPlusVol(const std::uint8_t mdb[512], std::uint64_t* offset);

// Byte-exact access to a device that transfers only whole blocks: the device's
// block size (BLKSSZGET; 512 for a plain image file) is used.
int readAt(int fd, void* buffer, std::uint64_t offset, std::size_t length);
int writeAt(int fd, const void* buffer, std::uint64_t offset, std::size_t length);
// The same with a given block size (for devices whose size is known otherwise).
int readAtBlockSize(int fd, void* buffer, std::uint64_t offset, std::size_t length,
                    std::uint32_t blockSize);
int writeAtBlockSize(int fd, const void* buffer, std::uint64_t offset, std::size_t length,
                     std::uint32_t blockSize);

// A fresh identifier with both words non-zero (SHA-1 over volatile system facts).
void GenerateVolumeUUID(VolumeUUID* uuid);

bool ZVCompareVolumeUUIDs(const VolumeUUID& a, const VolumeUUID& b);

} // namespace zk
