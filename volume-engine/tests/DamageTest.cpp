// Every damage of the shared injector, applied to fixtures of several shapes:
// volume open, in test mode and in rebuild mode, answers a code and leaves
// the image as it was.
#include <gtest/gtest.h>

#include <filesystem>

#include "TestUtil.h"
#include "hfsfix/Build.h"
#include "hfsfix/Manifest.h"
#include "testkit/Damage.h"
#include "zk/engine/volume_open.h"

using namespace zk::engine;
using namespace enginetest;
namespace fs = std::filesystem;

namespace {

// One built image, with the volume's offset and size inside it taken from the build result.
struct Fixture {
    std::string name;
    std::string path;
    hfsfix::BuildInfo info;
};

// Gives every shape the same folders, 40 small files, a file split into 10 fragments and one
// extended attribute, so most damages find something to hit.
Fixture build(const TempDir& dir, const std::string& name, hfsfix::Manifest m)
{
    // A wrapped image gets 2 MiB; the others get 1 MiB.
    m.sizeBytes = m.wrapped ? 2u << 20 : 1u << 20;
    m.addFolder("/docs");
    m.addFolder("/docs/deep");
    for (int i = 0; i < 40; ++i)
        m.addFile("/docs/deep/file" + std::to_string(i) + ".txt", "contents " + std::to_string(i));
    m.addFile("/frag.bin", hfsfix::pattern(5, 4096 * 10)).fragments(10);
    m.xattr("/docs/deep/file1.txt", "com.example.note", hfsfix::pattern(6, 200));
    const std::string path = dir.file(name + ".img");
    Fixture f{name, path, hfsfix::build(m, path)};
    return f;
}

// Opens the image (a file, or bytes in memory when given) and closes it;
// the code, and whether anything tried to write.
int openAndClose(const Fixture& f, const std::string& path, bool rebuild,
                 const std::vector<uint8_t>* image = nullptr, bool* wrote = nullptr)
{
    // Each call uses a fresh state, so the test-mode and rebuild-mode opens share nothing.
    EngineState st;
    st.diag = [](std::string_view) {};
    MemoryViewBlockSource* view = nullptr;
    if (image) {
        st.disks.setOpener([&](const std::string&, const FileBlockSource::Options& o)
                               -> std::unique_ptr<BlockSource> {
            // Every open goes to the caller's bytes at the window's offset; view keeps the last
            // source so its write attempts can be checked.
            auto source = std::make_unique<MemoryViewBlockSource>(image->data() + o.offset,
                                                                  o.length);
            view = source.get();
            return source;
        });
    }
    // Limits the device to the volume's byte range, so partitioned images open at the volume and
    // not at byte 0.
    st.disks.setWindow(path, f.info.volumeOffset, f.info.volumeSize);
    st.actionRecord.devicePath = path;
    st.rebuildModeActive = rebuild;
    // The field checks run only after a successful open; the code is returned in either case.
    const int code = initializeBuffer(st, false, rebuild);
    if (code == 0) {
        validateVolMDBFields(st);
        validateVolHeaderFields(st);
    }
    // The flag is only ever set to true, so one flag collects the result of both calls in a test.
    if (wrote && view && view->writeAttempts() > 0)
        *wrote = true;
    // Runs on every code, so a failed open is also released.
    disposeBuffer(st);
    return code;
}

} // namespace

TEST(VolumeOpenDamage, EveryInjectedDamageLeavesTheImageAsItWas)
{
    TempDir dir;
    std::vector<Fixture> fixtures;
    {
        hfsfix::Manifest plain;
        plain.catalogNodeSize = 4096;
        fixtures.push_back(build(dir, "plain", plain));
        hfsfix::Manifest wrapped;
        wrapped.wrapped = true;
        fixtures.push_back(build(dir, "wrapped", wrapped));
        hfsfix::Manifest journaled;
        journaled.journal.enabled = true;
        journaled.journal.sizeBytes = 128 * 1024;
        journaled.hfsx = true;
        fixtures.push_back(build(dir, "journaled-hfsx", journaled));
        hfsfix::Manifest gpt;
        gpt.partitionMap = hfsfix::PartitionMap::GPT;
        gpt.blockSize = 512;
        fixtures.push_back(build(dir, "gpt-512", gpt));
    }
    int applied = 0;
    for (const Fixture& f : fixtures) {
        const std::vector<uint8_t> fresh = readFile(f.path);
        for (const testkit::damage::DamageInfo& d : testkit::damage::catalogue()) {
            // The plain fixture is tried with three seeds; the other shapes with one.
            for (uint32_t seed = 1; seed <= (f.name == "plain" ? 3u : 1u); ++seed) {
                std::vector<uint8_t> image = fresh;
                const auto result = testkit::damage::apply(image, d.name, seed, f.info.volumeOffset);
                // A damage that does not fit a fixture is skipped and not counted.
                if (!result.applied)
                    continue;
                ++applied;
                // The snapshot is taken after damage, so the check is that opening changes nothing
                // further; the open codes are not checked here.
                const std::vector<uint8_t> before = image;
                bool wrote = false;
                openAndClose(f, f.path, false, &image, &wrote);
                openAndClose(f, f.path, true, &image, &wrote);
                EXPECT_FALSE(wrote) << f.name << " " << d.name << " " << seed;
                EXPECT_TRUE(image == before) << f.name << " " << d.name << " " << seed;
            }
        }
    }
    // And on files: a sample of damages checked by hash before and after.
    for (const char* name : {"primary-header-zeroed", "wrapper-embed-extent", "journal-start",
                             "btree-header-kind", "leaf-link"}) {
        // The same damages go through the real file opener, and a hash of the whole file stands
        // for the image bytes.
        for (const Fixture& f : fixtures) {
            const std::string path = dir.file("damaged.img");
            fs::copy_file(f.path, path, fs::copy_options::overwrite_existing);
            if (!testkit::damage::apply(path, name, 1, f.info.volumeOffset).applied)
                continue;
            const std::string before = sha256File(path);
            openAndClose(f, path, false);
            openAndClose(f, path, true);
            EXPECT_EQ(sha256File(path), before) << f.name << " " << name;
        }
    }
    // Guards against the catalogue silently applying almost nothing.
    EXPECT_GT(applied, 150);
}

TEST(VolumeOpenDamage, HeaderDamagesAreFoundInTestMode)
{
    // Damages of the headers themselves must not pass a test-mode open unnoticed.
    TempDir dir;
    // Every one of these damages must apply to the plain fixture, so an unapplied damage fails the
    // test and is not skipped.
    const Fixture plain = build(dir, "plain", hfsfix::Manifest{});
    for (const char* name : {"vh-signature", "vh-block-size", "vh-total-blocks",
                             "primary-header-zeroed", "vh-allocation-blocks", "btree-header-kind"}) {
        const std::string path = dir.file("damaged.img");
        fs::copy_file(plain.path, path, fs::copy_options::overwrite_existing);
        const auto result = testkit::damage::apply(path, name, 1, plain.info.volumeOffset);
        ASSERT_TRUE(result.applied) << name << ": " << result.detail;
        // Only test mode (rebuild false) is required to report the damage with a nonzero code.
        EXPECT_NE(openAndClose(plain, path, false), 0) << name << ": " << result.detail;
    }
}
