/*
 * Reads an Apple partition map from the first blocks of a device and turns each valid 512-byte
 * entry into a dictionary in mPartitionList. Entry 0 is skipped, and the map-entry count stored in
 * entry 1 limits the walk. Names and type strings are converted from Mac Roman to UTF-8. Registry
 * entries are resolved through the base class's Partition ID lookup.
 */
#include "zk/ZKPartitionMap.h"

#include "partition_io.h"

#include <iconv.h>

namespace zk {

namespace {

constexpr std::uint32_t kEntryBytes = 512;
constexpr std::uint32_t kMaxEntries = 64;
constexpr std::uint16_t kEntrySignature = 0x504D; // 'PM'

// NUL-terminated Mac Roman text of at most `width` bytes, as UTF-8.
std::string macRomanText(const std::uint8_t* bytes, std::size_t width)
{
    // n stops at the first NUL or at width, so a 32-byte field with no terminator keeps all 32
    // bytes.
    std::size_t n = 0;
    while (n < width && bytes[n] != 0)
        ++n;
    std::string raw(reinterpret_cast<const char*>(bytes), n);
    // Pure-ASCII text is the same in Mac Roman and UTF-8, so iconv is only opened when some byte
    // is 0x80 or above.
    bool ascii = true;
    for (unsigned char c : raw)
        ascii = ascii && c < 0x80;
    if (ascii)
        return raw;
    iconv_t cd = iconv_open("UTF-8", "MACINTOSH");
    // If the converter cannot be opened, or if conversion fails below, the unconverted bytes are
    // returned.
    if (cd == reinterpret_cast<iconv_t>(-1))
        return raw;
    // Four output bytes per input byte covers the longest UTF-8 sequence, so one iconv call can
    // convert the whole input.
    std::string out(raw.size() * 4, '\0');
    char* in = raw.data();
    std::size_t inLeft = raw.size();
    char* dst = out.data();
    std::size_t outLeft = out.size();
    std::size_t rc = iconv(cd, &in, &inLeft, &dst, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1))
        return raw;
    // outLeft is the unused tail of the buffer, and it is trimmed off.
    out.resize(out.size() - outLeft);
    return out;
}

} // namespace

ZKApplePartitionMap::ZKApplePartitionMap(std::shared_ptr<ZKRawDevice> devNode)
    : ZKPartitionMap(std::move(devNode), kZKApplePartitionScheme)
{
}

void ZKApplePartitionMap::parsePartitionMap()
{
    // The map lives in the first 64 blocks of 512 bytes; a smaller device
    // gives what it has.
    auto data = mDevNode->readFromOffset(0, kMaxEntries * kEntryBytes);
    // With fewer than two blocks there is no entry past block 0, and the list stays as it was.
    if (!data || data->size() < 2 * kEntryBytes)
        return;
    const std::uint8_t* bytes = data->data();
    // Counts only whole entries; a read of 5*512+100 bytes gives 5.
    std::size_t available = data->size() / kEntryBytes;
    // The entry count is read from offset 4 of entry 1 and capped at 63, because blocks 1 to 63
    // are all that the 64-block read holds.
    std::uint32_t count = partition_io::be32(bytes + kEntryBytes + 4);
    if (count > kMaxEntries - 1)
        count = kMaxEntries - 1;
    // Also bounded by available, so a short device read cuts the walk short instead of reading
    // past the data.
    for (std::uint32_t n = 1; n <= count && n < available; ++n) {
        const std::uint8_t* e = bytes + n * kEntryBytes;
        if (partition_io::be16(e) != kEntrySignature)
            continue;
        // Entries without the signature or with zero blocks are skipped. Fields used: start at 8,
        // block count at 12, name at 16, type at 48.
        std::uint32_t blockCount = partition_io::be32(e + 12);
        if (blockCount == 0)
            continue;
        Value p = Value::dictionary();
        std::string type = macRomanText(e + 48, 32);
        p[kZKPartitionTypeKey] = type;
        p[kZKPartitionNameKey] = macRomanText(e + 16, 32);
        p[kZKPartitionStartBlockKey] = static_cast<unsigned long long>(partition_io::be32(e + 8));
        p[kZKPartitionBlockCountKey] = static_cast<unsigned long long>(blockCount);
        // Only a type that is exactly "Apple_HFS" is tagged as HFS.
        p[kZKPartitionFileSystemKey] = type == "Apple_HFS" ? kZK_HFS_FileSystemType : kZK_NON_FileSystemType;
        // The number is the entry's block index, so skipped entries leave gaps. If entries 1 and 3
        // are valid, they are numbered 1 and 3.
        p[kZKPartitionNumberKey] = static_cast<unsigned long long>(n);
        mPartitionList.push_back(std::move(p));
    }
}

std::optional<Value> ZKApplePartitionMap::partitionDataForRegistryEntry(const RegistryEntry& entry) const
{
    return partitionDataByPartitionID(entry);
}

} // namespace zk
