// The system utility functions every layer calls: the running system
// version and the version compare, byte-count text, volume sizes, HFS Plus
// Unicode names, the localized-string lookup, and lookups and predicates
// about a volume or storage medium by its device name or mount path.
// They keep no state and may be called from any thread.
//
// Device names are kernel names ("sda2", "nvme0n1p1"), with or without
// "/dev/"; which disk a partition belongs to is decided by DeviceNames,
// never by a name prefix. Mount facts come from MountTable.
#pragma once

#include "zk/EndianFlip.h"
#include "zk/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// ---- Version -------------------------------------------------------------

// The running (emulated) system version as "major.minor.patch"; nullopt when
// the configured version cannot be read.
std::optional<std::string> ZKGetCurrentSystemString();

// The running version compared with a version text: -1 when the running
// system is older, 0 when equal, 1 when newer. Letters and white space are
// trimmed from both ends of the text ("Mac OS X 10.7 " is 10.7); runs of
// digits compare by value, so a running 10.6.0 is newer than "10.6".
// nullopt, "" or an unreadable running version give 0.
int ZKCompareCurrentSystemVersionWith(std::optional<std::string_view> version);
int ZKCompareCurrentSystemVersionWith(const char* version); // a null pointer is nil

// ---- Byte counts and volume sizes -----------------------------------------

// "1.50 KB": steps of 1000 on 10.6 and later, of 1024 before; a step needs
// strictly more than the step size; two decimals with a trailing ".00"
// removed; unit words "bytes", "KB" .. "YB" through ZKLocalGetLocalString.
std::string ZKFoundationConvertBytesToStringValue(double bytes);
std::string ZKFoundationConvertBytesToStringValue(const zk::Value& number);

// Bytes of the volume that holds `path` (statvfs); 0.0 when it cannot be read.
double ZKFoundationGetVolUsedSize(const std::string& path);  // (total - free) blocks
double ZKFoundationGetVolFreeSize(const std::string& path);  // all free blocks
double ZKFoundationGetVolTotalSize(const std::string& path); // total blocks
// Byte-count text of the volume's capacity (the total size).
std::string ZKFoundationGetVolUsedSizeString(const std::string& path);

// ---- Names and bits --------------------------------------------------------

// UTF-8 text of an HFS Plus name in host order: nullopt for a null pointer
// or a length above 255; when the length is 5 or more and one of the first
// four units is 0, the text is made of the units from the fifth on (the
// private metadata folder's name).
std::optional<std::string> ZKFoundationHFSUniStrToNSString(const zk::HFSUniStr255* name);

// True for single-bit values; 0 is not a power of two.
bool ZKFoundationUInt16IsPowerOfTwo(std::uint16_t value);

// The key's text in the "OrvantisLocal" table; a key without an entry comes back unchanged.
std::string ZKLocalGetLocalString(std::string_view key);

// ---- Mount table -------------------------------------------------------------

// Device path ("/dev/sda2") of what is mounted at exactly `mountPath`; "" when nothing.
std::string getVolumeMountFromName(std::string_view mountPath);
// Mount point of a device; a whole disk answers for the first mounted of
// its partitions (or itself). "" when not mounted.
std::string getVolumeMountOnName(std::string_view deviceName);
// True when the mount at exactly `mountPath` is HFS or HFS Plus.
bool GetVolumeHFS(std::string_view mountPath);
// True when the mount at exactly `mountPath` is an HFS Plus volume whose
// header says it is journaled.
bool GetVolumeJournaled(std::string_view mountPath);

// ---- Mounted volumes ---------------------------------------------------------

// A number for each mounted local volume (-100 for the startup volume "/",
// then -101, -102 ... in mount order); 0 when the device has no mounted volume.
std::int16_t getVolumeReferenceUsingVolumeMountFromName(std::string_view deviceName);
// True only when the volume at `mountPath` can be examined and is writable:
// mounted read-write and, for HFS Plus, without the hardware or software
// lock bit. Anything that cannot be examined answers false.
bool GetVolumeWritable(std::string_view mountPath);
// Name of the mounted volume of a device (a whole disk answers for its
// first mounted partition): its label, else its mount folder's name.
std::optional<std::string> GetCarbonVolumeNameForDevNode(std::optional<std::string_view> deviceName);
std::optional<std::string> GetCarbonVolumeNameForDevNode(const char* deviceName); // a null pointer is nil
// The label of the volume on a device, mounted or not; nullopt when it has none.
std::optional<std::string> volumeNameFromBSDName(std::string_view deviceName);
// The startup volume's name for "/", otherwise the path's last component.
std::string doDisplayNameAtPath(std::string_view path);

// ---- Media predicates (through zk::StorageRegistry) ----------------------------

// Each asks about the device and, for a partition, about its whole disk.
bool isOpticalMedia(std::string_view deviceName);
bool isVBerth(std::string_view deviceName);
bool isSolidStatvBerth(std::string_view deviceName); // the whole disk's medium type is "Solid State"
bool isMirroredIDiskImage(std::string_view deviceName);
bool isSparseBundleDiskImage(std::string_view deviceName);
bool isATAPI(std::string_view deviceName);
bool isVirtualInterface(std::string_view deviceName);
bool isHDIKVirtualInterface(std::string_view deviceName);
std::optional<zk::Value> getProtocolCharacteristics(std::string_view deviceName);
