// Byte-order conversion of on-disk structures by a structure description:
// an array of int32 entries ending with 0, one per field in order. 2, 4 or
// 8 is an unsigned field of that many bytes whose byte order is converted;
// any other value (negative, or 1) is a field of |n| bytes left as it is.
// The sum of |n| is the structure's length; a conversion is refused, with
// the bytes untouched, unless the length it is given equals that sum.
#pragma once

#include <cstdint>

namespace zk {

// HFS Plus Unicode name: a length and up to 255 UTF-16 units.
struct HFSUniStr255 {
    std::uint16_t length;
    std::uint16_t unicode[255];
};
static_assert(sizeof(HFSUniStr255) == 512);

} // namespace zk

using ZKSwap16 = std::uint16_t (*)(std::uint16_t);
using ZKSwap32 = std::uint32_t (*)(std::uint32_t);
using ZKSwap64 = std::uint64_t (*)(std::uint64_t);

// The structure descriptions (lengths in bytes in the comments).
extern const std::int32_t kHFSPlusCatalogThreadStructDef[];          // 520
extern const std::int32_t kHFSPlusCatalogFolderStructDef[];          // 88
extern const std::int32_t kHFSPlusCatalogFileStructDef[];            // 248
extern const std::int32_t kHFSPlusCatalogKeyStructDef[];             // 518
extern const std::int32_t kGPTSignatureStructDef[];                  // 2
extern const std::int32_t kGUIDPartitionTableEntryStructDef[];       // 128
extern const std::int32_t kGUIDPartitionTableHeaderStructDef[];      // 96
extern const std::int32_t kApplePartitionMapEntryStructDef[];        // 512
extern const std::int32_t kApplePartitionSchemeStructDef[];          // 512
extern const std::int32_t kBTreeHeaderRecordStructDef[];             // 106
extern const std::int32_t kBTreeNodeDescriptorStructDef[];           // 14
extern const std::int32_t kHFSPlusExtentKeyStructDef[];              // 12
extern const std::int32_t kHFSPlusExtentRecordStructDef[];           // 64
extern const std::int32_t kHFSPlusExtentDescriptorStructDef[];       // 8
extern const std::int32_t kHFSPlusForkDataEndianStructDef[];         // 80
extern const std::int32_t kHFSPlusVolumeHeaderEndianStructDef[];     // 512
extern const std::int32_t kHFSWrapperVolumeHeaderEndianStructDef[];  // 162

// The length a description stands for (sum of |entries| up to the 0 entry).
std::uint64_t ZKEndianStructLength(const std::int32_t* description);

// Converts one field of 2, 4 or 8 bytes in place; any other size does nothing and answers false.
bool ZKEndianFlipper(void* field, std::uint64_t size, ZKSwap16 swap16, ZKSwap32 swap32, ZKSwap64 swap64);

// Converts every numeric field of a structure; false, with nothing changed,
// for a null pointer or a length other than the description's.
bool ZKEndianFlipStruct(void* data, std::uint64_t length, const std::int32_t* description, ZKSwap16 swap16,
                        ZKSwap32 swap32, ZKSwap64 swap64);

// Disk order (big-endian) to host, host to big-endian, little-endian to host.
bool ZKEndianFlipBigStructToHost(void* data, std::uint64_t length, const std::int32_t* description);
bool ZKEndianFlipHostStructToBig(void* data, std::uint64_t length, const std::int32_t* description);
bool ZKEndianFlipLittleStructToHost(void* data, std::uint64_t length, const std::int32_t* description);

// In-place conversion of a Unicode name. Lengths up to 255 are accepted;
// a longer length is refused and the record is left exactly as it was.
bool ZKEndianFlipBigHFSUniStr255ToHost(zk::HFSUniStr255* name);
bool ZKEndianFlipHostHFSUniStr255ToBig(zk::HFSUniStr255* name);
