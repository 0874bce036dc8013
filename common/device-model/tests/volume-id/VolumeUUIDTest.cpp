// Volume identifier against independent readers: blkid's UUID of an HFS or
// HFS Plus volume is the MD5-based UUID of the same 64-bit identifier.
#include "zk/volume_uuid.h"

#include "testkit/LoopDevice.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace zk;

namespace {

// Runs cmd under a 30-second timeout with stderr discarded and returns its stdout with trailing
// newlines and spaces trimmed, so one-line tool output compares directly. The exit code goes to
// status, or -1 for an abnormal end. If popen fails, it returns empty and leaves status as the
// caller set it, which is -1 at every call site here.
std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(("timeout 30 " + cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string lower(std::string s) {
    // The cast to unsigned char keeps bytes above 0x7F out of tolower's undefined negative range;
    // the tests lowercase both sides so that hex case never matters.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The text form blkid gives the identifier: a name-based (MD5) UUID in the
// HFS namespace over the two words as they lie on disk.
std::string blkidFormOf(const VolumeUUID& id) {
    // The hash input is the 16 fixed namespace bytes followed by each word most significant byte
    // first. For v = {0x12345678, 0x9ABCDEF1} the input ends 12 34 56 78 9A BC DE F1, 24 bytes in
    // all.
    std::vector<unsigned char> in = {0xb3, 0xe2, 0x0f, 0x39, 0xf2, 0x92, 0x11, 0xd6,
                                     0x97, 0xa4, 0x00, 0x30, 0x65, 0x43, 0xec, 0xac};
    for (std::uint32_t w : id.v)
        for (int s = 24; s >= 0; s -= 8) in.push_back(static_cast<unsigned char>(w >> s));
    // The buffer is sized for any digest, but MD5 fills only the first 16 bytes and only those are
    // formatted.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(in.data(), in.size(), md, &len, EVP_md5(), nullptr);
    // Sets the version nibble to 3 (for example 0xA7 becomes 0x37) and the top two bits of byte 8
    // to binary 10, the marks of a name-based MD5 UUID.
    md[6] = 0x30 | (md[6] & 0x0f);
    md[8] = 0x80 | (md[8] & 0x3f);
    // 32 hex digits plus 4 dashes plus the terminator is 37 characters, which fits in 40.
    char text[40];
    std::snprintf(text, sizeof text,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", md[0], md[1],
                  md[2], md[3], md[4], md[5], md[6], md[7], md[8], md[9], md[10], md[11], md[12],
                  md[13], md[14], md[15]);
    return text;
}

// Reads the whole file as bytes; a missing file gives an empty vector.
std::vector<unsigned char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Overwrites bytes in place at an absolute offset. Without O_CREAT the file must already exist,
// and the length is kept. On failure the ASSERTs return from this function only, so callers
// continue.
void writeBytes(const std::string& path, std::uint64_t offset, const std::vector<unsigned char>& b) {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, b.data(), b.size(), static_cast<off_t>(offset)), ssize_t(b.size()));
    close(fd);
}

// Each test gets a fresh mkdtemp folder for its images, and TearDown removes it whole.
class VolumeUUIDTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array and not
        // a literal.
        char tmpl[] = "/tmp/zkvolid.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Builds an 8 MiB sparse file formatted as HFS Plus. EXPECT rather than ASSERT lets it still
    // return the path, so a failed mkfs shows up in later checks.
    std::string hfsPlusImage(const std::string& name) {
        std::string p = dir + "/" + name;
        int st = -1;
        run("truncate -s 8M " + p);
        run("mkfs.hfsplus -v Fixture " + p, &st);
        EXPECT_EQ(st, 0);
        return p;
    }
    // Builds a 4 MiB plain HFS image, whose identifier words are left zero, as the generation test
    // relies on.
    std::string hfsImage(const std::string& name) {
        std::string p = dir + "/" + name;
        int st = -1;
        run("truncate -s 4M " + p);
        run("hformat -l Old " + p, &st);
        EXPECT_EQ(st, 0);
        return p;
    }
    // An HFS wrapper whose master directory block points at an HFS Plus
    // volume 8192 bytes in (4096-byte allocation blocks, embedded extent at
    // block 1, first allocation block at sector 8).
    std::string wrappedImage(const std::string& name) {
        std::string inner = hfsPlusImage(name + ".inner");
        std::string p = dir + "/" + name;
        // The inner image is copied whole behind 8192 zero bytes, so its own header ends up at
        // 8192 + 1024.
        std::vector<unsigned char> body = readFile(inner);
        {
            // The inner scope closes the stream, flushing the file before writeBytes reopens it.
            std::ofstream out(p, std::ios::binary);
            std::vector<unsigned char> head(8192, 0);
            out.write(reinterpret_cast<const char*>(head.data()), head.size());
            out.write(reinterpret_cast<const char*>(body.data()), body.size());
        }
        // The block goes at 1024, where the wrapper's master directory block lives. The volume
        // start is 8 sectors × 512 + 1 block × 4096 = 8192. The block count 0x0800 = 2048 × 4096
        // bytes = 8 MiB, which covers the inner image.
        std::vector<unsigned char> mdb(512, 0);
        mdb[0] = 0x42; mdb[1] = 0x44;                          // signature BD
        mdb[20] = 0x00; mdb[21] = 0x00; mdb[22] = 0x10; mdb[23] = 0x00; // 4096
        mdb[28] = 0x00; mdb[29] = 0x08;                        // first allocation block
        mdb[124] = 0x48; mdb[125] = 0x2B;                      // embedded H+
        mdb[126] = 0x00; mdb[127] = 0x01;                      // embedded start block
        mdb[128] = 0x00; mdb[129] = 0x00; mdb[130] = 0x08; mdb[131] = 0x00;
        writeBytes(p, 1024, mdb);
        return p;
    }

    std::string dir;
};

// -p probes the device directly rather than blkid's cache; if no UUID is found the output, and so
// the answer, is empty.
std::string blkidUUID(const std::string& path) { return run("blkid -p -s UUID -o value " + path); }

TEST_F(VolumeUUIDTest, ReadAgreesWithBlkidForEveryKindOfVolume) {
    struct Case {
        const char* name;
        std::string path;
        std::uint64_t headerAt; // where the identifier words lie
    };
    // headerAt is 1024, where the volume header sits, plus the words' offset inside it; the
    // wrapped case adds the 8192 bytes before the embedded volume.
    std::vector<Case> cases = {
        {"hfsplus", hfsPlusImage("plus.img"), 1024 + 104},
        {"hfs", hfsImage("plain.img"), 1024 + 116},
        {"wrapped", wrappedImage("wrapped.img"), 8192 + 1024 + 104},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Known words, big-endian on disk, so that every kind has a UUID.
        writeBytes(c.path, c.headerAt, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF1});
        VolumeUUID id;
        // false asks GetVolumeUUID not to generate, which the zero-word test shows also leaves the
        // image untouched.
        ASSERT_EQ(GetVolumeUUID(c.path, &id, false), kVolumeUUIDSuccess);
        EXPECT_EQ(id.v[0], 0x12345678u);
        EXPECT_EQ(id.v[1], 0x9ABCDEF1u);
        EXPECT_EQ(lower(blkidFormOf(id)), lower(blkidUUID(c.path)));
    }
}

// The fixture builder of the project, next to this build's test programs.
std::string hfsfixTool() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    fs::path tool = self.parent_path() / "../../testing/hfsfix";
    return fs::exists(tool) ? fs::canonical(tool).string() : std::string();
}

TEST_F(VolumeUUIDTest, WrappedFixtureVolumesAgreeWithBlkid) {
    std::string tool = hfsfixTool();
    if (tool.empty()) GTEST_SKIP() << "hfsfix not built";
    for (std::string manifest : {"volume name=Wrapped wrapped=1 size=8M\nfile /a.txt text=hello\n",
                                 "volume name=InMap wrapped=1 map=gpt\nfolder /d\n"}) {
        SCOPED_TRACE(manifest);
        std::string m = dir + "/manifest.txt", img = dir + "/fixture.img";
        std::ofstream(m) << manifest;
        int st = -1;
        std::string offset = run(tool + " " + m + " " + img, &st);
        ASSERT_EQ(st, 0);
        // First line: "offset N".
        ASSERT_EQ(offset.rfind("offset ", 0), 0u) << offset;
        // For "offset 20480\n..." this takes "20480". Without a newline, find gives npos, and
        // substr clamps the huge length to the end of the text.
        std::uint64_t volumeAt = std::stoull(offset.substr(7, offset.find('\n') - 7));
        // Through a loop device at the volume's offset when it sits in a map.
        std::string dev = img;
        std::optional<testkit::LoopDevice> loop;
        if (volumeAt != 0) {
            // Without root the mapped case is dropped silently by continue, since a skip here
            // would also drop the rest of the loop.
            if (geteuid() != 0) continue;
            std::string why;
            testkit::LoopOptions options;
            // Attaching at the volume's offset makes the volume start at byte 0 of the device,
            // where the library and blkid both look.
            options.offset = volumeAt;
            loop = testkit::LoopDevice::attach(img, options, &why);
            ASSERT_TRUE(loop) << why;
            dev = loop->path();
        }
        VolumeUUID id{{0x0BADF00D, 0x12345678}};
        EXPECT_EQ(SetVolumeUUID(dev, id), kVolumeUUIDSuccess);
        VolumeUUID back;
        EXPECT_EQ(GetVolumeUUID(dev, &back, false), kVolumeUUIDSuccess);
        EXPECT_TRUE(ZVCompareVolumeUUIDs(id, back));
        EXPECT_EQ(lower(blkidFormOf(id)), lower(blkidUUID(dev)));
    }
}

TEST_F(VolumeUUIDTest, MkfsIdentifierMatchesBlkid) {
    std::string p = hfsPlusImage("fresh.img");
    VolumeUUID id;
    ASSERT_EQ(GetVolumeUUID(p, &id, false), kVolumeUUIDSuccess);
    // Checking that blkid found a UUID first keeps an empty answer from turning into a comparison
    // of unrelated texts.
    ASSERT_FALSE(blkidUUID(p).empty());
    EXPECT_EQ(lower(blkidFormOf(id)), lower(blkidUUID(p)));
}

TEST_F(VolumeUUIDTest, EmergencyIdentifierShowsAsItsKnownUUID) {
    for (std::string p : {hfsPlusImage("e1.img"), hfsImage("e2.img"), wrappedImage("e3.img")}) {
        SCOPED_TRACE(p);
        std::vector<unsigned char> before = readFile(p);
        ASSERT_EQ(SetVolumeUUID(p, kVBerthVolumeUUID), kVolumeUUIDSuccess);
        // blkid's output is compared without lowering, so it must already print lowercase for this
        // to pass.
        EXPECT_EQ(blkidUUID(p), lower("AEDACC1F-B070-3B30-9BA0-FB1049B2C876"));
        VolumeUUID back;
        ASSERT_EQ(GetVolumeUUIDRaw(p, &back), kVolumeUUIDSuccess);
        EXPECT_TRUE(ZVCompareVolumeUUIDs(back, kVBerthVolumeUUID));
        // Only the eight identifier bytes changed.
        std::vector<unsigned char> after = readFile(p);
        ASSERT_EQ(before.size(), after.size());
        size_t diff = 0;
        for (size_t i = 0; i < before.size(); ++i) diff += before[i] != after[i];
        // At most 8 bytes can change, since the identifier is two 32-bit words. At least one must
        // change, because a fresh image's identifier differs from the fixed one.
        EXPECT_LE(diff, 8u);
        EXPECT_GT(diff, 0u);
    }
}

TEST_F(VolumeUUIDTest, GenerateOnlyWhenAskedAndWhenAWordIsZero) {
    std::string p = hfsImage("zero.img");
    std::vector<unsigned char> before = readFile(p);
    VolumeUUID id{{1, 1}};
    // The zero words on disk overwrite the caller's {1, 1}, and the unchanged file shows that
    // reading never writes.
    ASSERT_EQ(GetVolumeUUID(p, &id, false), kVolumeUUIDSuccess);
    EXPECT_EQ(id.v[0], 0u);
    EXPECT_EQ(id.v[1], 0u);
    EXPECT_EQ(readFile(p), before);

    // With generation requested and a zero word present, both words come back nonzero and are
    // stored; the raw read and blkid confirm they reached the disk.
    ASSERT_EQ(GetVolumeUUID(p, &id, true), kVolumeUUIDSuccess);
    EXPECT_NE(id.v[0], 0u);
    EXPECT_NE(id.v[1], 0u);
    VolumeUUID back;
    ASSERT_EQ(GetVolumeUUIDRaw(p, &back), kVolumeUUIDSuccess);
    EXPECT_TRUE(ZVCompareVolumeUUIDs(id, back));
    EXPECT_EQ(lower(blkidFormOf(id)), lower(blkidUUID(p)));

    // A volume with an identifier keeps it.
    VolumeUUID again;
    ASSERT_EQ(GetVolumeUUID(p, &again, true), kVolumeUUIDSuccess);
    EXPECT_TRUE(ZVCompareVolumeUUIDs(id, again));
}

TEST_F(VolumeUUIDTest, UnrecognisedOrMissingVolumes) {
    std::string p = dir + "/blank.img";
    // A 1 MiB file of zeros has no known signature, so every call answers NotRecognized and the
    // file stays byte-identical.
    run("truncate -s 1M " + p);
    std::vector<unsigned char> before = readFile(p);
    VolumeUUID id;
    EXPECT_EQ(GetVolumeUUID(p, &id, true), kVolumeUUIDNotRecognized);
    EXPECT_EQ(GetVolumeUUIDRaw(p, &id), kVolumeUUIDNotRecognized);
    EXPECT_EQ(SetVolumeUUIDRaw(p, kVBerthVolumeUUID), kVolumeUUIDNotRecognized);
    EXPECT_EQ(readFile(p), before);

    int fd = open(p.c_str(), O_RDONLY);
    std::uint8_t buf[512];
    // The two trailing out-parameters may be null.
    EXPECT_EQ(ReadHeaderBlock(fd, buf, nullptr, nullptr), kVolumeUUIDNotRecognized);
    close(fd);

    EXPECT_EQ(GetVolumeUUID(dir + "/missing.img", &id, false), kVolumeUUIDIOError);
    std::string tiny = dir + "/tiny.img";
    // 1200 bytes cannot hold a 512-byte header at 1024, because that needs 1536. A short read is
    // an I/O error, not an unrecognised volume.
    run("truncate -s 1200 " + tiny);
    EXPECT_EQ(GetVolumeUUIDRaw(tiny, &id), kVolumeUUIDIOError);

    // A wrapper without an embedded volume is not one for the offset function.
    std::uint8_t mdb[512] = {0x42, 0x44};
    EXPECT_EQ(GetEmbeddedHFSPlusVol(mdb, nullptr), kVolumeUUIDNotRecognized);
}

TEST_F(VolumeUUIDTest, WholeBlockReadModifyWrite) {
    std::string p = dir + "/blocks.img";
    std::vector<unsigned char> pattern(16384);
    // i * 7 + 3 gives neighbouring bytes different values, so a shifted or misplaced copy shows.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<unsigned char>(i * 7 + 3);
    {
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(pattern.data()), pattern.size());
    }
    int fd = open(p.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> mine(512, 0xEE);
    // 512 bytes at 1024 lie inside the first 2048-byte block. The call must read that block, patch
    // it and write it back, keeping bytes 0..1023 and 1536..2047.
    ASSERT_EQ(writeAtBlockSize(fd, mine.data(), 1024, 512, 2048), kVolumeUUIDSuccess);
    std::vector<unsigned char> expect = pattern;
    std::copy(mine.begin(), mine.end(), expect.begin() + 1024);
    EXPECT_EQ(readFile(p), expect);

    struct Read {
        std::uint64_t off;
        size_t len;
        std::uint32_t bs;
    };
    // These cases cover a read inside one sector and one crossing the 512 boundary. They also
    // cover an aligned multi-sector span, a read ending exactly at the 2048 block end, and the
    // file's last byte under a 4096 block.
    for (Read r : std::vector<Read>{{700, 100, 512}, {500, 100, 512}, {8192, 4096, 512},
                                    {1, 2047, 2048}, {16383, 1, 4096}}) {
        std::vector<unsigned char> got(r.len);
        ASSERT_EQ(readAtBlockSize(fd, got.data(), r.off, r.len, r.bs), kVolumeUUIDSuccess);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), expect.begin() + r.off)) << r.off;
    }
    std::vector<unsigned char> past(100);
    // 16350 + 100 runs past the 16384-byte end, and a block size of 0 cannot form blocks; both
    // must fail rather than return short data.
    EXPECT_EQ(readAtBlockSize(fd, past.data(), 16350, 100, 512), kVolumeUUIDIOError);
    EXPECT_EQ(readAtBlockSize(fd, past.data(), 0, 100, 0), kVolumeUUIDIOError);
    close(fd);
}

// A device with 2048-byte sectors: the block size comes from the device.
TEST_F(VolumeUUIDTest, DeviceBlockSizeDecidesTheSpan) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    std::string img = dir + "/big-sectors.img";
    std::vector<unsigned char> pattern(65536);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<unsigned char>(i * 5 + 1);
    std::ofstream(img, std::ios::binary).write(reinterpret_cast<const char*>(pattern.data()), pattern.size());
    std::string why;
    testkit::LoopOptions options;
    options.sectorSize = 2048;
    auto loop = testkit::LoopDevice::attach(img, options, &why);
    ASSERT_TRUE(loop) << why;
    int fd = open(loop->path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> mine(512, 0x77);
    // writeAt and readAt take no block size. With 2048-byte sectors, 1024..1535 and 900..1599 each
    // sit inside sector 0 and need whole-sector handling.
    EXPECT_EQ(writeAt(fd, mine.data(), 1024, mine.size()), kVolumeUUIDSuccess);
    std::vector<unsigned char> back(700);
    EXPECT_EQ(readAt(fd, back.data(), 900, back.size()), kVolumeUUIDSuccess);
    // fsync and detach come before reading the backing file, so the device's writes are in it.
    fsync(fd);
    close(fd);
    loop->detach();
    std::vector<unsigned char> expect = pattern;
    std::fill(expect.begin() + 1024, expect.begin() + 1536, 0x77);
    EXPECT_EQ(readFile(img), expect);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), expect.begin() + 900));
}

TEST(VolumeUUIDCompare, BothWordsMustMatch) {
    EXPECT_TRUE(ZVCompareVolumeUUIDs({{1, 2}}, {{1, 2}}));
    EXPECT_FALSE(ZVCompareVolumeUUIDs({{1, 2}}, {{1, 3}}));
    EXPECT_FALSE(ZVCompareVolumeUUIDs({{0, 2}}, {{1, 2}}));
    VolumeUUID a, b;
    // Two generated identifiers must both be nonzero in each word and must differ from each other.
    GenerateVolumeUUID(&a);
    GenerateVolumeUUID(&b);
    EXPECT_NE(a.v[0], 0u);
    EXPECT_NE(a.v[1], 0u);
    EXPECT_FALSE(ZVCompareVolumeUUIDs(a, b));
}

// A write to a mounted volume goes behind its file system's back: refused,
// with the device left as it was. Needs root for the loop device and mount.
TEST_F(VolumeUUIDTest, MountedVolumeIsNotWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    std::string img = dir + "/ext.img";
    run("truncate -s 8M " + img);
    int st = -1;
    run("mkfs.ext4 -q " + img, &st);
    ASSERT_EQ(st, 0);
    std::string why;
    // An ext4 image is used, so the device is mounted but is not HFS.
    auto device = testkit::LoopDevice::attach(img, {}, &why);
    ASSERT_TRUE(device) << why;
    const std::string loop = device->path();
    std::string mnt = dir + "/mnt";
    // Unmounts on every way out of the test, before the device goes.
    struct Unmount {
        std::string mnt;
        ~Unmount() { umount(mnt.c_str()); }
    } unmount{mnt};
    fs::create_directory(mnt);
    ASSERT_EQ(mount(loop.c_str(), mnt.c_str(), "ext4", 0, nullptr), 0);
    // Reads the device and keeps its first 64 KiB, where any identifier write would land.
    auto head = [&] {
        std::vector<unsigned char> b = readFile(loop);
        b.resize(65536);
        return b;
    };
    std::vector<unsigned char> before = head();

    std::string where;
    // The mount point is reported even though the volume isn't HFS.
    EXPECT_EQ(GetHFSMountPoint(loop, &where), kVolumeUUIDNotRecognized);
    EXPECT_EQ(where, mnt);
    VolumeUUID id;
    EXPECT_EQ(GetVolumeUUID(loop, &id, true), kVolumeUUIDNotRecognized);
    EXPECT_EQ(SetVolumeUUID(loop, kVBerthVolumeUUID), kVolumeUUIDNotRecognized);
    // The raw setter returns IOError where the other calls return NotRecognized.
    EXPECT_EQ(SetVolumeUUIDRaw(loop, kVBerthVolumeUUID), kVolumeUUIDIOError);
    EXPECT_EQ(head(), before);
}

} // namespace
