/*
 * Converts on-disk structures between big- or little-endian order and host order, guided by
 * description tables. Each table is a zero-terminated list of entries. An entry of 2, 4 or 8 swaps
 * a field of that size in place, and any other value, negative ones included, skips its magnitude
 * in bytes. ZKEndianStructLength sums the magnitudes to get the described size, and
 * ZKEndianFlipStruct checks the caller's length against that size before walking the buffer. The
 * direction wrappers only pick the swap functions. HFS Unicode names are handled separately,
 * because their length field decides how many units to convert.
 */
#include "zk/EndianFlip.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include <endian.h>

// Catalog records keep their owner, group, admin and owner flags, mode and
// special word (the 16-byte BSD information) as numbers: they are converted
// field by field. User and Finder information stay as they are.
#define ZK_BSD_INFO 4, 4, -1, -1, 2, 4

// This table describes 2 + 2 + 4 + 512 = 520 bytes; the last 512 are left as they are.
const std::int32_t kHFSPlusCatalogThreadStructDef[] = {2, 2, 4, -512, 0};
const std::int32_t kHFSPlusCatalogFolderStructDef[] = {2, 2, 4, 4, 4, 4, 4, 4, 4, ZK_BSD_INFO, -16, -16, 4, 4, 0};
const std::int32_t kHFSPlusCatalogFileStructDef[] = {2, 2, 4, 4, 4, 4, 4, 4, 4, ZK_BSD_INFO, -16, -16, 4, 4,
                                                     -80, -80, 0};
const std::int32_t kHFSPlusCatalogKeyStructDef[] = {2, 4, -512, 0};
const std::int32_t kGPTSignatureStructDef[] = {2, 0};
const std::int32_t kGUIDPartitionTableEntryStructDef[] = {
    -16, -16, 8, 8, 8,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    0};
const std::int32_t kGUIDPartitionTableHeaderStructDef[] = {-8, 4, 4, 4, 4, 8, 8, 8, 8, -16, 8, 4, 4, 4, 4, 0};
const std::int32_t kApplePartitionMapEntryStructDef[] = {2, 2, 4, 4, 4, -32, -32, 4, 4, 4, 4,
                                                         4, 4, 4, 4, 4, 4, -16, -376, 0};
const std::int32_t kApplePartitionSchemeStructDef[] = {2, 2, 4, 2, 2, 4, 2, 4, 2, 2, -486, 0};
const std::int32_t kBTreeHeaderRecordStructDef[] = {2, 4, 4, 4, 4, 2, 2, 4, 4, -2, 4, -1, -1, 4, -64, 0};
const std::int32_t kBTreeNodeDescriptorStructDef[] = {4, 4, -1, -1, 2, 2, 0};
// A positive 1 is counted in the length like -1 but never swapped, since only 2, 4 and 8 are
// swapped. This key covers 2 + 1 + 1 + 4 + 4 = 12 bytes.
const std::int32_t kHFSPlusExtentKeyStructDef[] = {2, 1, -1, 4, 4, 0};
const std::int32_t kHFSPlusExtentRecordStructDef[] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 0};
const std::int32_t kHFSPlusExtentDescriptorStructDef[] = {4, 4, 0};
const std::int32_t kHFSPlusForkDataEndianStructDef[] = {8, 4, 4, -64, 0};
const std::int32_t kHFSPlusVolumeHeaderEndianStructDef[] = {
    2, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 8, -32, -80, -80, -80, -80, -80, 0};
const std::int32_t kHFSWrapperVolumeHeaderEndianStructDef[] = {
    2, 4, 4, 2, 2, 2, 2, 2, 4, 4, 2, 4, 2, -28, 4, 2, 4, 4, 4, 2, 4, 4, -32, 2, 2, 2, 4, -12, 4, -12, 0};

namespace {

// Descriptions are ours, but a walk never runs past this many entries.
constexpr int kMaxEntries = 4096;

// Wrap the endian.h conversions, which may be macros, in functions whose addresses fit the ZKSwap
// pointer types.
std::uint16_t big16(std::uint16_t v) { return be16toh(v); }
std::uint32_t big32(std::uint32_t v) { return be32toh(v); }
std::uint64_t big64(std::uint64_t v) { return be64toh(v); }
std::uint16_t toBig16(std::uint16_t v) { return htobe16(v); }
std::uint32_t toBig32(std::uint32_t v) { return htobe32(v); }
std::uint64_t toBig64(std::uint64_t v) { return htobe64(v); }
std::uint16_t little16(std::uint16_t v) { return le16toh(v); }
std::uint32_t little32(std::uint32_t v) { return le32toh(v); }
std::uint64_t little64(std::uint64_t v) { return le64toh(v); }

// Widened before llabs, so even INT32_MIN yields a magnitude without overflow.
std::uint64_t magnitude(std::int32_t n) { return static_cast<std::uint64_t>(std::llabs(static_cast<long long>(n))); }

// Converts a name's units and length in place, in the order the direction needs.
bool flipName(zk::HFSUniStr255* name, bool lengthIsInDiskOrder) {
    // From disk, the length is decoded first because it bounds the loop. From host, the host
    // length bounds the loop and is encoded last. A length over 255 returns false with nothing
    // changed.
    if (!name)
        return false;
    std::uint16_t diskLength = name->length;
    std::uint16_t hostLength = lengthIsInDiskOrder ? be16toh(diskLength) : diskLength;
    if (hostLength > 255)
        return false;
    for (std::uint16_t i = 0; i < hostLength; ++i)
        name->unicode[i] = lengthIsInDiskOrder ? be16toh(name->unicode[i]) : htobe16(name->unicode[i]);
    name->length = lengthIsInDiskOrder ? hostLength : htobe16(hostLength);
    return true;
}

} // namespace

std::uint64_t ZKEndianStructLength(const std::int32_t* description) {
    // Stops at the 0 terminator or after kMaxEntries entries. A null table has length 0.
    if (!description)
        return 0;
    std::uint64_t sum = 0;
    for (int i = 0; i < kMaxEntries && description[i] != 0; ++i)
        sum += magnitude(description[i]);
    return sum;
}

// Copies through memcpy, so the field may sit at any alignment. A size other than 2, 4 or 8, or a
// missing swap for that size, returns false and leaves the bytes alone.
bool ZKEndianFlipper(void* field, std::uint64_t size, ZKSwap16 swap16, ZKSwap32 swap32, ZKSwap64 swap64) {
    if (!field)
        return false;
    switch (size) {
    case 2: {
        if (!swap16)
            return false;
        std::uint16_t v;
        std::memcpy(&v, field, 2);
        v = swap16(v);
        std::memcpy(field, &v, 2);
        return true;
    }
    case 4: {
        if (!swap32)
            return false;
        std::uint32_t v;
        std::memcpy(&v, field, 4);
        v = swap32(v);
        std::memcpy(field, &v, 4);
        return true;
    }
    case 8: {
        if (!swap64)
            return false;
        std::uint64_t v;
        std::memcpy(&v, field, 8);
        v = swap64(v);
        std::memcpy(field, &v, 8);
        return true;
    }
    default:
        return false;
    }
}

bool ZKEndianFlipStruct(void* data, std::uint64_t length, const std::int32_t* description, ZKSwap16 swap16,
                        ZKSwap32 swap32, ZKSwap64 swap64) {
    // All three swap functions are required, even when the table uses fewer sizes.
    if (!data || !description || !swap16 || !swap32 || !swap64)
        return false;
    // The buffer must be exactly the described size, and a mismatch leaves it untouched. The node
    // descriptor table sums to 4 + 4 + 1 + 1 + 2 + 2 = 14, so only a 14-byte length is accepted
    // for it.
    if (ZKEndianStructLength(description) != length)
        return false;
    auto* cursor = static_cast<unsigned char*>(data);
    for (int i = 0; i < kMaxEntries && description[i] != 0; ++i) {
        std::int32_t n = description[i];
        // The flipper's result goes unchecked here, because n is 2, 4 or 8 and every swap is
        // non-null.
        if (n == 2 || n == 4 || n == 8)
            ZKEndianFlipper(cursor, static_cast<std::uint64_t>(n), swap16, swap32, swap64);
        cursor += magnitude(n);
    }
    return true;
}

bool ZKEndianFlipBigStructToHost(void* data, std::uint64_t length, const std::int32_t* description) {
    // The big-endian conversions reorder bytes only when host order differs, so on a big-endian
    // host this walk changes nothing.
    return ZKEndianFlipStruct(data, length, description, big16, big32, big64);
}

bool ZKEndianFlipHostStructToBig(void* data, std::uint64_t length, const std::int32_t* description) {
    return ZKEndianFlipStruct(data, length, description, toBig16, toBig32, toBig64);
}

bool ZKEndianFlipLittleStructToHost(void* data, std::uint64_t length, const std::int32_t* description) {
    return ZKEndianFlipStruct(data, length, description, little16, little32, little64);
}

// Reads the stored big-endian length before converting the units.
bool ZKEndianFlipBigHFSUniStr255ToHost(zk::HFSUniStr255* name) { return flipName(name, true); }

bool ZKEndianFlipHostHFSUniStr255ToBig(zk::HFSUniStr255* name) { return flipName(name, false); }
