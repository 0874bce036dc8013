// HFS Plus volume name probe.
#include "zk/engine/name_probe.h"

#include <cstring>

#include "zk/DeviceNames.h"
#include "zk/engine/byte_order.h"
#include "zk/engine/engine_utilities.h"
#include "zk/engine/key_order.h"
#include "zk/engine/node_records.h"
#include "zk/engine/volume_open.h"

namespace zk::engine {

namespace {

// For a path under /dev/, swaps a partition device for the node of its whole disk when DeviceNames
// can name one; any other path, or one it cannot map, comes back unchanged.
std::string wholeDiskOf(const std::string& devicePath)
{
    if (devicePath.rfind("/dev/", 0) == 0) {
        if (const auto disk = zk::DeviceNames::wholeDisk(devicePath))
            return zk::DeviceNames::nodePath(*disk);
    }
    return devicePath;
}

// Opens the disk read-only and classifies it from sector 0: a signature in bytes 0–1 gives the
// Apple scheme, and a boot signature in bytes 510–511 (either byte order) leads to sector 1, which
// decides GUID versus MBR.
int probeScheme(EngineState& st, const std::string& diskPath, int& scheme)
{
    const int fd = OpenRawDiskFile(st.disks, diskPath, kOpenReadOnly);
    if (fd <= 0)
        return fd;   // the scheme stays unset
    // Set before the read, so an unreadable sector or unknown layout still leaves kSchemeOther and
    // the probe returns 0.
    scheme = kSchemeOther;
    uint8_t sector[512] = {};
    if (ReadRawBlock(st.disks, fd, sector, 0, 1) == 0) {
        if (sector[0] == 0x45 && sector[1] == 0x52) {
            scheme = kSchemeApple;
        } else if ((sector[510] == 0x55 && sector[511] == 0xAA) ||
                   (sector[510] == 0xAA && sector[511] == 0x55)) {
            uint8_t gpt[512] = {};
            scheme = (ReadRawBlock(st.disks, fd, gpt, 1, 1) == 0 &&
                      std::memcmp(gpt, "EFI PART", 9) == 0)
                         ? kSchemeGUID
                         : kSchemeMBR;
        }
    }
    CloseDisk(st.disks, fd);
    return 0;
}

// Journaled needs both the attribute bit and a nonzero journal info block. An MDB signature other
// than HFS Plus marks a wrapped volume, and an HFSX header signature marks a case-sensitive one.
int volumeKind(const EngineState& st)
{
    const HFSPlusVolumeHeader& vh = st.volHeader;
    const bool journaled = (vh.attributes & kVolumeJournaledBit) != 0 && vh.journalInfoBlock != 0;
    const bool plain = st.volMDB.drSigWord == kHFSPlusSigWord;
    if (!plain)
        return journaled ? kKindWrappedJournaled : kKindWrapped;
    if (vh.signature == kHFSXSigWord)
        return journaled ? kKindCaseSensitiveJournaled : kKindCaseSensitive;
    return journaled ? kKindJournaled : kKindPlain;
}

// Checks node 0 is the catalog header node, then reads the root node and decodes the key of its
// first record. Returns 1 with `name` untouched when the catalog has no leaf records.
int readName(EngineState& st, std::string& name)
{
    std::vector<uint8_t> node;
    if (const int r = readLrgCatalogNodeRec(st, 0, false, node))
        return r;
    BTNodeDescriptor desc{};
    std::vector<NodeRecord> records;
    parseNode(node, desc, records);
    if (desc.kind != kBTHeaderNode)
        return -3;
    BTHeaderRec hdr{};
    recordFromDisk(node.data() + 14, node.size() - 14, hdr, kSwapBTHeaderRec, st.sink());
    if (hdr.leafRecords == 0)
        return 1;
    if (const int r = readLrgCatalogNodeRec(st, hdr.rootNode, false, node))
        return r;
    if (parseNode(node, desc, records) != 0 || records.empty())
        return kBadRecordOffsets;
    // A root node with sibling links is refused with -102 before any key is read.
    if (desc.fLink != 0 || desc.bLink != 0)
        return -102;
    uint32_t parent = 0;
    std::u16string units;
    if (!readLrgCatalogKey(node.data() + records[0].offset, records[0].length, parent, units))
        return kBadRecordOffsets;
    HFSUniStr255 uni;
    uni.length = static_cast<uint16_t>(units.size());
    std::memcpy(uni.unicode, units.data(), units.size() * 2);
    uint8_t pascal[256] = {};
    // Converts the UTF-16 name to a length-prefixed string, so pascal[0] holds the byte count used
    // below.
    if (const int r = mergeFromUniStr255(pascal, uni))
        return r;
    name.assign(reinterpret_cast<const char*>(pascal + 1), pascal[0]);
    return 0;
}

} // namespace

// The scheme probe runs on the whole disk first, because the partition-level check below needs its
// result.
int getVolumeNameHFSPlus(EngineState& st, const std::string& devicePath, std::string& name,
                         int* scheme, int* kind, const std::string& wholeDisk)
{
    if (scheme)
        probeScheme(st, wholeDisk.empty() ? wholeDiskOf(devicePath) : wholeDisk, *scheme);
    st.actionRecord.devicePath = devicePath;
    st.gVolumeStructure = static_cast<int16_t>(kHFSPlusSigWord);
    if (kind)
        *kind = kKindUndetermined;
    int result = initializeBuffer(st, false, false);
    if (result == 0) {
        if (st.gVolumeStructure != static_cast<int16_t>(kHFSPlusSigWord)) {
            result = kNotHFSPlusVolume;
            if (kind)
                *kind = kKindNotHFSPlus;
        } else {
            if (kind)
                *kind = volumeKind(st);
            result = readName(st, name);
        }
    } else if (scheme && kind && (*scheme == kSchemeGUID || *scheme == kSchemeMBR)) {
        uint8_t sector[512] = {};
        const int fd = OpenRawDiskFile(st.disks, devicePath, kOpenReadOnly);
        if (fd > 0) {
            if (ReadRawBlock(st.disks, fd, sector, 0, 1) == 0)
                *kind = (sector[1] == 0x3C || sector[1] == 0x58) ? kKindFAT
                        : sector[1] == 0x52                       ? kKindNTFS
                                                                  : kKindNotHFSPlus;
            CloseDisk(st.disks, fd);
        }
    }
    // Runs on every path, including a failed initializeBuffer.
    disposeBuffer(st);
    return result;
}

} // namespace zk::engine
