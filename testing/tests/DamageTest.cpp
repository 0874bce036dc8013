// The damage injector changes an image in one deterministic way per seed, and
// fsck.hfsplus notices the damages that it should.
#include "hfsfix/Build.h"
#include "testkit/Damage.h"
#include "testkit/Oracle.h"
#include "testkit/TempDir.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Builds a volume with plenty of content for the damages to target: 250 long-named files under a
// three-level folder chain, a 100000-byte file split into 18 fragments, and one large and one
// small extended attribute. An HFS Plus fork record holds 8 extents, so the fragmented file's
// other extents go into the extents overflow tree.
hfsfix::Bytes fixture(bool wrapped, bool hfsx = false)
{
    hfsfix::Manifest m;
    m.hfsx = hfsx;
    m.addFolder("/many/sub/deeper");
    m.wrapped = wrapped;
    // A wrapped image gets no journal. The journal damages therefore run on the unwrapped image
    // that journaled() returns.
    m.journal.enabled = !wrapped;
    m.journal.sizeBytes = 128 * 1024;
    for (int i = 0; i < 250; ++i)
        m.addFile("/many/a file with a long name, number " + std::to_string(i), hfsfix::pattern(std::uint32_t(i), 100));
    m.addFile("/scattered", hfsfix::pattern(1, 100000)).fragments(18);
    m.addFolder("/tagged");
    m.xattr("/tagged", "com.example.big", hfsfix::pattern(2, 20000));
    m.xattr("/many/a file with a long name, number 1", "com.example.small", {'x'});
    return hfsfix::buildImage(m);
}

const hfsfix::Bytes& journaled()
{
    // Built once per process and shared by every test. Each caller copies it into its own Bytes,
    // so damaging that copy never changes the cached image.
    static const hfsfix::Bytes img = fixture(false);
    return img;
}

// One test instance runs for each entry of testkit::damage::catalogue().
class EachDamage : public ::testing::TestWithParam<testkit::damage::DamageInfo> {};

TEST_P(EachDamage, IsDeterministicChangesTheImageAndIsNoticed)
{
    const testkit::damage::DamageInfo& d = GetParam();
    // rfind from position 0 only matches at the start, so this is a prefix test for "wrapper-".
    bool wrapperOnly = d.name.rfind("wrapper-", 0) == 0;
    // Wrapper damages need the wrapped fixture, and folder-count needs an HFSX volume (the plain
    // image refuses it as not HFSX). Every other damage uses the cached journaled image.
    const hfsfix::Bytes original = wrapperOnly ? fixture(true) : d.name == "folder-count" ? fixture(false, true) : journaled();

    // Separate copies, so each apply starts from the same unchanged bytes.
    hfsfix::Bytes a = original, b = original, other = original;
    testkit::damage::Result ra = testkit::damage::apply(a, d.name, 1);
    ASSERT_TRUE(ra.applied) << ra.detail;
    EXPECT_FALSE(ra.offsets.empty());
    // Applying seed 1 a second time must repeat both the detail text and the bytes.
    testkit::damage::Result rb = testkit::damage::apply(b, d.name, 1);
    EXPECT_EQ(ra.detail, rb.detail);
    EXPECT_TRUE(a == b) << "same seed, different bytes";
    EXPECT_FALSE(a == original) << "nothing changed: " << ra.detail;
    // Other seeds damage too (and mostly elsewhere or otherwise).
    bool someOtherDiffers = false;
    // Seeds 2 to 5 must each change the image, and at least one of them must give bytes different
    // from seed 1's.
    for (std::uint32_t seed = 2; seed < 6; ++seed) {
        other = original;
        ASSERT_TRUE(testkit::damage::apply(other, d.name, seed).applied);
        EXPECT_FALSE(other == original);
        someOtherDiffers = someOtherDiffers || !(other == a);
    }
    // Damages that always hit the same spot the same way: every seed gives identical bytes, so
    // they are exempt from the seed-difference check.
    static const std::set<std::string> fixedDamages = {"vh-catalog-size", "primary-header-zeroed",
        "alternate-header-zeroed", "wrapper-embed-signature", "wrapper-embed-extent", "vh-journal-info-block", "alternate-signature", "both-signatures"};
    if (!fixedDamages.count(d.name)) {
        EXPECT_TRUE(someOtherDiffers) << "the seed makes no difference";
    }

    // Only damages the catalogue marks as noticed by fsck are checked here, each with a 30-second
    // limit.
    if (d.fsckComplains) {
        testkit::TempDir dir("zk-damage");
        testkit::writeFile(dir.file("d.img"), a);
        testkit::FsckResult f = testkit::fsckCheck(dir.file("d.img"), 0, 0, std::chrono::seconds(30));
        EXPECT_FALSE(f.ok) << ra.detail << "\n" << f.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Damages, EachDamage, ::testing::ValuesIn(testkit::damage::catalogue()),
                         [](const ::testing::TestParamInfo<testkit::damage::DamageInfo>& i) {
                             std::string n;
                             // Test names may hold only letters, digits and underscores, so
                             // "wrapper-embed-signature" becomes "wrapper_embed_signature". The
                             // cast keeps isalnum from receiving a negative char value.
                             for (char ch : i.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

TEST(Damage, OtherTreesAndRefusals)
{
    // A "tree:" prefix points a damage at the extents, attributes or catalog tree. All of these
    // use seed 3.
    for (const char* name : {"extents:leaf-link", "extents:leaf-node-bytes", "attributes:leaf-node-bytes",
                             "attributes:btree-header-leaf-records", "catalog:missing-record"}) {
        hfsfix::Bytes img = journaled();
        testkit::damage::Result r = testkit::damage::apply(img, name, 3);
        EXPECT_TRUE(r.applied) << name << ": " << r.detail;
        EXPECT_FALSE(img == journaled()) << name;
    }
    hfsfix::Bytes img = journaled();
    // Refusals: an unknown damage, an unknown tree prefix, and a 100-byte all-zero buffer that
    // holds no volume.
    EXPECT_FALSE(testkit::damage::apply(img, "no-such-damage", 1).applied);
    EXPECT_FALSE(testkit::damage::apply(img, "bogus:leaf-link", 1).applied);
    hfsfix::Bytes tiny(100, 0);
    EXPECT_FALSE(testkit::damage::apply(tiny, "leaf-link", 1).applied);
    // One file, no journal, not HFSX, not wrapped, and a catalog with a single leaf. Each damage
    // below needs something this image lacks, and the final check proves that no refusal wrote any
    // bytes.
    hfsfix::Manifest plain;
    plain.addFile("/f", std::string("x"));
    hfsfix::Bytes unjournaled = hfsfix::buildImage(plain);
    hfsfix::Bytes before = unjournaled;
    EXPECT_FALSE(testkit::damage::apply(unjournaled, "journal-magic", 1).applied);
    EXPECT_FALSE(testkit::damage::apply(unjournaled, "index-node-bytes", 1).applied); // one leaf, no index
    EXPECT_FALSE(testkit::damage::apply(unjournaled, "folder-count", 1).applied);     // not HFSX
    EXPECT_FALSE(testkit::damage::apply(unjournaled, "wrapper-embed-extent", 1).applied);
    EXPECT_TRUE(unjournaled == before);
}

TEST(Damage, SleuthkitOnALeafLoopEndsWithinItsTimeLimit)
{
    // Find a seed whose damage makes a leaf link to itself.
    hfsfix::Bytes img;
    testkit::damage::Result r;
    // Tries seeds 1 to 199. The leaf number is the word after "leaf " in the detail, and a loop
    // shows as a detail ending in " -> " plus that number, e.g. naming "leaf 12" and ending " ->
    // 12".
    for (std::uint32_t seed = 1; seed < 200; ++seed) {
        img = journaled();
        r = testkit::damage::apply(img, "leaf-link", seed);
        std::string leaf = r.detail.substr(r.detail.find("leaf ") + 5);
        leaf = leaf.substr(0, leaf.find(' '));
        if (r.detail.size() > leaf.size() && r.detail.substr(r.detail.size() - leaf.size() - 4) == " -> " + leaf)
            break;
        // Cleared so that, when no seed loops, the assertion below fails.
        r.applied = false;
    }
    ASSERT_TRUE(r.applied) << "no seed gave a loop";
    testkit::TempDir dir("zk-damage");
    testkit::writeFile(dir.file("loop.img"), img);
    auto start = std::chrono::steady_clock::now();
    // fls and fsck each get 3 seconds. The whole pair must return within 15 seconds, and fsck must
    // report the damage.
    auto listing = testkit::fls(dir.file("loop.img"), 0, std::chrono::seconds(3));
    testkit::FsckResult f = testkit::fsckCheck(dir.file("loop.img"), 0, 0, std::chrono::seconds(3));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << r.detail;
    EXPECT_FALSE(f.ok) << r.detail;
    (void)listing; // a listing or none: what matters is that the call came back
}

TEST(Damage, WorksOnAFileAndThroughAPartitionOffset)
{
    hfsfix::Manifest m;
    m.partitionMap = hfsfix::PartitionMap::GPT;
    m.addFile("/f", std::string("x"));
    testkit::TempDir dir("zk-damage");
    hfsfix::BuildInfo info = hfsfix::build(m, dir.file("gpt.img"));
    std::string before = *testkit::sha256File(dir.file("gpt.img"));
    // The GPT volume starts partway into the file, so the damage is applied at info.volumeOffset.
    testkit::damage::Result r = testkit::damage::apply(dir.file("gpt.img"), "vh-file-count", 9, info.volumeOffset);
    ASSERT_TRUE(r.applied) << r.detail;
    EXPECT_NE(before, *testkit::sha256File(dir.file("gpt.img")));
    EXPECT_FALSE(testkit::fsckCheck(dir.file("gpt.img"), info.volumeOffset, info.volumeSize).ok);
    // Outside the partition there is no volume: nothing is written.
    std::string after = *testkit::sha256File(dir.file("gpt.img"));
    // At offset 0 the file starts with the partition map rather than a volume, so apply refuses,
    // and the unchanged hash proves nothing was written.
    EXPECT_FALSE(testkit::damage::apply(dir.file("gpt.img"), "vh-file-count", 9, 0).applied);
    EXPECT_EQ(after, *testkit::sha256File(dir.file("gpt.img")));
}

} // namespace
