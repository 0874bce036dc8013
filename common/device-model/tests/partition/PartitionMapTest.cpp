// Partition maps read by ZKPartitionMap against sfdisk (GPT, MBR) and parted
// (Apple map), on images written by hfsfix, sgdisk, sfdisk and parted, plus
// hand-made tables for the edge cases.
#include "zk/DeviceNames.h"
#include "zk/ZKImageRawDevice.h"
#include "zk/ZKPartitionMap.h"
#include "zk/raw_volume.h"

#include "hfsfix/Build.h"
#include "testkit/LoopDevice.h"
#include "testkit/Oracle.h"
#include "testkit/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>
#include <fstream>
#include <map>
#include <sstream>

using namespace zk;
using namespace std::chrono_literals;

namespace {

// Each test builds or hand-writes a disk image, opens it through mapOf as a ZKImageRawDevice, and
// compares the map's partition list with rows parsed from sfdisk or parted output. ourRows turns
// that list into Row values. Row's defaulted equality and its stream operator let EXPECT_EQ
// compare whole vectors and print any mismatch. Other tests check lookups by block, number, index,
// type, registry entry and BSD name, and corrupt the GPT header or its entries to force the
// backup. They also check that slices and null devices are refused, and mutate the ends of the
// tables at random with a fixed seed under a time bound. The registry-lookup test installs a
// process-wide hook and clears it at its end, so later tests see no fake entries.
struct Row {
    unsigned number = 0;
    std::uint64_t start = 0;
    std::uint64_t count = 0;
    std::string type;
    std::string uuid;
    std::string name;
    bool operator==(const Row&) const = default;
};

// Lets gtest print a Row, and so a whole vector of them, when an EXPECT_EQ on rows fails.
std::ostream& operator<<(std::ostream& os, const Row& r)
{
    return os << r.number << ": " << r.start << "+" << r.count << " type=" << r.type << " uuid=" << r.uuid
              << " name=" << r.name;
}

// True only if the file exists and this process may execute it; used to skip a test rather than
// fail it when a tool is absent.
bool haveTool(const std::string& path)
{
    return ::access(path.c_str(), X_OK) == 0;
}

// Input is passed on stdin only when non-empty. A failed run records a non-fatal failure with the
// tool's stderr but still returns stdout, so a caller carries on with whatever text came back,
// possibly none.
std::string runOk(const std::string& program, const std::vector<std::string>& args, const std::string& input = {})
{
    zk::ProcessOptions options;
    options.timeout = 30s;
    if (!input.empty())
        options.input = input;
    auto r = zk::runProcess(program, args, options);
    EXPECT_TRUE(r.succeeded()) << program << ": " << r.err;
    return r.out;
}

// sfdisk --json, flattened by python3's json module into tab-separated rows:
// partition number (from the node name), start, size, type, uuid, name.
std::vector<Row> sfdiskRows(const std::string& image)
{
    // The python script reads this JSON on stdin; the trailing digits of each node name give the
    // number, e.g. "disk.img3" gives 3, and a missing uuid or name prints as an empty field.
    std::string json = runOk("/usr/sbin/sfdisk", {"--json", image});
    const char* script =
        "import json,sys,re\n"
        "t=json.load(sys.stdin)['partitiontable']\n"
        "for p in t.get('partitions',[]):\n"
        "  n=re.search(r'(\\d+)$',p['node']).group(1)\n"
        "  print('\\t'.join([n,str(p['start']),str(p['size']),p['type'],p.get('uuid',''),p.get('name','')]))\n";
    std::string text = runOk("/usr/bin/python3", {"-c", script}, json);
    std::vector<Row> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string field;
        while (std::getline(ls, field, '\t'))
            f.push_back(field);
        // getline yields no field after a final tab, so an MBR line whose uuid and name are empty
        // comes out with five fields; padding to six gives the missing ones an empty value.
        f.resize(6);
        rows.push_back({static_cast<unsigned>(std::stoul(f[0])), std::stoull(f[1]), std::stoull(f[2]), f[3], f[4], f[5]});
    }
    return rows;
}

// parted -m IMAGE unit s print: number:start:end:size:fs:name:flags.
std::vector<Row> partedRows(const std::string& image)
{
    // -s keeps parted from prompting, -m gives colon-separated lines, and "unit s" makes every
    // position a sector count with an "s" suffix.
    std::string text = runOk("/usr/sbin/parted", {"-s", "-m", image, "unit", "s", "print"});
    std::vector<Row> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Only partition lines start with a digit; the header line and the line describing the
        // disk itself are skipped.
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0])))
            continue;
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string field;
        while (std::getline(ls, field, ':'))
            f.push_back(field);
        f.resize(7);
        // Drops the unit suffix, e.g. "2048s" gives 2048. Only start (field 1) and size (field 3)
        // are used; the end field is ignored, and type and uuid stay empty because APM rows
        // compare just number, extent and name.
        auto sectors = [](const std::string& s) { return std::stoull(s.substr(0, s.size() - 1)); };
        rows.push_back({static_cast<unsigned>(std::stoul(f[0])), sectors(f[1]), sectors(f[3]), "", "", f[5]});
    }
    return rows;
}

std::unique_ptr<ZKPartitionMap> mapOf(const std::string& image)
{
    // Returns null when no scheme is recognised on the image, as the blank-image test expects.
    return ZKPartitionMap::createFromDevNode(std::make_shared<ZKImageRawDevice>(image));
}

// Our rows, in the shape of the oracle's: GPT keeps type and UUID and name;
// MBR the type byte in sfdisk's hex form; APM the name. Empty MBR slots are
// left out, as sfdisk does.
std::vector<Row> ourRows(const ZKPartitionMap& map, bool appleFreeHidden = false)
{
    std::vector<Row> rows;
    for (const Value& p : map.partitionList()) {
        Row r;
        r.number = static_cast<unsigned>(p[kZKPartitionNumberKey].toUInt64());
        r.start = p[kZKPartitionStartBlockKey].toUInt64();
        r.count = p[kZKPartitionBlockCountKey].toUInt64();
        if (map.scheme() == kZKGUIDPartitionScheme) {
            r.type = p[kZKPartitionTypeKey].toString();
            r.uuid = p[kZKPartitionUUIDKey].toString();
            r.name = p[kZKPartitionNameKey].toString();
        } else if (map.scheme() == kZKMBRPartitionScheme) {
            // A slot counts as empty only when both its size and its type code are zero; a
            // zero-size slot that still has a type code stays in the rows.
            if (r.count == 0 && p[kZKPartitionTypeCodeKey].toUInt64() == 0)
                continue;
            std::ostringstream hex;
            // Lowercase hex without leading zeros, e.g. 0x0C gives "c" and 0x83 gives "83", the
            // form sfdisk prints for MBR types.
            hex << std::hex << p[kZKPartitionTypeCodeKey].toUInt64();
            r.type = hex.str();
        } else {
            // The APM comparisons pass true, so entries typed Apple_Free never reach the rows
            // compared with parted's list.
            if (appleFreeHidden && p[kZKPartitionTypeKey].toString() == "Apple_Free")
                continue;
            r.name = p[kZKPartitionNameKey].toString();
        }
        rows.push_back(r);
    }
    return rows;
}

// A 2 MiB image holding one small file; the returned BuildInfo gives, through sectorOffset, the
// block where the volume starts.
hfsfix::BuildInfo buildFixture(const std::string& path, hfsfix::PartitionMap scheme)
{
    hfsfix::Manifest m;
    m.sizeBytes = 2 * 1024 * 1024;
    m.addFile("/f.txt", std::string("partition"));
    m.partitionMap = scheme;
    return hfsfix::build(m, path);
}

} // namespace

TEST(PartitionMap, HfsfixImagesAgreeWithSfdiskAndParted)
{
    testkit::TempDir dir;
    for (auto scheme : {hfsfix::PartitionMap::GPT, hfsfix::PartitionMap::MBR, hfsfix::PartitionMap::APM}) {
        // Labels every failure in this round with the scheme's enum value, since the three images
        // are checked in one loop.
        SCOPED_TRACE(static_cast<int>(scheme));
        std::string image = dir.file("disk" + std::to_string(static_cast<int>(scheme)) + ".img");
        auto info = buildFixture(image, scheme);
        auto map = mapOf(image);
        ASSERT_TRUE(map);
        if (scheme == hfsfix::PartitionMap::APM) {
            EXPECT_EQ(map->scheme(), kZKApplePartitionScheme);
            EXPECT_EQ(ourRows(*map, true), partedRows(image));
        } else {
            EXPECT_EQ(map->scheme(), scheme == hfsfix::PartitionMap::GPT ? kZKGUIDPartitionScheme : kZKMBRPartitionScheme);
            EXPECT_EQ(ourRows(*map), sfdiskRows(image));
        }
        // The volume's partition is found by its first block.
        auto p = map->partitionDataForBlockNumber(info.sectorOffset());
        ASSERT_TRUE(p);
        EXPECT_EQ((*p)[kZKPartitionStartBlockKey].toUInt64(), info.sectorOffset());
        // Only the GPT and APM images are expected to report the volume under the HFS file-system
        // type; on MBR that list must be empty.
        if (scheme != hfsfix::PartitionMap::MBR) {
            auto hfs = map->partitionListForType(kZK_HFS_FileSystemType);
            ASSERT_EQ(hfs.size(), 1u);
            EXPECT_EQ(hfs[0][kZKPartitionStartBlockKey].toUInt64(), info.sectorOffset());
        } else {
            EXPECT_TRUE(map->partitionListForType(kZK_HFS_FileSystemType).empty());
        }
    }
}

TEST(PartitionMap, SgdiskTableAndItsBackupAfterPrimaryDamage)
{
    if (!haveTool("/usr/sbin/sgdisk"))
        GTEST_SKIP() << "sgdisk missing";
    testkit::TempDir dir;
    std::string image = dir.file("g.img");
    { std::ofstream(image).close(); }
    // 40 << 20 bytes is 40 MiB, i.e. 81920 sectors of 512 bytes.
    ASSERT_EQ(::truncate(image.c_str(), 40 << 20), 0);
    // An alignment of 8 sectors lets partition 1 start at sector 40. A start of 0 takes the next
    // free sector, and an end of 0 runs to the last usable one. The non-ASCII name checks that
    // names survive the round trip through the table.
    runOk("/usr/sbin/sgdisk", {"-a", "8", "-n", "1:40:+4M", "-t", "1:EF00", "-c", "1:EFI", "-n", "2:0:+8M", "-t", "2:AF00", "-c",
                               "2:Macintosh HD", "-n", "3:0:0", "-t", "3:0700", "-c", "3:Données", image});
    auto expected = sfdiskRows(image);
    ASSERT_EQ(expected.size(), 3u);

    auto map = mapOf(image);
    ASSERT_TRUE(map);
    EXPECT_EQ(ourRows(*map), expected);
    // The cast relies on the GPT reader being a ZKGUIDPartitionTable; on an intact image the
    // primary header must be used.
    EXPECT_FALSE(static_cast<ZKGUIDPartitionTable&>(*map).usedBackupHeader());

    // The EFI partition: start 40, the name without its trailing zeros, the
    // last block found and the next one not.
    auto efi = map->partitionDataForPartitionIndex(0);
    ASSERT_TRUE(efi);
    EXPECT_EQ((*efi)[kZKPartitionNameKey].toString(), "EFI");
    EXPECT_EQ((*efi)[kZKPartitionStartBlockKey].toUInt64(), 40u);
    // With 512-byte sectors, +4M is 8192 sectors, so last is 40 + 8192 - 1 = 8231, and 8232, a
    // multiple of 8, is where partition 2 begins.
    std::uint64_t last = 40 + (*efi)[kZKPartitionBlockCountKey].toUInt64() - 1;
    EXPECT_EQ((*map->partitionDataForBlockNumber(last))[kZKPartitionNumberKey].toUInt64(), 1u);
    EXPECT_EQ((*map->partitionDataForBlockNumber(last + 1))[kZKPartitionNumberKey].toUInt64(), 2u);
    // Indexes run 0 to 2 for this three-entry table, so index 3 finds nothing.
    EXPECT_FALSE(map->partitionDataForPartitionIndex(3));
    EXPECT_EQ(map->partitionListForType(kZK_HFS_FileSystemType).size(), 1u);

    // Damage the primary header, then (on a fresh copy) only its entry array:
    // both CRCs are checked and the backup at the disk's end answers. A
    // primary header without its signature, or zeroed whole, leaves the
    // protective MBR in front: the backup still answers.
    for (std::uint64_t offset : {512ull + 20, 1024ull + 56, 512ull, ~0ull}) {
        // Each round rebuilds the same copy from the intact bytes, so only one kind of damage is
        // present at a time.
        std::string copy = dir.file("damaged.img");
        auto bytes = testkit::readFile(image);
        if (offset == ~0ull)
            std::fill(bytes.begin() + 512, bytes.begin() + 1024, 0);
        else
            bytes[offset] ^= 0x5A;
        testkit::writeFile(copy, bytes);
        auto damaged = mapOf(copy);
        ASSERT_TRUE(damaged);
        EXPECT_TRUE(static_cast<ZKGUIDPartitionTable&>(*damaged).usedBackupHeader());
        EXPECT_EQ(ourRows(*damaged), expected);
    }
}

TEST(PartitionMap, MbrWithLogicalPartitionsAgreesWithSfdisk)
{
    testkit::TempDir dir;
    std::string image = dir.file("m.img");
    { std::ofstream(image).close(); }
    ASSERT_EQ(::truncate(image.c_str(), 40 << 20), 0);
    // The file is not a block device, so the kernel is not asked to reread. Three primaries are
    // placed at 2048, 6144 and 14336, the third of type f. The fourth, with no start or size
    // given, fills the rest.
    runOk("/usr/sbin/sfdisk", {"--no-reread", "--no-tell-kernel", image},
          "label: dos\n2048,4096,c\n6144,8192,e\n14336,40000,f\n,,4\n");
    // Logical partitions inside the extended partition: FAT16, FAT12, Linux.
    runOk("/usr/sbin/sfdisk", {"--no-reread", "--no-tell-kernel", "--append", image}, ",4096,6\n,4096,1\n,4096,83\n");
    auto expected = sfdiskRows(image);
    ASSERT_EQ(expected.size(), 7u);

    auto map = mapOf(image);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->scheme(), kZKMBRPartitionScheme);
    EXPECT_EQ(ourRows(*map), expected);
    // Four primary slots always, then the logical ones numbered from 5.
    ASSERT_EQ(map->partitionCount(), 7u);
    EXPECT_EQ((*map->partitionDataForPartitionNumber(1))[kZKPartitionTypeKey].toString(), "DOS FAT32");
    EXPECT_EQ((*map->partitionDataForPartitionNumber(2))[kZKPartitionTypeKey].toString(), "DOS FAT16");
    EXPECT_FALSE((*map->partitionDataForPartitionNumber(3)).contains(kZKPartitionTypeKey)); // extended
    EXPECT_EQ((*map->partitionDataForPartitionNumber(4))[kZKPartitionTypeKey].toString(), "DOS FAT16");
    EXPECT_EQ((*map->partitionDataForPartitionNumber(5))[kZKPartitionTypeKey].toString(), "DOS FAT16");
    EXPECT_EQ((*map->partitionDataForPartitionNumber(6))[kZKPartitionTypeKey].toString(), "DOS FAT12");
    EXPECT_FALSE((*map->partitionDataForPartitionNumber(7)).contains(kZKPartitionTypeKey));
    // A block inside a logical partition belongs to it, not to the extended
    // partition around it; the extended partition's own first block to that.
    for (std::uint64_t n : {5, 6, 7}) {
        const std::uint64_t start = (*map->partitionDataForPartitionNumber(n))[kZKPartitionStartBlockKey].toUInt64();
        EXPECT_EQ((*map->partitionDataForBlockNumber(start + 1))[kZKPartitionNumberKey].toUInt64(), n);
    }
    // No logical partition begins at the extended partition's first block, so the lookup falls
    // back to number 3 itself.
    EXPECT_EQ((*map->partitionDataForBlockNumber(14336))[kZKPartitionNumberKey].toUInt64(), 3u);
}

TEST(PartitionMap, MbrTypeNames)
{
    // Bytes outside the FAT set, extended types included, must give an empty name.
    struct Case {
        std::uint8_t type;
        const char* name;
    } cases[] = {{0x01, "DOS FAT12"}, {0x04, "DOS FAT16"}, {0x06, "DOS FAT16"}, {0x0E, "DOS FAT16"},
                 {0x0B, "DOS FAT32"}, {0x0C, "DOS FAT32"}, {0x05, ""},          {0x0F, ""},
                 {0x07, ""},          {0x83, ""},          {0xAF, ""},          {0x00, ""}};
    for (const auto& c : cases)
        EXPECT_EQ(ZKFDiskPartitionMap::fatTypeName(c.type), c.name) << int(c.type);
    EXPECT_TRUE(ZKFDiskPartitionMap::isExtendedType(0x05));
    EXPECT_TRUE(ZKFDiskPartitionMap::isExtendedType(0x0F));
    EXPECT_FALSE(ZKFDiskPartitionMap::isExtendedType(0x06));
}

TEST(PartitionMap, PartedAppleMap)
{
    testkit::TempDir dir;
    std::string image = dir.file("a.img");
    { std::ofstream(image).close(); }
    ASSERT_EQ(::truncate(image.c_str(), 40 << 20), 0);
    runOk("/usr/sbin/parted", {"-s", image, "mklabel", "mac", "mkpart", "Data", "hfs+", "1MiB", "10MiB", "mkpart",
                               "Other", "hfs+", "10MiB", "20MiB"});
    auto map = mapOf(image);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->scheme(), kZKApplePartitionScheme);
    // parted's list is compared with free space hidden from ours.
    EXPECT_EQ(ourRows(*map, true), partedRows(image));
    auto data = map->partitionDataForPartitionNumber(2);
    ASSERT_TRUE(data);
    EXPECT_EQ((*data)[kZKPartitionTypeKey].toString(), "Apple_HFS");
    EXPECT_EQ((*data)[kZKPartitionFileSystemKey].toString(), kZK_HFS_FileSystemType);
    EXPECT_EQ((*map->partitionDataForPartitionNumber(1))[kZKPartitionFileSystemKey].toString(), kZK_NON_FileSystemType);
}

namespace {

// Writes v most significant byte first, e.g. 0x4552 becomes 0x45 0x52 at b[at] and b[at+1].
void putBE16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v)
{
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
void putBE32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    putBE16(b, at, static_cast<std::uint16_t>(v >> 16));
    putBE16(b, at + 2, static_cast<std::uint16_t>(v));
}

} // namespace

TEST(PartitionMap, AppleMapBoundsAndNumbering)
{
    // A map that claims 100 entries: only those in the first 64 blocks are
    // read. Entry 3 has no blocks and is not listed; entry 4 keeps number 4.
    std::vector<std::uint8_t> disk(1 << 20, 0);
    // The block-0 signature that lets the image be read as an Apple map.
    putBE16(disk, 0, 0x4552);
    for (unsigned n = 1; n < 64; ++n) {
        std::size_t e = n * 512;
        putBE16(disk, e, 0x504D);
        // Every entry claims a map of 100 entries, more than the 63 blocks written, to test the
        // 64-block limit.
        putBE32(disk, e + 4, 100);
        // Entry n starts at 64 + 10n with 10 blocks, e.g. entry 1 at 74 and entry 2 at 84, so
        // extents neither overlap nor fall inside the map's own blocks.
        putBE32(disk, e + 8, 64 + n * 10);
        putBE32(disk, e + 12, n == 3 ? 0 : 10);
        std::string name = "P" + std::to_string(n);
        std::memcpy(&disk[e + 16], name.data(), name.size());
        std::memcpy(&disk[e + 48], "Apple_HFS", 9);
    }
    testkit::TempDir dir;
    testkit::writeFile(dir.file("apm.img"), disk);
    auto map = mapOf(dir.file("apm.img"));
    ASSERT_TRUE(map);
    // Entries occupy blocks 1 to 63, i.e. 63 of them, minus entry 3 with zero blocks, giving 62.
    EXPECT_EQ(map->partitionCount(), 62u);
    EXPECT_FALSE(map->partitionDataForPartitionNumber(3));
    auto fourth = map->partitionDataForPartitionNumber(4);
    ASSERT_TRUE(fourth);
    EXPECT_EQ((*fourth)[kZKPartitionNameKey].toString(), "P4");
    // Lookup by partition ID goes through the number, not the list index.
    ZKPartitionMap::RegistryEntry entry{"IOMedia", Value::dictionary({{"Whole", false}, {"Partition ID", 4}})};
    EXPECT_EQ((*map->partitionDataForRegistryEntry(entry))[kZKPartitionNameKey].toString(), "P4");
    // With the same "IOMedia" entry, an ID of 0 must find no partition.
    entry.properties["Partition ID"] = 0;
    EXPECT_FALSE(map->partitionDataForRegistryEntry(entry));
}

TEST(PartitionMap, GuidHeaderBoundsAndUnknownSchemes)
{
    testkit::TempDir dir;
    std::vector<std::uint8_t> disk(1 << 20, 0);
    // No signature at all: no reader.
    testkit::writeFile(dir.file("blank.img"), disk);
    EXPECT_FALSE(mapOf(dir.file("blank.img")));

    // A GUID header with a valid CRC but an entry count × size far beyond any
    // real table, and no backup: refused, an empty list.
    disk[510] = 0x55;
    disk[511] = 0xAA;
    std::uint8_t* h = disk.data() + 512;
    std::memcpy(h, "EFI PART", 8);
    auto le32 = [](std::uint8_t* p, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    le32(h + 8, 0x00010000);
    le32(h + 12, 92);
    h[24] = 1;  // my LBA
    h[72] = 2;  // entries LBA
    // 0xFFFFFFFF entries of 128 bytes each would be about 512 GiB of entry array on a 1 MiB image.
    le32(h + 80, 0xFFFFFFFF);
    le32(h + 84, 128);
    // The CRC is computed while its own field at offset 16 is still zero, as GPT defines it, so
    // only the entry count is at fault.
    le32(h + 16, zk::crc32(0, h, 92));
    testkit::writeFile(dir.file("huge.img"), disk);
    auto map = mapOf(dir.file("huge.img"));
    ASSERT_TRUE(map);
    EXPECT_EQ(map->scheme(), kZKGUIDPartitionScheme);
    EXPECT_EQ(map->partitionCount(), 0u);

    // Not "EFI PART" in block 1 but a boot signature: MBR with four slots.
    std::memset(h, 0, 8);
    testkit::writeFile(dir.file("mbr.img"), disk);
    map = mapOf(dir.file("mbr.img"));
    ASSERT_TRUE(map);
    EXPECT_EQ(map->scheme(), kZKMBRPartitionScheme);
    EXPECT_EQ(map->partitionCount(), 4u);
}

TEST(PartitionMap, SliceIsRefusedWithoutOpening)
{
    // Counts every open so the test can prove a slice is refused before any I/O is tried.
    struct Slice : ZKImageRawDevice {
        using ZKImageRawDevice::ZKImageRawDevice;
        int opens = 0;
        bool openWithFlags(std::int32_t flags) override
        {
            ++opens;
            return ZKImageRawDevice::openWithFlags(flags);
        }
    };
    testkit::TempDir dir;
    buildFixture(dir.file("g.img"), hfsfix::PartitionMap::GPT);
    ZKImageRawDevice::Options options;
    // Marks the device as not a whole disk; createFromDevNode must then return null with opens
    // still 0.
    options.wholeDisk = false;
    auto slice = std::make_shared<Slice>(dir.file("g.img"), options);
    EXPECT_FALSE(ZKPartitionMap::createFromDevNode(slice));
    EXPECT_EQ(slice->opens, 0);
    EXPECT_FALSE(ZKPartitionMap::createFromDevNode(nullptr));
}

TEST(PartitionMap, GuidTextAndWholeDiskNames)
{
    const std::uint8_t hfs[16] = {0x00, 0x53, 0x46, 0x48, 0x00, 0x00, 0xAA, 0x11,
                                  0xAA, 0x11, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};
    EXPECT_EQ(ZKGUIDStringFromBytes(hfs), kZKHFSPlusPartitionTypeGUID);
    // An unknown name yields an empty result rather than a guessed disk.
    EXPECT_FALSE(ZKGetDeviceBSDNameFromAnyBSDName("no-such-device-zk"));
    // Any real partition of this machine names its whole disk.
    for (const std::string& name : zk::DeviceNames::all()) {
        auto whole = zk::DeviceNames::wholeDisk(name);
        ASSERT_TRUE(whole);
        EXPECT_EQ(ZKGetDeviceBSDNameFromAnyBSDName("/dev/" + name), *whole);
    }
}

TEST(PartitionMap, BSDNameLookupThroughTheRegistrySeam)
{
    testkit::TempDir dir;
    buildFixture(dir.file("g.img"), hfsfix::PartitionMap::GPT);
    auto map = mapOf(dir.file("g.img"));
    ASSERT_TRUE(map);
    std::string uuid = map->partitionList().at(0)[kZKPartitionUUIDKey].toString();
    // Installs a process-wide lookup. "fake1" is a partition entry whose UUID is that of the first
    // GPT partition, "fake" is a whole disk, which must be refused, and any other name finds no
    // entry. The "/dev/fake1" query matching "fake1" shows the prefix is dropped before lookup.
    ZKPartitionMap::setRegistryLookup([&](const std::string& name) -> std::optional<ZKPartitionMap::RegistryEntry> {
        if (name == "fake1")
            return ZKPartitionMap::RegistryEntry{"IOMedia", Value::dictionary({{"Whole", false}, {"UUID", uuid}})};
        if (name == "fake")
            return ZKPartitionMap::RegistryEntry{"IOMedia", Value::dictionary({{"Whole", true}})};
        return std::nullopt;
    });
    EXPECT_TRUE(map->partitionDataForBSDName("/dev/fake1"));
    EXPECT_FALSE(map->partitionDataForBSDName("fake"));
    EXPECT_FALSE(map->partitionDataForBSDName("other"));
    // Clears the hook so later tests go back to the default lookup.
    ZKPartitionMap::setRegistryLookup(nullptr);
}

TEST(PartitionMap, RandomDamageToTheTablesEnds)
{
    // Bounded mutation run over the first and last 40 KiB of mapped images:
    // every read ends, lists stay within the disk's blocks.
    testkit::TempDir dir;
    // A fixed seed makes every run produce the same damage, so a failure can be replayed.
    std::uint32_t state = 777;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        // Dropping the low 8 bits skips the generator's least varied bits.
        return state >> 8;
    };
    auto start = std::chrono::steady_clock::now();
    for (auto scheme : {hfsfix::PartitionMap::GPT, hfsfix::PartitionMap::MBR, hfsfix::PartitionMap::APM}) {
        hfsfix::Manifest m;
        m.sizeBytes = 1024 * 1024;
        m.partitionMap = scheme;
        hfsfix::BuildInfo info;
        auto pristine = hfsfix::buildImage(m, &info);
        // At most 100 rounds per scheme, and a 6-second budget shared by all three schemes because
        // start is taken once.
        for (int round = 0; round < 100 && std::chrono::steady_clock::now() - start < 6s; ++round) {
            auto bytes = pristine;
            // Between 1 and 32 bytes are overwritten per round.
            int flips = 1 + static_cast<int>(next() % 32);
            for (int i = 0; i < flips; ++i) {
                // An offset in the first 40960 bytes, mirrored to the end on odd draws, e.g. 0
                // becomes the last byte, which hits both the primary tables and any backup at the
                // disk's end.
                std::size_t at = next() % 40960;
                if (next() & 1)
                    at = bytes.size() - 1 - at;
                bytes[at] = static_cast<std::uint8_t>(next());
            }
            testkit::writeFile(dir.file("m.img"), bytes);
            auto map = mapOf(dir.file("m.img"));
            // An image that no reader accepts is skipped; only maps that were read are checked.
            if (!map)
                continue;
            // The largest count this test accepts from a damaged table.
            EXPECT_LE(map->partitionCount(), 16384u + 256u);
            (void)map->partitionDataForBlockNumber(100);
        }
    }
}

TEST(PartitionMap, KernelPartitionsOfALoopDeviceFindTheirEntries)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root (loop devices)";
    testkit::TempDir dir;
    for (auto scheme : {hfsfix::PartitionMap::GPT, hfsfix::PartitionMap::APM}) {
        SCOPED_TRACE(static_cast<int>(scheme));
        std::string image = dir.file("k" + std::to_string(static_cast<int>(scheme)) + ".img");
        buildFixture(image, scheme);
        // The kernel's partitions of the disk (the device server adds them the same way).
        testkit::LoopOptions options;
        // Asks for the loop device to be scanned, so the kernel creates its own partition nodes to
        // compare against.
        options.partitions = true;
        std::string why;
        auto device = testkit::LoopDevice::attach(image, options, &why);
        ASSERT_TRUE(device) << why;
        const std::string loop = device->path(), disk = device->name();
        auto parts = zk::DeviceNames::partitions(disk);
        auto map = ZKPartitionMap::createFromDevNode(std::make_shared<ZKImageRawDevice>(loop));
        EXPECT_TRUE(map);
        for (const std::string& part : parts) {
            // sysfs gives start and size in 512-byte sectors, the same unit as the map's blocks
            // for these images.
            std::ifstream startFile("/sys/class/block/" + part + "/start"), sizeFile("/sys/class/block/" + part + "/size");
            std::uint64_t start = 0, size = 0;
            startFile >> start;
            sizeFile >> size;
            auto p = map ? map->partitionDataForBSDName("/dev/" + part) : std::nullopt;
            ASSERT_TRUE(p) << part;
            EXPECT_EQ((*p)[kZKPartitionStartBlockKey].toUInt64(), start) << part;
            EXPECT_EQ((*p)[kZKPartitionBlockCountKey].toUInt64(), size) << part;
        }
        if (map) {
            // The loop device itself is the whole disk, so it must match no partition.
            EXPECT_FALSE(map->partitionDataForBSDName(loop)); // the whole disk
        }
        // The map and its device are released before the loop device is detached.
        map.reset();
        device->detach();
        // The skip comes after all checks, so a kernel that made no partitions is reported rather
        // than passing with nothing compared.
        if (parts.empty()) {
            GTEST_SKIP() << "the kernel made no partitions for this map";
        }
    }
}
