// The oracle helpers and the volumes of other writers, and the partition maps
// of hfsfix checked by the partition tools.
#include "hfsfix/Build.h"
#include "testkit/Oracle.h"
#include "testkit/OtherWriters.h"
#include "testkit/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using testkit::TempDir;

// A one-file volume whose content "partitioned" the GPT test reads back through icat.
hfsfix::Manifest small(hfsfix::PartitionMap map)
{
    hfsfix::Manifest m;
    m.partitionMap = map;
    m.addFile("/f", std::string("partitioned"));
    return m;
}

// Plain substring test on tool output.
bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

TEST(PartitionMaps, GptAgreesWithSgdiskAndSfdisk)
{
    TempDir dir;
    hfsfix::BuildInfo info = hfsfix::build(small(hfsfix::PartitionMap::GPT), dir.file("gpt.img"));
    // 2048 sectors of 512 bytes put the volume at byte 1048576.
    EXPECT_EQ(info.volumeOffset, 2048u * 512);
    zk::ProcessResult v = testkit::runTool("sgdisk", {"-v", dir.file("gpt.img")});
    EXPECT_TRUE(contains(v.out, "No problems found")) << v.out << v.err;
    zk::ProcessResult d = testkit::runTool("sfdisk", {"-d", dir.file("gpt.img")});
    EXPECT_TRUE(contains(d.out, "label: gpt")) << d.out;
    // The sfdisk dump must match this line exactly, column padding included. 16384 sectors of 512
    // bytes are 8 MiB.
    EXPECT_TRUE(contains(d.out, "start=        2048, size=       16384, type=48465300-0000-11AA-AA11-00306543ECAC"))
        << d.out;
    // icat takes the file's CNID from the build and an offset in sectors, and must return the
    // file's 11 bytes.
    EXPECT_EQ(testkit::icat(dir.file("gpt.img"), info.cnids.at("/f"), info.sectorOffset()),
              hfsfix::Bytes({'p', 'a', 'r', 't', 'i', 't', 'i', 'o', 'n', 'e', 'd'}));
}

TEST(PartitionMaps, MbrAgreesWithSfdisk)
{
    TempDir dir;
    hfsfix::Manifest m = small(hfsfix::PartitionMap::MBR);
    // An MBR partition starting at sector 63, which sfdisk must report as start 63.
    m.partitionStartSector = 63;
    hfsfix::BuildInfo info = hfsfix::build(m, dir.file("mbr.img"));
    zk::ProcessResult d = testkit::runTool("sfdisk", {"-d", dir.file("mbr.img")});
    EXPECT_TRUE(contains(d.out, "label: dos")) << d.out;
    EXPECT_TRUE(contains(d.out, "start=          63, size=       16384, type=af")) << d.out;
    // fsck is given the volume's byte offset and size inside the disk image.
    EXPECT_TRUE(testkit::fsckCheck(dir.file("mbr.img"), info.volumeOffset, info.volumeSize).ok);
}

TEST(PartitionMaps, ApmAgreesWithMmlsAndParted)
{
    TempDir dir;
    hfsfix::BuildInfo info = hfsfix::build(small(hfsfix::PartitionMap::APM), dir.file("apm.img"));
    zk::ProcessResult mm = testkit::runTool("mmls", {dir.file("apm.img")});
    EXPECT_TRUE(contains(mm.out, "MAC Partition Map")) << mm.out;
    // mmls lists start, end and length in sectors: 64 + 16384 − 1 = 16447.
    EXPECT_TRUE(contains(mm.out, "0000000064   0000016447   0000016384   Apple_HFS")) << mm.out;
    zk::ProcessResult p = testkit::runTool("parted", {"-s", dir.file("apm.img"), "unit", "s", "print"});
    EXPECT_TRUE(contains(p.out, "Partition Table: mac")) << p.out;
    // parted prints the same range in sector units ("unit s").
    EXPECT_TRUE(contains(p.out, "64s    16447s  16384s  hfs+")) << p.out;
    EXPECT_EQ(info.sectorOffset(), 64u);
}

TEST(OtherWriters, MkfsVolumesCheckClean)
{
    // Each variant changes one mkfs option from the defaults of a default-constructed MkfsOptions.
    struct Variant { const char* name; testkit::MkfsOptions o; };
    std::vector<Variant> variants(5);
    variants[0].name = "plain";
    variants[1].name = "case-sensitive"; variants[1].o.caseSensitive = true;
    variants[2].name = "wrapper";        variants[2].o.wrapper = true;
    variants[3].name = "journal";        variants[3].o.journalBytes = 512 * 1024;
    variants[4].name = "512-byte blocks"; variants[4].o.blockSize = 512;
    TempDir dir;
    for (const Variant& v : variants) {
        std::string img = dir.file(std::string(v.name) + ".img");
        std::string notes;
        auto err = testkit::mkfsHfsplus(img, v.o, &notes);
        // An empty optional means mkfs succeeded. Otherwise it holds the error text.
        ASSERT_FALSE(err) << v.name << ": " << *err;
        // Only the case-sensitive volume needs the repair (its known complaint).
        EXPECT_EQ(contains(notes, "HasFolderCount flag needs to be set"), v.o.caseSensitive) << v.name << notes;
        testkit::FsckResult f = testkit::fsckCheck(img);
        EXPECT_TRUE(f.ok) << v.name << "\n" << f.text;
        auto listing = testkit::fls(img);
        ASSERT_TRUE(listing) << v.name;
        std::map<std::string, std::uint32_t> user = testkit::userEntries(*listing);
        // /.journal shows in the listing only when journalBytes is nonzero.
        EXPECT_EQ(user.count("/.journal"), v.o.journalBytes ? 1u : 0u) << v.name;
    }
    // HFSX cannot be wrapped: the tool refuses the combination.
    testkit::MkfsOptions both;
    // The chained assignment sets both options to true.
    both.caseSensitive = both.wrapper = true;
    // The returned optional holds an error, so the combination is refused.
    EXPECT_TRUE(testkit::mkfsHfsplus(dir.file("both.img"), both).has_value());
}

TEST(OtherWriters, HformatVolumeReadsBackWithHfsutils)
{
    TempDir dir;
    std::map<std::string, hfsfix::Bytes> files = {
        {"/Read Me", {'h', 'i'}},
        {"/Folder/data.bin", hfsfix::pattern(1, 70000)},
        {"/Folder/Inner/x", hfsfix::pattern(2, 10)},
    };
    std::string notes;
    auto err = testkit::hformatVolume(dir.file("hfs.img"), 4 * 1024 * 1024, "Plain", files, true, &notes);
    ASSERT_FALSE(err) << *err;
    // Notes must name the reserved-fields complaint, yet fsck must still pass.
    EXPECT_TRUE(contains(notes, "Reserved fields in the catalog record")) << notes; // the known complaint
    EXPECT_TRUE(testkit::fsckCheck(dir.file("hfs.img")).ok);
    testkit::HfsUtils h;
    ASSERT_TRUE(h.mount(dir.file("hfs.img")));
    auto root = h.ls(":");
    ASSERT_TRUE(root);
    // The root must hold exactly these two entries, in this order.
    EXPECT_EQ(*root, (std::vector<std::string>{"Folder", "Read Me"}));
    // hfsutils paths use ':' as separator. A missing path gives an empty optional.
    EXPECT_EQ(h.copyOut(":Folder:data.bin"), files.at("/Folder/data.bin"));
    EXPECT_EQ(h.copyOut(":Folder:Inner:x"), files.at("/Folder/Inner/x"));
    EXPECT_FALSE(h.copyOut(":missing"));
}

TEST(OtherWriters, XorrisoVolumeIsFoundAndNormalised)
{
    TempDir dir;
    std::map<std::string, hfsfix::Bytes> files = {{"/a.txt", {'h', 'e', 'y'}}, {"/sub/b.bin", hfsfix::pattern(3, 100000)}};
    std::string error;
    auto v = testkit::xorrisoHfsplus(dir.file("x.iso"), dir.file("x-volume.img"), files, &error);
    ASSERT_TRUE(v) << error;
    // The volume lies inside the ISO at a whole number of 512-byte sectors, so fls and icat can
    // take offset / 512.
    EXPECT_GT(v->offset, 0u);
    EXPECT_EQ(v->offset % 512, 0u);
    // fsck runs on the volume written to its own file, while fls and icat read it through the ISO.
    EXPECT_TRUE(testkit::fsckCheck(v->volume).ok);
    auto listing = testkit::fls(v->image, v->offset / 512);
    ASSERT_TRUE(listing);
    std::map<std::string, std::uint32_t> user = testkit::userEntries(*listing);
    ASSERT_EQ(user.count("/sub/b.bin"), 1u);
    EXPECT_EQ(testkit::icat(v->image, user.at("/sub/b.bin"), v->offset / 512), files.at("/sub/b.bin"));
}

TEST(Oracles, WrapperIsAPlainHfsVolumeToHfsutils)
{
    TempDir dir;
    hfsfix::Manifest m;
    // The wrapper must appear to hfsutils as a plain HFS volume carrying the manifest's name. Its
    // root lists nothing, although the embedded volume holds /inside.
    m.wrapped = true;
    m.volumeName = "Wrapped One";
    m.addFile("/inside", std::string("x"));
    hfsfix::build(m, dir.file("w.img"));
    testkit::HfsUtils h;
    ASSERT_TRUE(h.mount(dir.file("w.img")));
    zk::ProcessResult vol = h.run("hvol", {});
    EXPECT_TRUE(contains(vol.out, "Volume name is \"Wrapped One\"")) << vol.out;
    auto root = h.ls(":");
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->empty());
}

TEST(Oracles, TimeLimitStopsAHangingTool)
{
    auto start = std::chrono::steady_clock::now();
    // sleep 30 must be stopped after 300 ms and marked as timed out, well within 10 seconds.
    zk::ProcessResult r = testkit::runTool("sleep", {"30"}, std::chrono::milliseconds(300));
    EXPECT_TRUE(r.timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Every oracle reports failure on an image that does not exist.
    EXPECT_FALSE(testkit::fls("/nonexistent/image"));
    EXPECT_FALSE(testkit::icat("/nonexistent/image", 16));
    EXPECT_FALSE(testkit::fsckCheck("/nonexistent/image").ok);
}

TEST(Oracles, Sha256AndTempDir)
{
    // The SHA-256 of "abc".
    EXPECT_EQ(testkit::sha256({'a', 'b', 'c'}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string kept;
    {
        TempDir d("zk-oracle");
        // The path is kept so the folder's removal can be checked after d leaves scope.
        kept = d.path();
        testkit::writeFile(d.file("x"), {1, 2, 3});
        EXPECT_EQ(testkit::sha256File(d.file("x")), testkit::sha256({1, 2, 3}));
    }
    // Leaving the scope removed the folder and the file inside it.
    EXPECT_FALSE(std::filesystem::exists(kept));
    EXPECT_FALSE(testkit::sha256File(kept + "/x"));
}

} // namespace
