// Disk control commands (their argument vectors), the emergency partition
// locator over Apple and GUID maps (images written by hfsfix and sgdisk, and
// loop devices as root) and the fragment tables' bit test and bitmap read.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>

#include "TestUtil.h"
#include "hfsfix/Build.h"
#include "hfsfix/Manifest.h"
#include "zk/DeviceNames.h"
#include "zk/engine/disk_control.h"
#include "zk/engine/partition_locator.h"
#include "zk/engine/volume_open.h"

using namespace zk::engine;
using namespace enginetest;

namespace {

struct RecordedCommands {
    std::vector<std::vector<std::string>> calls;
    int answer = 0;
    RecordedCommands()
    {
        setCommandRunnerForTesting([this](const std::vector<std::string>& argv) {
            calls.push_back(argv);
            return argv.size() > 1 && argv[1] == "-r" ? 0 : answer;
        });
    }
    ~RecordedCommands() { setCommandRunnerForTesting({}); }
};

using Argv = std::vector<std::string>;

} // namespace

TEST(DiskControl, NamesFromPaths)
{
    std::string d = "untouched";
    EXPECT_EQ(GetPartitionNameString(d, "disk1s3"), -1);
    EXPECT_EQ(d, "untouched");
    EXPECT_EQ(GetDiskNameString(d, "nodisk"), -1);
    EXPECT_EQ(d, "untouched");
    EXPECT_EQ(GetPartitionNameString(d, "/dev/sdb3"), 0);
    EXPECT_EQ(d, "sdb3");
    // A name sysfs does not know is not cut by any string rule.
    EXPECT_EQ(GetDiskNameString(d, "/dev/disk10s12"), 0);
    EXPECT_EQ(d, "disk10s12");
    // A real partition of this machine, when there is one: its whole disk.
    for (const std::string& name : zk::DeviceNames::all()) {
        if (!zk::DeviceNames::isPartition(name))
            continue;
        EXPECT_EQ(GetDiskNameString(d, "/dev/" + name), 0);
        EXPECT_EQ(d, *zk::DeviceNames::wholeDisk(name));
        break;
    }
    EXPECT_EQ(GetVolumeName(d, "/Volumes/Backup"), 0);
    EXPECT_EQ(d, "Backup");
    EXPECT_EQ(GetVolumeName(d, "/"), 0);
    EXPECT_FALSE(d.empty());
}

TEST(DiskControl, CommandsAreArgumentVectors)
{
    RecordedCommands rec;
    EXPECT_EQ(DoMount("/dev/sdz1"), 0);
    EXPECT_EQ(rec.calls, (std::vector<Argv>{{"/usr/sbin/disktool", "-m", "sdz1"},
                                            {"/usr/sbin/disktool", "-r"}}));
    rec.calls.clear();
    // A name with a quote and a space stays one argument.
    EXPECT_EQ(DoUnmount("/dev/we\"ird name"), 0);
    EXPECT_EQ(rec.calls.front(), (Argv{"/usr/sbin/disktool", "-p", "we\"ird name"}));
    rec.calls.clear();
    // A failed command skips the refresh.
    rec.answer = kCommandFailed;
    EXPECT_EQ(DoEject("/dev/sdz"), kCommandFailed);
    EXPECT_EQ(rec.calls, (std::vector<Argv>{{"/usr/sbin/disktool", "-e", "sdz"}}));
    rec.calls.clear();
    EXPECT_EQ(DoMount("nopath"), -1);
    EXPECT_TRUE(rec.calls.empty());
}

TEST(DiskControl, UnmountAllStopsWhenNothingIsMountedAndIsBounded)
{
    TempDir dir;
    const std::string empty = dir.file("mountinfo");
    writeFile(empty, {});
    RecordedCommands rec;
    EXPECT_EQ(DoUnmountAll("/dev/sdz", empty), 0);
    EXPECT_EQ(rec.calls.size(), 2u);  // -u once, then the refresh

    // A volume of the disk that stays mounted: a bounded number of tries.
    std::string root;
    for (const std::string& name : zk::DeviceNames::all())
        if (!zk::DeviceNames::isPartition(name) && zk::DeviceNames::exists(name)) {
            root = name;
            break;
        }
    if (root.empty())
        GTEST_SKIP() << "no block device";
    const std::string line = "36 1 " + std::string("7:0") + " / /mnt rw - ext4 /dev/" + root + " rw\n";
    const std::string stays = dir.file("mountinfo2");
    writeFile(stays, std::vector<uint8_t>(line.begin(), line.end()));
    rec.calls.clear();
    const int rc = DoUnmountAll("/dev/" + root, stays);
    EXPECT_TRUE(rc == 0 || rc == kCommandFailed);
    EXPECT_LE(rec.calls.size(), size_t(2 * kUnmountAllAttempts));
}

TEST(DiskControl, SessionCommandsWithoutASessionSendNothing)
{
    RecordedCommands rec;
    EXPECT_EQ(QuitLogout(""), kProcNotFound);
    EXPECT_EQ(QuitRestart(""), kProcNotFound);
    EXPECT_EQ(QuitShutdown(""), kProcNotFound);
    ::unsetenv("XDG_SESSION_ID");
    EXPECT_EQ(DoRestart(), kProcNotFound);
    EXPECT_EQ(DoShutdown(), kProcNotFound);
    EXPECT_EQ(DoLogout(), kProcNotFound);
    EXPECT_TRUE(rec.calls.empty());
}

TEST(DiskControl, VolumeFactsOfTheRootVolume)
{
    int16_t ref = 0;
    EXPECT_EQ(GetVolumeRefNum(ref, "no such volume \x01"), kNoSuchVolume);
    ASSERT_EQ(GetVolumeRefNum(ref, "/"), 0);
    EXPECT_LT(ref, 0);
    uint32_t files = 0;
    EXPECT_EQ(GetVolumeFileCount(files, ref), 0);
    EXPECT_GT(files, 0u);
    EXPECT_EQ(GetVolumeFileCount(files, 5), kNoSuchVolume);
    EXPECT_EQ(files, 0u);
    uint64_t total = 0, free = 0;
    EXPECT_EQ(GetVolumeSize(total, free, "/"), 0);
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);
}

namespace {

// The text sgdisk must be given so that the entry holds the bytes of
// kEmergencyText in text order (sgdisk stores the first three groups
// little-endian).
const char* const kEmergencyForSgdisk = "370AA34F-F417-F04B-9270-0B4D8E9F3CC4";

// A blank disk image with a GUID table: partitions at the given numbers.
std::string gptImage(TempDir& dir, const std::string& name, const std::vector<int>& numbers,
                     int emergency)
{
    const std::string path = dir.file(name);
    writeFile(path, std::vector<uint8_t>(8 << 20, 0));
    Argv cmd = {"sgdisk", "-o"};
    uint64_t start = 2048;
    for (int n : numbers) {
        cmd.push_back("-n");
        cmd.push_back(std::to_string(n) + ":" + std::to_string(start) + ":+512K");
        start += 2048;
    }
    if (emergency) {
        cmd.push_back("-u");
        cmd.push_back(std::to_string(emergency) + ":" + kEmergencyForSgdisk);
    }
    cmd.push_back(path);
    EXPECT_TRUE(run(cmd));
    return path;
}

void putBE16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
void putBE32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// An Apple map with device blocks of blockSize bytes and the given entries
// (name, type), entry 1 being the map itself.
std::string appleImage(TempDir& dir, const std::string& file, uint16_t blockSize,
                       const std::vector<std::pair<std::string, std::string>>& entries,
                       uint32_t mapCount)
{
    std::vector<uint8_t> img(1 << 20, 0);
    putBE16(img, 0, 0x4552);
    putBE16(img, 2, blockSize);
    const size_t k = blockSize / 512;
    for (size_t j = 0; j < entries.size(); ++j) {
        const size_t at = (j + 1) * k * 512;
        putBE16(img, at, 0x504D);
        putBE32(img, at + 4, mapCount);
        putBE32(img, at + 8, uint32_t(64 + j * 64));
        putBE32(img, at + 12, 64);
        std::memcpy(&img[at + 16], entries[j].first.c_str(), entries[j].first.size());
        std::memcpy(&img[at + 48], entries[j].second.c_str(), entries[j].second.size());
    }
    const std::string path = dir.file(file);
    writeFile(path, img);
    return path;
}

int locate(const std::string& path, const std::string& name)
{
    RawDisks disks;
    disks.setDiagSink(nullptr);
    LocateResult r;
    EXPECT_EQ(locateOnDisk(disks, path, name, r), 0);
    return r.partition;
}

} // namespace

TEST(PartitionLocator, AppleMapsByNameAndTypeWithLargeDeviceBlocks)
{
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"Apple", "Apple_partition_map"}, {"Rescue", "Apple_Free"}, {"Rescue", "Apple_HFS"}};
    EXPECT_EQ(locate(appleImage(dir, "a2048.img", 2048, entries, 3), "Rescue"), 3);
    EXPECT_EQ(locate(appleImage(dir, "a512.img", 512, entries, 3), "Rescue"), 3);
    EXPECT_EQ(locate(appleImage(dir, "other.img", 512, entries, 3), "Elsewhere"), 0);
    // A map count far beyond the disk ends at the last entry with a signature.
    EXPECT_EQ(locate(appleImage(dir, "huge.img", 512, entries, 0xFFFFFFFFu), "Nothing"), 0);

    // hfsfix's Apple map: the volume is entry 2, "Fixture", Apple_HFS.
    hfsfix::Manifest m;
    m.partitionMap = hfsfix::PartitionMap::APM;
    m.addFile("/f", std::string("x"));
    hfsfix::build(m, dir.file("apm.img"));
    EXPECT_EQ(locate(dir.file("apm.img"), "Fixture"), 2);
}

TEST(PartitionLocator, GuidTablesAreCheckedAndScannedWhole)
{
    TempDir dir;
    // The sixth entry, behind four empty entries: found (the scan does not
    // stop at the first entry whose first block is 0).
    const std::string img = gptImage(dir, "six.img", {1, 6}, 6);
    EXPECT_EQ(locate(img, ""), 6);
    EXPECT_EQ(locate(gptImage(dir, "one.img", {1, 2}, 2), "ignored"), 2);
    EXPECT_EQ(locate(gptImage(dir, "none.img", {1, 2}, 0), ""), 0);

    // The header's CRC is checked: a damaged primary header is passed over
    // for the backup, and with both damaged nothing is taken.
    patchFile(img, 512 + 80, {0x7F});
    EXPECT_EQ(locate(img, ""), 6);
    const uint64_t last = (8u << 20) - 512;
    patchFile(img, last + 80, {0x7F});
    EXPECT_EQ(locate(img, ""), 0);

    // A boot-record signature alone is not a GUID table.
    std::vector<uint8_t> mbr(1 << 20, 0);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    writeFile(dir.file("mbr.img"), mbr);
    EXPECT_EQ(locate(dir.file("mbr.img"), ""), 0);
}

TEST(PartitionLocator, GuidHeaderBounds)
{
    std::vector<uint8_t> block(512, 0);
    std::memcpy(block.data(), "EFI PART", 8);
    auto seal = [&](uint32_t headerSize, uint32_t count, uint32_t entrySize) {
        std::memcpy(&block[12], &headerSize, 4);  // little-endian host
        std::memcpy(&block[80], &count, 4);
        std::memcpy(&block[84], &entrySize, 4);
        std::memset(&block[16], 0, 4);
        const uint32_t crc = uint32_t(crc32(0L, block.data(), headerSize));
        std::memcpy(&block[16], &crc, 4);
    };
    GPTHeaderInfo info;
    seal(92, 128, 128);
    EXPECT_TRUE(parseGPTHeader(block.data(), block.size(), info));
    EXPECT_EQ(info.entryCount, 128u);
    struct Case { uint32_t headerSize, count, entrySize; };
    for (const Case& c : {Case{91, 128, 128}, Case{600, 128, 128}, Case{92, 0, 128},
                          Case{92, 128, 64}, Case{92, 128, 130}, Case{92, 0x01000000, 128}}) {
        if (c.headerSize <= 512)
            seal(c.headerSize, c.count, c.entrySize);
        else
            seal(92, c.count, c.entrySize), std::memcpy(&block[12], &c.headerSize, 4);
        EXPECT_FALSE(parseGPTHeader(block.data(), block.size(), info)) << c.headerSize << " " << c.count;
    }
    seal(92, 128, 128);
    block[40] ^= 1;  // any byte of the header changes its CRC
    EXPECT_FALSE(parseGPTHeader(block.data(), block.size(), info));
}

namespace {

// A loop device for an image, detached in the destructor.
struct Loop {
    std::string dev;
    explicit Loop(const std::string& image)
    {
        std::string out;
        if (run({"losetup", "-f", "--show", image}, &out)) {
            while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
                out.pop_back();
            dev = out;
            run({"partx", "-a", dev});
        }
    }
    ~Loop()
    {
        if (!dev.empty()) {
            run({"partx", "-d", dev});
            run({"losetup", "-d", dev});
        }
    }
};

} // namespace

TEST(PartitionLocator, FindsThePartitionOfLoopAttachedImages)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for loop devices";
    TempDir dir;
    hfsfix::Manifest m;
    m.partitionMap = hfsfix::PartitionMap::APM;
    m.addFile("/f", std::string("x"));
    hfsfix::build(m, dir.file("apm.img"));
    const std::string gpt = gptImage(dir, "gpt.img", {1, 6}, 6);

    for (const auto& [image, name, number] :
         std::vector<std::tuple<std::string, std::string, int>>{{dir.file("apm.img"), "Fixture", 2},
                                                                {gpt, "", 6}}) {
        Loop loop(image);
        ASSERT_FALSE(loop.dev.empty());
        const std::string base = zk::DeviceNames::baseName(loop.dev);
        std::string expected;
        for (const std::string& p : zk::DeviceNames::partitions(base))
            if (zk::DeviceNames::partitionNumber(p) == number)
                expected = zk::DeviceNames::nodePath(p);
        if (expected.empty())
            GTEST_SKIP() << "the kernel made no partitions for " << loop.dev;
        std::string dest = "stale";
        EXPECT_EQ(GetRestartvBerth(dest, name, {loop.dev}), 0);
        EXPECT_EQ(dest, expected);
        EXPECT_EQ(GetRestartvBerth(dest, "Not there", {loop.dev}), name.empty() ? 0 : kPartitionNotFound);
        if (!name.empty()) {
            EXPECT_EQ(dest, "");
        }
    }
}

TEST(FragmentTables, BitTestAndTables)
{
    VolumeBitmap bm;
    bm.bits = {0xFF, 0x0F};  // blocks 0..7 and 12..15 marked
    struct Case { uint64_t first, count; int expect; };
    for (const Case& c : {Case{0, 8, 0}, Case{12, 4, 0}, Case{7, 2, kBlocksNotMarked},
                          Case{20, 0, 0}, Case{14, 3, kBitmapRangeOutside},
                          Case{16, 1, kBitmapRangeOutside}, Case{UINT64_MAX, 2, kBitmapRangeOutside}})
        EXPECT_EQ(preDoTstBits(bm, c.first, c.count), c.expect) << c.first << "+" << c.count;

    EngineState st;
    FragmentTables t;
    for (uint32_t start : {50u, 10u, 30u, 10u}) {
        FragmentRecord r;
        r.setField(42, start);
        r.setField(46, start / 10);
        ASSERT_EQ(preAppendFragRecord(st, t, r, true), 0);
        EXPECT_EQ(r.field(50), 0u);  // the caller's copies are cleared
        EXPECT_EQ(t.fragmentRecords.back().field(58), start);
    }
    ASSERT_EQ(preRebuildDiskSpaceTables(t, true), 0);
    ASSERT_EQ(t.diskSpace.size(), 4u);
    EXPECT_EQ(t.diskSpace[0].startBlock, 10u);
    EXPECT_EQ(t.diskSpace[0].fragmentIndex, 1u);  // equal starts keep their order
    EXPECT_EQ(t.diskSpace[1].fragmentIndex, 3u);
    EXPECT_EQ(t.diskSpace[3].startBlock, 50u);
}

TEST(FragmentTables, ReadsTheAllocationFileThroughItsOverflowExtents)
{
    TempDir dir;
    hfsfix::Manifest m;
    m.blockSize = 512;
    m.addFile("/f", std::string(5000, 'a')).fragments(3);
    const std::string img = dir.file("v.img");
    hfsfix::build(m, img);
    const std::string before = sha256File(img);
    EngineState st;
    st.diag = [](std::string_view) {};
    st.actionRecord.devicePath = img;
    ASSERT_EQ(initializeBuffer(st, false, false), 0);
    VolumeBitmap bm;
    ASSERT_EQ(preReadLrgVolBitmap(st, bm), 0);
    // Blocks of the volume header are in use; the last block (alternate header) too.
    EXPECT_EQ(preDoTstBits(bm, 0, 3), 0);
    EXPECT_EQ(preDoTstBits(bm, st.volHeader.totalBlocks - 1, 1), 0);
    // Free blocks exist on this small volume.
    uint64_t freeSeen = 0;
    for (uint64_t b = 0; b < st.volHeader.totalBlocks; ++b)
        freeSeen += preDoTstBits(bm, b, 1) == kBlocksNotMarked;
    EXPECT_EQ(freeSeen, st.volHeader.freeBlocks);
    disposeBuffer(st);
    EXPECT_EQ(sha256File(img), before);
}
