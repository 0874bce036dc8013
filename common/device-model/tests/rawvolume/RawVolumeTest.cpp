// Raw volume functions: block transfers through a device (a fake with a call
// log, and image files), the allocation bitmap module on hfsfix volumes
// (including an allocation file with overflow extents), bit runs, names and
// mount lookups, CRC-32, the File Manager helpers and the restart request.
#include "zk/ZKHFSVolParser.h"
#include "zk/ZKImageRawDevice.h"
#include "zk/ToolMap.h"
#include "zk/raw_volume.h"
#include "zk/DeviceNames.h"

#include "hfsfix/Build.h"
#include "testkit/Oracle.h"
#include "testkit/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

using namespace zk;

namespace {

// A device in memory that logs each call and answers as told.
struct FakeDevice : ZKRawDevice {
    // 64 KiB of backing store, so getBlockCount reports 128 blocks of 512 bytes and block 127 is
    // the last. A 2-block read from block 127 therefore runs past the end.
    Data bytes = Data(64 * 1024, 0);
    // Every call is logged with its offset and count (or size), refused ones included. Tests use
    // the log to check the byte offsets that ReadRawBlock and WriteRawBlock computed from block
    // numbers.
    std::vector<std::pair<std::int64_t, std::uint32_t>> reads;
    std::vector<std::pair<std::int64_t, std::size_t>> writes;
    // When set, every read returns null.
    bool answerNothing = false;
    // Trims this many bytes from each read's answer. The subtraction is clamped at zero.
    std::optional<std::size_t> shortBy;
    // When set, this value is returned as the byte count and nothing is copied.
    std::optional<std::uint32_t> writeAnswer;

    std::string bsdName() const override { return "fake"; }
    bool isWholeDisk() const override { return true; }
    bool openWithFlags(std::int32_t) override { return true; }
    bool closeDevNode() override { return true; }
    std::uint32_t getBlockSize() override { return 512; }
    std::uint64_t getBlockCount() override { return bytes.size() / 512; }
    // Returns null for a forced empty answer or an offset outside the store. Otherwise it returns
    // min(count, bytes left) bytes. For example, offset 127 * 512 = 65024 with count 1024 has 512
    // bytes left, so it answers 512, fewer than asked.
    std::shared_ptr<Data> readFromOffset(std::int64_t offset, std::uint32_t count) override
    {
        reads.push_back({offset, count});
        if (answerNothing || offset < 0 || static_cast<std::size_t>(offset) >= bytes.size())
            return nullptr;
        std::size_t n = std::min<std::size_t>(count, bytes.size() - static_cast<std::size_t>(offset));
        if (shortBy)
            n -= std::min(n, *shortBy);
        return std::make_shared<Data>(bytes.begin() + offset, bytes.begin() + offset + static_cast<std::ptrdiff_t>(n));
    }
    std::uint32_t writeToOffset(std::int64_t offset, const Data& data) override
    {
        writes.push_back({offset, data.size()});
        if (writeAnswer)
            return *writeAnswer;
        std::copy(data.begin(), data.end(), bytes.begin() + offset);
        return static_cast<std::uint32_t>(data.size());
    }
};

// An image device whose writes fail from a byte offset on.
struct FailingWrites : ZKImageRawDevice {
    using ZKImageRawDevice::ZKImageRawDevice;
    // INT64_MAX means no write fails until a test lowers it.
    std::int64_t failFrom = INT64_MAX;
    std::uint32_t writeToOffset(std::int64_t offset, const Data& data) override
    {
        // A write whose last byte would reach past failFrom writes nothing and reports 0. A write
        // ending at or before failFrom goes to the image.
        if (offset + static_cast<std::int64_t>(data.size()) > failFrom)
            return 0;
        return ZKImageRawDevice::writeToOffset(offset, data);
    }
};

} // namespace

TEST(RawBlocks, ReadAndWriteThroughTheDevice)
{
    FakeDevice dev;
    for (std::size_t i = 0; i < dev.bytes.size(); ++i)
        dev.bytes[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> buffer(8 * 512, 0xEE);
    // 8 blocks from block 2: 4096 bytes at byte 1024.
    EXPECT_EQ(ReadRawBlock(dev, buffer.data(), 2, 8), 0);
    ASSERT_EQ(dev.reads.size(), 1u);
    EXPECT_EQ(dev.reads[0], (std::pair<std::int64_t, std::uint32_t>{1024, 4096}));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), dev.bytes.begin() + 1024));

    // No data, or fewer bytes than asked: -5 and the buffer is untouched.
    std::vector<std::uint8_t> untouched(8 * 512, 0xEE);
    dev.answerNothing = true;
    EXPECT_EQ(ReadRawBlock(dev, untouched.data(), 0, 8), kZKRawReadErr);
    dev.answerNothing = false;
    dev.shortBy = 1;
    EXPECT_EQ(ReadRawBlock(dev, untouched.data(), 0, 8), kZKRawReadErr);
    EXPECT_EQ(untouched, std::vector<std::uint8_t>(8 * 512, 0xEE));
    dev.shortBy.reset();
    EXPECT_EQ(ReadRawBlock(dev, untouched.data(), 127, 2), kZKRawReadErr); // past the end

    // Writes: all bytes reported written, or -6 (refused, nothing, short).
    std::vector<std::uint8_t> out(2 * 512, 0x42);
    // Block 4 at 512 bytes per block is byte 2048, and 2 blocks are 1024 bytes.
    EXPECT_EQ(WriteRawBlock(dev, out.data(), 4, 2), 0);
    EXPECT_EQ(dev.writes.back(), (std::pair<std::int64_t, std::size_t>{2048, 1024}));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), dev.bytes.begin() + 2048));
    for (std::uint32_t answer : {0xFFFFFFFFu, 0u, 1023u}) {
        // writeAnswer is still set after the loop, and nothing later in this test uses dev.
        dev.writeAnswer = answer;
        EXPECT_EQ(WriteRawBlock(dev, out.data(), 4, 2), kZKRawWriteErr) << answer;
    }
}

TEST(RawBlocks, ImageDeviceMatchesTheFile)
{
    testkit::TempDir dir;
    // 1 MiB is 2048 blocks of 512, so blocks 2040 to 2047 are the last 8.
    std::vector<std::uint8_t> image(1 << 20);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>((i >> 9) ^ (i * 13));
    testkit::writeFile(dir.file("d.img"), image);
    ZKImageRawDevice dev(dir.file("d.img"));
    std::vector<std::uint8_t> buffer(16 * 512);
    // Before openWithFlags, reads fail.
    EXPECT_EQ(ReadRawBlock(dev, buffer.data(), 0, 1), kZKRawReadErr); // not open
    // With flags 0 the device reads but refuses writes. With flags 1 it accepts writes.
    ASSERT_TRUE(dev.openWithFlags(0));
    EXPECT_EQ(ReadRawBlock(dev, buffer.data(), 100, 16), 0);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), image.begin() + 100 * 512));
    EXPECT_EQ(WriteRawBlock(dev, buffer.data(), 3, 1), kZKRawWriteErr); // read-only
    ASSERT_TRUE(dev.openWithFlags(1));
    std::fill(buffer.begin(), buffer.end(), 0x5A);
    EXPECT_EQ(WriteRawBlock(dev, buffer.data(), 2040, 8), 0);
    // 2044 + 8 = 2052 blocks is beyond 2048. Its in-range blocks 2044 to 2047 already hold 0x5A
    // from the previous write, so the file compare cannot tell whether any part of it landed.
    EXPECT_EQ(WriteRawBlock(dev, buffer.data(), 2044, 8), kZKRawWriteErr); // runs past the end
    dev.closeDevNode();
    std::fill(image.begin() + 2040 * 512, image.begin() + 2048 * 512, 0x5A);
    std::fill(image.begin() + 2044 * 512, image.end(), 0x5A); // the short write's part
    // The file is compared only after closeDevNode.
    EXPECT_EQ(testkit::readFile(dir.file("d.img")), image);
}

namespace {

// Holds the image path, its build info, the parsed volume header, the allocation file's first
// start block and the bitmap bytes read straight from the image (4 blocks of 512 = 2048).
struct BitmapVolume {
    std::string image;
    hfsfix::BuildInfo info;
    engine::HFSPlusVolumeHeader header{};
    std::uint32_t bitmapStart = 0;
    Data bitmap;
};

// A volume of 512-byte blocks whose allocation file takes 4 blocks.
BitmapVolume makeBitmapVolume(const testkit::TempDir& dir, const std::string& name,
                              hfsfix::PartitionMap map = hfsfix::PartitionMap::None)
{
    BitmapVolume v;
    hfsfix::Manifest m;
    m.blockSize = 512;
    m.partitionMap = map;
    m.addFile("/big.bin", hfsfix::pattern(1, 200000)).fragments(20);
    v.image = dir.file(name);
    v.info = hfsfix::build(m, v.image);
    auto dev = std::make_shared<ZKImageRawDevice>(v.image);
    EXPECT_TRUE(dev->openWithFlags(0));
    // The sector offset lets the parser find the HFS Plus volume behind a partition map.
    auto parser = ZKHFSVolParser::createVolParserWithDevice(dev, v.info.sectorOffset());
    EXPECT_TRUE(parser);
    v.header = parser->volumeHeader();
    // This is an allocation block number. With 512-byte blocks its byte offset in the image is
    // hfsPlusOffset + bitmapStart * 512, as computed below.
    v.bitmapStart = v.header.allocationFile.extents[0].startBlock;
    EXPECT_EQ(v.header.allocationFile.totalBlocks, 4u);
    EXPECT_EQ(v.header.allocationFile.extents[0].blockCount, 4u);
    auto all = testkit::readFile(v.image);
    auto at = all.begin() + static_cast<std::ptrdiff_t>(v.info.hfsPlusOffset + v.bitmapStart * 512ull);
    v.bitmap.assign(at, at + 2048);
    // Turn the first extents leaf record into the allocation file's overflow
    // record for its blocks 1..3; the header state will list only block 0.
    std::uint64_t leaf = v.info.hfsPlusOffset +
                         static_cast<std::uint64_t>(v.header.extentsFile.extents[0].startBlock) * 512 +
                         static_cast<std::uint64_t>(parser->extentsTree()->firstLeafNum()) * parser->extentsTree()->nodeSize() + 14;
    // The 76-byte record is copied over the first leaf record. Only bytes 12 to 15 depend on this
    // volume: they take start, most significant byte first.
    std::uint8_t record[76] = {0, 10, 0, 0, 0, 0, 0, 6, 0, 0, 0, 1};
    std::uint32_t start = v.bitmapStart + 1;
    record[12] = static_cast<std::uint8_t>(start >> 24);
    record[13] = static_cast<std::uint8_t>(start >> 16);
    record[14] = static_cast<std::uint8_t>(start >> 8);
    record[15] = static_cast<std::uint8_t>(start);
    record[19] = 3;
    // Only the in-memory copy changes. It is saved as "overflow-" + name, and v.image keeps no
    // overflow record, so tests can use both images.
    std::copy(std::begin(record), std::end(record), all.begin() + static_cast<std::ptrdiff_t>(leaf));
    testkit::writeFile(dir.file("overflow-" + name), all);
    return v;
}

} // namespace

TEST(VolumeBitmap, ReadsAndWritesInlineAndOverflowExtents)
{
    testkit::TempDir dir;
    BitmapVolume v = makeBitmapVolume(dir, "gpt.img", hfsfix::PartitionMap::GPT);
    // vBReadLrgVolBitmap and vBWriteLrgVolBitmap work on the globals volMDBLocal, volHeaderLocal
    // and myBitmapHandle, so each step sets them before the call.
    volMDBLocal = {};
    std::int16_t err = 0;

    // Inline extents only.
    volHeaderLocal = v.header;
    // A zeroed handle the size of the allocation file. err is left 0 on success.
    myBitmapHandle = TempNewHandleClear(2048, err);
    ASSERT_EQ(err, 0);
    {
        ZKImageRawDevice dev(v.image);
        ASSERT_TRUE(dev.openWithFlags(0));
        EXPECT_EQ(vBReadLrgVolBitmap(dev, v.info.sectorOffset()), 0);
        EXPECT_EQ(*myBitmapHandle, v.bitmap);
    }

    // One inline block and three in the extents tree: followed.
    volHeaderLocal.allocationFile.extents[0].blockCount = 1;
    // This image holds the record from makeBitmapVolume that supplies blocks 1 to 3.
    std::string overflow = dir.file("overflow-gpt.img");
    myBitmapHandle = TempNewHandleClear(2048, err);
    {
        ZKImageRawDevice dev(overflow);
        ASSERT_TRUE(dev.openWithFlags(0));
        EXPECT_EQ(vBReadLrgVolBitmap(dev, v.info.sectorOffset()), 0);
        EXPECT_EQ(*myBitmapHandle, v.bitmap);
    }
    // Without the overflow record the extents do not cover the file: refused.
    myBitmapHandle = TempNewHandleClear(2048, err);
    {
        // With one inline block and no overflow record, the extents cover 1 of 4 blocks. Both
        // calls refuse, the handle stays all zero and, as checked after, the file keeps its size.
        ZKImageRawDevice dev(v.image);
        ASSERT_TRUE(dev.openWithFlags(1));
        EXPECT_EQ(vBReadLrgVolBitmap(dev, v.info.sectorOffset()), kZKParamErr);
        EXPECT_EQ(*myBitmapHandle, Data(2048, 0));
        EXPECT_EQ(vBWriteLrgVolBitmap(dev, v.info.sectorOffset()), kZKParamErr);
    }
    EXPECT_EQ(testkit::readFile(v.image).size(), v.info.imageSize);

    // Change bits and write back through both extents; read back the same.
    myBitmapHandle = std::make_shared<Data>(v.bitmap);
    // Bits 16000 to 16099 are bytes 2000 to 2012, all inside bitmap block 3 (bytes 1536 to 2047).
    setBits(16000, 100);  // in block 3 (overflow)
    clrBits(0, 3);        // in block 0 (inline)
    Data changed = *myBitmapHandle;
    {
        ZKImageRawDevice dev(overflow);
        ASSERT_TRUE(dev.openWithFlags(1));
        EXPECT_EQ(vBWriteLrgVolBitmap(dev, v.info.sectorOffset()), 0);
    }
    auto after = testkit::readFile(overflow);
    // The bitmap bytes in the overflow image must now equal changed, across both the inline and
    // the overflow extents.
    auto at = after.begin() + static_cast<std::ptrdiff_t>(v.info.hfsPlusOffset + v.bitmapStart * 512ull);
    EXPECT_TRUE(std::equal(changed.begin(), changed.end(), at));

    // A handle smaller than the allocation file is refused before any transfer.
    myBitmapHandle = std::make_shared<Data>(2047, 0);
    {
        ZKImageRawDevice dev(overflow);
        ASSERT_TRUE(dev.openWithFlags(1));
        EXPECT_EQ(vBReadLrgVolBitmap(dev, v.info.sectorOffset()), kZKParamErr);
    }

    // A write that fails in the overflow part: -6, the inline block written.
    myBitmapHandle = std::make_shared<Data>(2048, 0xA5);
    {
        FailingWrites dev(overflow);
        // The image byte offset of bitmap block 2. Any write ending past it returns 0.
        dev.failFrom = static_cast<std::int64_t>(v.info.hfsPlusOffset + (v.bitmapStart + 2) * 512ull);
        ASSERT_TRUE(dev.openWithFlags(1));
        EXPECT_EQ(vBWriteLrgVolBitmap(dev, v.info.sectorOffset()), kZKRawWriteErr);
    }
    after = testkit::readFile(overflow);
    at = after.begin() + static_cast<std::ptrdiff_t>(v.info.hfsPlusOffset + v.bitmapStart * 512ull);
    // Blocks 0 and 1 of the bitmap are expected to hold 0xA5, and blocks 2 and 3 to keep the
    // values written in the earlier step.
    EXPECT_EQ(Data(at, at + 1024), Data(1024, 0xA5));
    EXPECT_TRUE(std::equal(changed.begin() + 1024, changed.end(), at + 1024));
    // Reset so the global handle does not reach the next test.
    myBitmapHandle.reset();
}

TEST(VolumeBitmap, BitRunsStopAtTheHandleEnd)
{
    myBitmapHandle = std::make_shared<Data>(512, 0);
    // A run of zero bits changes nothing.
    setBits(10, 0);
    EXPECT_EQ(*myBitmapHandle, Data(512, 0));
    // Bits 0 to 8 set byte 0 fully and the top bit of byte 1 (0x80), so bit 0 is the most
    // significant bit of byte 0.
    setBits(0, 9);
    EXPECT_EQ((*myBitmapHandle)[0], 0xFF);
    EXPECT_EQ((*myBitmapHandle)[1], 0x80);
    // Bit 1 is the second-highest bit of byte 0: 0xFF becomes 0xBF.
    clrBits(1, 1);
    EXPECT_EQ((*myBitmapHandle)[0], 0xBF);
    // The last bit of the handle is accepted; one bit longer is refused.
    setBits(4095, 1);
    EXPECT_EQ((*myBitmapHandle)[511], 0x01);
    Data before = *myBitmapHandle;
    testing::internal::CaptureStderr();
    setBits(4090, 7);
    clrBits(4000, 200);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "vBerth setBits error startBlock: 4090, blockCount: 7 \n"
                   "vBerth clrBits error startBlock: 4000, blockCount: 200 \n");
    EXPECT_EQ(*myBitmapHandle, before);
    myBitmapHandle.reset();
    testing::internal::CaptureStderr();
    // With no handle, setBits only reports the error.
    setBits(0, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vBerth setBits error startBlock: 0, blockCount: 1 \n");
}

TEST(RawVolume, HandlesNamesAndMounts)
{
    std::int16_t err = 1;
    auto handle = TempNewHandleClear(100, err);
    EXPECT_EQ(err, 0);
    ASSERT_TRUE(handle);
    EXPECT_EQ(*handle, Data(100, 0));
    testing::internal::CaptureStderr();
    // A negative size yields a null handle, err set to kZKMemFullErr, and a line on stderr.
    handle = TempNewHandleClear(-1, err);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "TempNewHandleClear size = -1, err = -108 \n");
    EXPECT_EQ(err, kZKMemFullErr);
    EXPECT_FALSE(handle);

    std::string name = "stale";
    // A name without the "/dev/" prefix returns -1 and clears the output.
    EXPECT_EQ(GetDiskNameString(name, "sda2"), -1);
    EXPECT_EQ(name, "");
    // An unknown name keeps everything after "/dev/" unchanged.
    EXPECT_EQ(GetDiskNameString(name, "/dev/nosuchdisk7"), 0);
    EXPECT_EQ(name, "nosuchdisk7");
    // Each known name must map to its whole disk. A name with no whole disk would compare against
    // "?" and fail.
    for (const std::string& dev : DeviceNames::all()) {
        EXPECT_EQ(GetDiskNameString(name, "/dev/" + dev), 0);
        EXPECT_EQ(name, DeviceNames::wholeDisk(dev).value_or("?"));
    }

    std::vector<MountEntry> table(3);
    table[0].mountPoint = "/Volumes/OldData";
    table[0].source = "/dev/sdb1";
    table[1].mountPoint = "/Volumes/Data";
    table[1].source = "/dev/sdc2";
    table[2].mountPoint = "/";
    table[2].source = "/dev/sda1";
    std::string device = "x";
    struct Case {
        const char* text;
        const char* device;
    } cases[] = {{"Data", "/dev/sdc2"},          {"Data/", "/dev/sdc2"},     {"/Volumes/Data", "/dev/sdc2"},
                 {"Volumes/Data/", "/dev/sdc2"}, {"OldData", "/dev/sdb1"},   {"ata", ""},
                 {"/Data", ""},                  {"", ""},                   {"/", "/dev/sda1"}};
    // Text matches a full mount point or its trailing components, and a trailing slash is ignored.
    // "/Data" and "ata" match nothing, and "/" matches only the root entry.
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(GetVolumeMountPoint(device, text, table), c.device) << c.text;
        EXPECT_EQ(device, c.device);
        EXPECT_EQ(text, c.text); // the caller's text is not changed
    }
    // This is the reverse lookup, from device to mount point. The trailing slash is ignored, but
    // "/dev/sdc", a text prefix of "/dev/sdc2", finds nothing.
    GetVolumeMountOnPoint(device, "/dev/sdc2/", table);
    EXPECT_EQ(device, "/Volumes/Data");
    GetVolumeMountOnPoint(device, "/dev/sdc", table);
    EXPECT_EQ(device, "");

    // The machine's own table: its root mount is found from its device.
    auto mounts = MountTable::read();
    std::int16_t count = -1;
    std::vector<MountEntry> listed;
    // The count returned equals the number of entries listed.
    EXPECT_EQ(GetMountedVolumes(count, listed), 0);
    EXPECT_EQ(static_cast<std::size_t>(count), listed.size());
    for (const auto& m : mounts) {
        if (m.mountPoint == "/proc") {
            // The form without a table reads the machine's own mount table. "proc/" must find the
            // /proc entry by its last component and answer that entry's source. This is checked
            // only when /proc is listed.
            GetVolumeMountPoint(device, "proc/");
            EXPECT_EQ(device, m.source);
        }
    }
}

TEST(RawVolume, FileManagerHelpersAnswerTheirFailure)
{
    testkit::TempDir dir;
    std::ofstream(dir.file("f")) << "x";
    // A missing file fails with kZKFileNotFoundErr. An existing file in the temporary directory
    // still fails, with kZKNoSuchVolumeErr.
    EXPECT_EQ(FSBumpDate(dir.file("missing")), kZKFileNotFoundErr);
    EXPECT_EQ(FSBumpDate(dir.file("f")), kZKNoSuchVolumeErr);
    std::vector<MountEntry> table(3);
    const char* rows[3][3] = {{"/Volumes/A", "/dev/sdb1", "hfsplus"}, {"/home", "/dev/sda2", "ext4"},
                              {"/Volumes/B", "/dev/sdc1", "hfs"}};
    for (int i = 0; i < 3; ++i) {
        table[i].mountPoint = rows[i][0];
        table[i].source = rows[i][1];
        table[i].fsType = rows[i][2];
    }
    std::vector<std::string> volumes{"stale"};
    std::int16_t count = -1;
    // Only the hfsplus and hfs rows are listed, in table order. The "stale" entry is replaced
    // rather than appended to.
    EXPECT_EQ(FSGetMountedVolumes(volumes, count, table), 0);
    EXPECT_EQ(volumes, (std::vector<std::string>{"/Volumes/A", "/Volumes/B"}));
    EXPECT_EQ(count, 2);
    std::string ref = "unchanged";
    // A failed lookup leaves the caller's reference untouched.
    EXPECT_EQ(FSResolveFileIDRef(-100, 16, ref), kZKNoSuchVolumeErr);
    EXPECT_EQ(ref, "unchanged");
}

TEST(RawVolume, Crc32IsZlibs)
{
    const char* text = "123456789";
    // 0xCBF43926 is the standard CRC-32 check value for "123456789".
    EXPECT_EQ(zk::crc32(0, reinterpret_cast<const std::uint8_t*>(text), 9), 0xCBF43926u);
    // Feeding the running value into the call for the remaining 5 bytes gives the same result as
    // one call over all 9.
    std::uint32_t running = zk::crc32(0, reinterpret_cast<const std::uint8_t*>(text), 4);
    EXPECT_EQ(zk::crc32(running, reinterpret_cast<const std::uint8_t*>(text) + 4, 5), 0xCBF43926u);
    // A null buffer returns 0, whatever the running value.
    EXPECT_EQ(zk::crc32(0x1234, nullptr, 10), 0u);
}

TEST(RawVolume, RestartGoesToLogindOrIsRefused)
{
    testkit::TempDir dir;
    // A stand-in for busctl records its arguments; the real one is never run here.
    std::string fake = dir.file("busctl");
    std::string log = dir.file("args");
    // The script writes each argument on its own line to the log, then exits with FAKE_EXIT, or 0
    // when that is unset.
    std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << log << "'\nexit ${FAKE_EXIT:-0}\n";
    ::chmod(fake.c_str(), 0755);
    // The override sends DoRestart's busctl path to the script.
    ToolMap::setOverrideForTesting("/usr/bin/busctl", fake);
    // The caller's XDG_SESSION_ID is saved so it can be restored at the end.
    const char* saved = std::getenv("XDG_SESSION_ID");
    std::string savedValue = saved ? saved : "";

    ::unsetenv("XDG_SESSION_ID");
    testing::internal::CaptureStderr();
    // Without a session id, DoRestart returns -1 before running busctl, which is why no log file
    // exists.
    EXPECT_EQ(DoRestart(), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no login session"), std::string::npos);
    EXPECT_FALSE(std::ifstream(log).good());

    ::setenv("XDG_SESSION_ID", "7", 1);
    EXPECT_EQ(DoRestart(), 0);
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // A login1 Manager Reboot call with one boolean argument, true.
    EXPECT_EQ(all, "call\norg.freedesktop.login1\n/org/freedesktop/login1\norg.freedesktop.login1.Manager\nReboot\nb\ntrue\n");

    ::setenv("FAKE_EXIT", "1", 1);
    testing::internal::CaptureStderr();
    // A nonzero exit from busctl makes DoRestart return -1.
    EXPECT_EQ(DoRestart(), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Restart refused"), std::string::npos);
    ::unsetenv("FAKE_EXIT");

    if (saved)
        ::setenv("XDG_SESSION_ID", savedValue.c_str(), 1);
    else
        ::unsetenv("XDG_SESSION_ID");
    // Clears the override so later tests get the real path.
    ToolMap::setOverrideForTesting("/usr/bin/busctl", std::nullopt);
}
