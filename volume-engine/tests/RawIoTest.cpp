/*
 * Exercises the raw block layer through RawDisks. Descriptors come from OpenRawDiskFile or attach,
 * and read, write, seek, flush, size and close calls are checked for the code they return. Where a
 * failure is forced, the exact diagnostic text sent to the captured sink is checked as well.
 * Failures are injected by wrapping an in-memory image in FaultBlockSource, whose rules name an
 * operation, sectors and an outcome: error, zero bytes or a short transfer. Other cases cover raw
 * device name rewriting, refusing to open mounted sources for writing, partition windows over an
 * image file, piped commands run without a shell, and descriptors above 16 bits.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "TestUtil.h"
#include "zk/engine/raw_io.h"

using namespace zk::engine;
using enginetest::Captured;
using enginetest::TempDir;

namespace {

// Builds an image of `sectors` 512-byte sectors where byte i holds (i / 512 + i) mod 256. Since
// 513 mod 256 is 1, byte 0 of sector s is s mod 256 (sector 3 starts with 3), so a read from the
// wrong offset shows in the first byte.
std::vector<uint8_t> numbered(size_t sectors)
{
    std::vector<uint8_t> bytes(sectors * 512);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i / 512 + i);
    return bytes;
}

// One in-memory disk, wrapped so failures can be forced, attached to its own RawDisks, with
// diagnostics captured into cap.text.
struct FaultDisk {
    RawDisks disks;
    Captured cap;
    // disks is handed this member's address, so the sink has to stay in place for as long as disks
    // may report.
    DiagSink sink;
    // Non-owning pointer to the wrapper; ownership passes to disks in attach, and tests use it to
    // add rules or force flush and size failures.
    FaultBlockSource* fault = nullptr;
    int fd = -1;

    explicit FaultDisk(size_t sectors, uint32_t native = 512)
    {
        // The sink is installed before attach so diagnostics from the whole life of the disk land
        // in cap.
        sink = cap.sink();
        disks.setDiagSink(&sink);
        auto f = std::make_unique<FaultBlockSource>(
            std::make_unique<MemoryBlockSource>(numbered(sectors), true, native));
        // Taken before the move, since f is empty afterwards.
        fault = f.get();
        fd = disks.attach(std::move(f));
    }
};

// Counts newline characters, that is complete diagnostic lines; a trailing fragment without '\n'
// is not counted.
int lines(const std::string& text)
{
    return int(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

TEST(RawIo, OpenCodes)
{
    TempDir dir;
    RawDisks disks;
    Captured cap;
    const DiagSink sink = cap.sink();
    disks.setDiagSink(&sink);
    EXPECT_EQ(OpenRawDiskFile(disks, dir.file("missing"), kOpenReadOnly), kRawNoPath);
    enginetest::writeFile(dir.file("img"), numbered(8));
    // Mode value 2 is rejected with kRawBadMode, as the missing path above was with kRawNoPath.
    EXPECT_EQ(OpenRawDiskFile(disks, dir.file("img"), 2), kRawBadMode);
    // Neither failed open leaves a descriptor behind.
    EXPECT_EQ(disks.openCount(), 0u);
    const int ro = OpenRawDiskFile(disks, dir.file("img"), kOpenReadOnly);
    ASSERT_GT(ro, 0);
    uint8_t sector[512];
    EXPECT_EQ(ReadRawBlock(disks, ro, sector, 3, 1), 0);
    // Sector 3 starts at byte 1536, which numbered() filled with 3 + 1536 = 1539, truncated to 3.
    EXPECT_EQ(sector[0], uint8_t(3 * 512 / 512 + 3 * 512));
    // A read-only descriptor refuses writes with the system error code.
    EXPECT_EQ(WriteRawBlock(disks, ro, sector, 3, 1), kRawSystemError);
    // The refusal is also logged, with the block number printed as a floating value.
    EXPECT_NE(cap.text.find("VODuze WriteRawBlock attempt to write 512 bytes at block 3.000000 failed with"),
              std::string::npos);
    const int rw = OpenRawDiskFile(disks, dir.file("img"), kOpenReadWrite);
    ASSERT_GT(rw, 0);
    EXPECT_NE(rw, ro);
    EXPECT_EQ(CloseDisk(disks, ro), 0);
    EXPECT_EQ(CloseDisk(disks, rw), 0);
    // Closing 0 or -1, which no open returned, still answers 0.
    EXPECT_EQ(CloseDisk(disks, 0), 0);
    EXPECT_EQ(CloseDisk(disks, -1), 0);
}

TEST(RawIo, ReadCodesAndLines)
{
    // Each case forces one failure on sector 10 and gives the expected code, the full captured
    // text and its line count; firstLine holds the whole text and is compared exactly.
    struct Case {
        FaultBlockSource::Fault fault;
        int code;
        const char* firstLine;
        int lineCount;
    } cases[] = {
        {FaultBlockSource::Fault::Error, kRawSystemError,
         "# ReadRawBlock attempt to read 1024 bytes at offset 5120.000000 failed with Input/output error\n"
         "# ReadRawBlock CANNOT READ: blockNumber 10.000000, numBlocks: 2, errno: 5, Input/output error\n",
         2},
        {FaultBlockSource::Fault::Zero, kRawNothing,
         "VODuze ReadRawBlock CANNOT READ: blockNumber 10.000000, numBlocks: 2, errno: 0, Success\n", 1},
        {FaultBlockSource::Fault::Short, kRawShort,
         "VODuze ReadRawBlock DID NOT READ ALL: blockNumber 10.000000, numBlocks: 2, errno: 0, Success\n", 1},
    };
    // A fresh disk per case keeps rules and captured text from carrying over between cases.
    for (const Case& c : cases) {
        FaultDisk d(64);
        d.fault->addRule({FaultBlockSource::Op::Read, 10, 10, c.fault});
        std::vector<uint8_t> buf(1024);
        // Two sectors from 10 are 1024 bytes at offset 5120, the figures the Error case's message
        // quotes.
        EXPECT_EQ(ReadRawBlock(d.disks, d.fd, buf.data(), 10, 2), c.code);
        EXPECT_EQ(d.cap.text, c.firstLine);
        EXPECT_EQ(lines(d.cap.text), c.lineCount);
    }
    FaultDisk ok(64);
    std::vector<uint8_t> buf(1024);
    // Without rules the same read succeeds and logs nothing.
    EXPECT_EQ(ReadRawBlock(ok.disks, ok.fd, buf.data(), 10, 2), 0);
    EXPECT_TRUE(ok.cap.text.empty());
    // A count of 0 moves nothing: -5. Reading at the end: -5; across it: -6.
    EXPECT_EQ(ReadRawBlock(ok.disks, ok.fd, buf.data(), 10, 0), kRawNothing);
    // Sector 64 is one past the last of 64 sectors, and 63 with count 2 finds only one sector
    // before the end.
    EXPECT_EQ(ReadRawBlock(ok.disks, ok.fd, buf.data(), 64, 1), kRawNothing);
    EXPECT_EQ(ReadRawBlock(ok.disks, ok.fd, buf.data(), 63, 2), kRawShort);
    // A sector number whose byte offset does not fit in 64 bits.
    EXPECT_EQ(ReadRawBlock(ok.disks, ok.fd, buf.data(), UINT64_MAX / 256, 1), kRawSystemError);
    // An unknown descriptor.
    EXPECT_EQ(ReadRawBlock(ok.disks, 99999, buf.data(), 0, 1), kRawSystemError);
}

TEST(RawIo, WriteCodesAndLines)
{
    // Same pattern for writes on sector 7; each outcome has its own message form, the zero-byte
    // one quoting nbytesWrite instead of errno.
    struct Case {
        FaultBlockSource::Fault fault;
        int code;
        const char* text;
    } cases[] = {
        {FaultBlockSource::Fault::Error, kRawSystemError,
         "VODuze WriteRawBlock attempt to write 512 bytes at block 7.000000 failed with Input/output error\n"},
        {FaultBlockSource::Fault::Zero, kRawNothing,
         "VODuze WriteRawBlock CANNOT WRITE: blockNumber 7.000000, numBlocks 1, nbytesWrite 512\n"},
        {FaultBlockSource::Fault::Short, kRawShort,
         "VODuze WriteRawBlock DID NOT WRITE ALL: blockNumber 7.000000, numBlocks: 1, errno: 0, Success\n"},
    };
    for (const Case& c : cases) {
        FaultDisk d(16);
        d.fault->addRule({FaultBlockSource::Op::Write, 7, 7, c.fault});
        std::vector<uint8_t> buf(512, 0xEE);
        // One 512-byte sector of 0xEE at sector 7, the sector the rule targets.
        EXPECT_EQ(WriteRawBlock(d.disks, d.fd, buf.data(), 7, 1), c.code);
        EXPECT_EQ(d.cap.text, c.text);
    }
}

TEST(RawIo, FlushFailureIsNotSuccess)
{
    FaultDisk d(8);
    // Flush fails with errno 5, the Input/output error the close message quotes.
    d.fault->failFlush(5);
    EXPECT_EQ(FlushAll(d.disks), kRawSystemError);
    // CloseDisk flushes too, so it reports the same failure instead of 0.
    EXPECT_EQ(CloseDisk(d.disks, d.fd), kRawSystemError);
    EXPECT_NE(d.cap.text.find("****************VODuze CloseDisk fsync error: (5) Input/output error\n"),
              std::string::npos);
    EXPECT_EQ(d.disks.openCount(), 0u);  // released all the same
}

TEST(RawIo, SeekRawBlockReportsWhatHappened)
{
    FaultDisk d(8);
    d.fault->addRule({FaultBlockSource::Op::Read, 2, 2, FaultBlockSource::Fault::Error});
    uint8_t buf[512];
    // Sector 1 reads, sector 2 hits the Error rule, sector 8 is past the end of an 8-sector disk,
    // and UINT64_MAX gives the separate kRawSeekFailed.
    EXPECT_EQ(SeekRawBlock(d.disks, d.fd, buf, 1, 1), 0);
    EXPECT_EQ(SeekRawBlock(d.disks, d.fd, buf, 2, 1), kRawSystemError);
    EXPECT_EQ(SeekRawBlock(d.disks, d.fd, buf, 8, 1), kRawNothing);
    EXPECT_EQ(SeekRawBlock(d.disks, d.fd, buf, UINT64_MAX, 1), kRawSeekFailed);
}

TEST(RawIo, DriveSizeInSectorsWithNativeBlock)
{
    // A 64-sector image with 2048-byte native blocks: the count stays in 512-byte sectors (64, not
    // 16) while block reports the native size.
    FaultDisk d(64, 2048);
    uint64_t count = 0;
    uint32_t block = 0;
    EXPECT_EQ(GetDriveSize(d.disks, d.fd, count, block), 0);
    EXPECT_EQ(count, 64u);
    EXPECT_EQ(block, 2048u);
    // A forced size failure returns its code (25), zeroes count and is logged.
    d.fault->failSize(25);
    EXPECT_EQ(GetDriveSize(d.disks, d.fd, count, block), 25);
    EXPECT_EQ(count, 0u);
    EXPECT_NE(d.cap.text.find("VODuze GetDriveSize DKIOCGETBLOCKCOUNT1:"), std::string::npos);
}

TEST(RawIo, ReadCDBlockSplitsNativeBlocks)
{
    // With 2048-byte native blocks, sectors 5 to 7 lie inside native block 1 (sectors 4 to 7);
    // only the three requested sectors may come back in buf.
    FaultDisk d(64, 2048);
    const std::vector<uint8_t> all = numbered(64);
    std::vector<uint8_t> buf(3 * 512);
    EXPECT_EQ(ReadCDBlock(d.disks, d.fd, buf.data(), 5, 3), 0);
    EXPECT_EQ(0, std::memcmp(buf.data(), all.data() + 5 * 512, buf.size()));
    FaultDisk big(64, 16384);
    // With 16384-byte native blocks the one-sector read answers kRawShort instead.
    EXPECT_EQ(ReadCDBlock(big.disks, big.fd, buf.data(), 5, 1), kRawShort);
}

TEST(RawIo, SetRawStringIsBounded)
{
    char dst[64];
    // A name without the /dev/ prefix is refused with -1.
    EXPECT_EQ(SetRawString(dst, sizeof dst, "disk2s3", 0), -1);
    // Flag 0 puts an r before the device name; flag 1 also drops the slice suffix s3.
    EXPECT_EQ(SetRawString(dst, sizeof dst, "/dev/disk2s3", 0), 0);
    EXPECT_STREQ(dst, "/dev/rdisk2s3");
    EXPECT_EQ(SetRawString(dst, sizeof dst, "/dev/disk2s3", 1), 0);
    EXPECT_STREQ(dst, "/dev/rdisk2");
    std::strcpy(dst, "untouched");
    // /dev/rdisk2s3 needs 14 bytes with its terminator, more than 8, so the call fails and dst
    // keeps its old contents.
    EXPECT_EQ(SetRawString(dst, 8, "/dev/disk2s3", 0), -1);
    EXPECT_STREQ(dst, "untouched");
}

TEST(RawIo, MountedSourceIsNotOpenedForWriting)
{
    TempDir dir;
    enginetest::writeFile(dir.file("img"), numbered(8));
    const std::string mountinfo = dir.file("mountinfo");
    // One mountinfo line whose mount point holds the \040 escape for a space and whose source is
    // the image file.
    std::ofstream(mountinfo) << "36 1 7:3 / /media/My\\040Disk rw,relatime - hfsplus " << dir.file("img")
                             << " rw\n";
    RawDisks disks;
    Captured cap;
    const DiagSink sink = cap.sink();
    disks.setDiagSink(&sink);
    // Mount lookups read this file instead of the system table.
    disks.setMountInfoPath(mountinfo);
    // The escape is decoded, giving the mount point with a real space.
    EXPECT_EQ(GetVolumeMountOnPoint(mountinfo, dir.file("img")), "/media/My Disk");
    // Read-write on a mounted source is refused as kRawNoPath with the mount point in the log;
    // read-only is still allowed.
    EXPECT_EQ(OpenRawDiskFile(disks, dir.file("img"), kOpenReadWrite), kRawNoPath);
    EXPECT_NE(cap.text.find("is mounted on /media/My Disk"), std::string::npos);
    EXPECT_GT(OpenRawDiskFile(disks, dir.file("img"), kOpenReadOnly), 0);
    EXPECT_EQ(GetVolumeOnDrive(mountinfo, dir.path()), "/media/My Disk");
    EXPECT_EQ(GetVolumeMountPoint(mountinfo, "Disk"), dir.file("img"));
    DriveProbeRec probe;
    probe.devicePath = dir.file("img");
    // Probing the mounted image as a device entry succeeds with status 0.
    EXPECT_EQ(DoCheckForDevEntry(disks, probe), 0);
    EXPECT_EQ(probe.probeStatus, 0);
}

TEST(RawIo, PartitionWindowOfAnImage)
{
    TempDir dir;
    const std::vector<uint8_t> bytes = numbered(100);
    enginetest::writeFile(dir.file("disk"), bytes);
    RawDisks disks;
    // Window of 20 sectors starting at sector 40 of the 100-sector file, registered before the
    // open so it applies to it.
    disks.setWindow(dir.file("disk"), 40 * 512, 20 * 512);
    const int fd = OpenRawDiskFile(disks, dir.file("disk"), kOpenReadWrite);
    ASSERT_GT(fd, 0);
    uint64_t sectors = 0;
    uint32_t native = 0;
    EXPECT_EQ(GetDriveSize(disks, fd, sectors, native), 0);
    EXPECT_EQ(sectors, 20u);
    std::vector<uint8_t> buf(512);
    // Sector 0 of the window is sector 40 of the file.
    EXPECT_EQ(ReadRawBlock(disks, fd, buf.data(), 0, 1), 0);
    EXPECT_EQ(0, std::memcmp(buf.data(), bytes.data() + 40 * 512, 512));
    // Nothing beyond the window is reached.
    EXPECT_EQ(ReadRawBlock(disks, fd, buf.data(), 19, 2), kRawShort);
    // A write at sector 20, the first outside the window, moves nothing.
    EXPECT_EQ(WriteRawBlock(disks, fd, buf.data(), 20, 1), kRawNothing);
    EXPECT_EQ(CloseDisk(disks, fd), 0);
    // The file is byte-for-byte unchanged after close.
    EXPECT_EQ(enginetest::readFile(dir.file("disk")), bytes);
}

TEST(RawIo, PipedCommandsRunWithoutAShell)
{
    // Expected exit codes: 0 for true, 14 for a command that fails, 13 for a program that cannot
    // be started.
    EXPECT_EQ(DoPipedCommand({"true"}), 0);
    EXPECT_EQ(DoPipedCommand({"false"}), 14);
    EXPECT_EQ(DoPipedCommand({"/nonexistent/program"}), 13);
    std::string text;
    // Arguments reach the program as they are, so ; and $( ) come back from echo literally,
    // without a trailing newline in text.
    EXPECT_EQ(SendPipedCommand({"echo", "a;b $(x)"}, text), 0);
    EXPECT_EQ(text, "a;b $(x)");
    // The last argument caps the captured output: 1000 of the 100000 bytes from /dev/zero.
    EXPECT_EQ(SendPipedCommand({"head", "-c", "100000", "/dev/zero"}, text, 1000), 0);
    EXPECT_EQ(text.size(), 1000u);
    // text is replaced, not appended to: a silent command leaves it empty.
    EXPECT_EQ(SendPipedCommand({"true"}, text), 0);
    EXPECT_TRUE(text.empty());
}

TEST(RawIo, MountedBlockDeviceIsRefusedForWriting)
{
    // Loop devices and mounting need root, so other users skip.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a loop device";
    TempDir dir;
    const std::string image = dir.file("ext.img");
    { std::ofstream create(image); }
    // An 8 MiB image, 16384 sectors of 512 bytes, the size checked below.
    std::filesystem::resize_file(image, 8u << 20);
    std::string out;
    if (!enginetest::run({"mkfs.ext4", "-q", image}, &out))
        GTEST_SKIP() << "no mkfs.ext4: " << out;
    std::string loop;
    if (!enginetest::run({"losetup", "-f", "--show", image}, &loop))
        GTEST_SKIP() << "no loop device: " << loop;
    // losetup --show prints the device name with a trailing newline, trimmed here.
    while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' '))
        loop.pop_back();
    const std::string mountPoint = dir.file("mnt");
    std::filesystem::create_directory(mountPoint);
    const bool mounted = enginetest::run({"mount", loop, mountPoint}, &out);
    // A failed mount does not skip; the final EXPECT reports it after the loop device is released.
    if (mounted) {
        RawDisks disks;
        Captured cap;
        const DiagSink sink = cap.sink();
        disks.setDiagSink(&sink);
        // Through the mount table (the device number of the node matches).
        EXPECT_EQ(OpenRawDiskFile(disks, loop, kOpenReadWrite), kRawNoPath);
        EXPECT_NE(cap.text.find("is mounted on " + mountPoint), std::string::npos) << cap.text;
        // And through the kernel's exclusive open, whatever the table says.
        const std::string empty = dir.file("empty-mountinfo");
        { std::ofstream create(empty); }
        // An empty table hides the mount, so the refusal below can only come from the kernel's
        // busy answer.
        disks.setMountInfoPath(empty);
        EXPECT_EQ(OpenRawDiskFile(disks, loop, kOpenReadWrite), kRawNoPath);
        EXPECT_NE(cap.text.find("Device or resource busy"), std::string::npos) << cap.text;
        // The image file behind the mounted loop device is refused as well.
        disks.setMountInfoPath("/proc/self/mountinfo");
        EXPECT_EQ(OpenRawDiskFile(disks, image, kOpenReadWrite), kRawNoPath);
        // The mount lookup by image path finds the loop device's mount point.
        EXPECT_EQ(GetVolumeMountOnPoint("/proc/self/mountinfo", image), mountPoint);
        // Read-only opens are still allowed on the mounted device.
        const int fd = OpenRawDiskFile(disks, loop, kOpenReadOnly);
        EXPECT_GT(fd, 0);
        uint64_t sectors = 0;
        uint32_t native = 0;
        EXPECT_EQ(GetDriveSize(disks, fd, sectors, native), 0);
        EXPECT_EQ(sectors, 16384u);
        EXPECT_EQ(CloseDisk(disks, fd), 0);
        // Unmount before detaching the loop device.
        enginetest::run({"umount", mountPoint});
    }
    enginetest::run({"losetup", "-d", loop});
    EXPECT_TRUE(mounted) << out;
}

TEST(RawIo, DescriptorsAreNotCutTo16Bits)
{
    RawDisks disks;
    int last = 0;
    // 70000 attachments push the next descriptor above 65535; the empty sources keep their slots.
    for (int i = 0; i < 70000; ++i)
        last = disks.attach(std::make_unique<MemoryBlockSource>(std::vector<uint8_t>()));
    ASSERT_GT(last, 65535);
    const int fd = disks.attach(std::make_unique<MemoryBlockSource>(numbered(4)));
    uint8_t sector[512];
    EXPECT_EQ(ReadRawBlock(disks, fd, sector, 1, 1), 0);
    // Sector 1 starts at byte 512, filled with 1 + 512 = 513, truncated to 1.
    EXPECT_EQ(sector[0], uint8_t(512 + 1));
    // Cut to 16 bits it would name another (empty) source.
    disks.setDiagSink(nullptr);
    const DiagSink quiet = [](std::string_view) {};
    // Reads from the empty source log; the quiet sink discards that text.
    disks.setDiagSink(&quiet);
    // Casting to int16_t keeps only the low 16 bits, which names a different source.
    EXPECT_NE(disks.source(static_cast<int16_t>(fd)), disks.source(fd));
    EXPECT_EQ(ReadRawBlock(disks, static_cast<int16_t>(fd), sector, 1, 1), kRawNothing);
}
