// Every damage of the injector on every kind of HFS Plus volume, through the
// rebuild driver with an approving responder. A damage that leaves the
// catalog unreadable ends the run with its code and the image as it was;
// every other one ends with a volume that the system checker finds sound,
// that the engine's own structure checks find nothing wrong with, and whose
// files read back as written. One test case per volume kind, so that ctest
// runs them side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "RebuildHarness.h"
#include "hfsfix/Build.h"
#include "testkit/Damage.h"
#include "testkit/Oracle.h"
#include "testkit/OtherWriters.h"
#include "testkit/Verify.h"
#include "zk/engine/catalog_load.h"
#include "zk/engine/tree_checks.h"
#include "zk/engine/volume_open.h"

using namespace zk::engine;
using namespace enginetest;

namespace {

// A volume kind: its image, where the volume lies in it, and its files.
struct Volume {
    std::vector<uint8_t> image;
    uint64_t offset = 0;       // byte offset of the volume (or its wrapper)
    uint64_t size = 0;         // bytes of it; 0 up to the image's end
    std::map<std::string, std::vector<uint8_t>> files;   // stored path -> data fork
    std::string error;
};

Volume fromManifest(const hfsfix::Manifest& m)
{
    Volume v;
    hfsfix::BuildInfo info;
    v.image = hfsfix::buildImage(m, &info);
    v.offset = info.volumeOffset;
    v.size = info.volumeOffset ? info.volumeSize : 0;
    for (const hfsfix::Entry& e : m.entries())
        if (!e.folder)
            v.files[testkit::storedPath(e.path)] = e.data;
    return v;
}

struct Kind {
    const char* name;
    std::function<Volume()> make;
};

hfsfix::Manifest smallManifest()
{
    hfsfix::Manifest m = baseManifest();
    m.sizeBytes = 2 * 1024 * 1024;
    for (int i = 0; i < 24; ++i)
        m.addFile("/docs/many/f" + std::to_string(i), std::string(100 + i, char('a' + i % 26)));
    return m;
}

const Kind kKinds[] = {
    {"plain", [] { return fromManifest(smallManifest()); }},
    {"fragmented", [] {
         hfsfix::Manifest m = smallManifest();
         m.addFile("/pieces", hfsfix::pattern(7, 40000)).fragments(5);
         return fromManifest(m);
     }},
    {"overflow", [] {
         hfsfix::Manifest m = smallManifest();
         m.addFile("/frag", hfsfix::pattern(9, 120000)).fragments(14);
         return fromManifest(m);
     }},
    {"hfsx", [] {
         hfsfix::Manifest m = smallManifest();
         m.hfsx = true;
         m.addFile("/docs/Case", std::string("upper"));
         m.addFile("/docs/case", std::string("lower"));
         return fromManifest(m);
     }},
    {"wrapped", [] {
         hfsfix::Manifest m = smallManifest();
         m.wrapped = true;
         return fromManifest(m);
     }},
    {"small_blocks", [] {
         hfsfix::Manifest m = smallManifest();
         m.blockSize = 512;
         return fromManifest(m);
     }},
    {"big_nodes", [] {
         hfsfix::Manifest m = smallManifest();
         m.sizeBytes = 4 * 1024 * 1024;
         m.catalogNodeSize = 8192;
         return fromManifest(m);
     }},
    {"journaled", [] {
         hfsfix::Manifest m = smallManifest();
         m.journal.enabled = true;
         return fromManifest(m);
     }},
    {"xorriso", [] {
         Volume v;
         TempDir dir("zk-matrix-x");
         std::map<std::string, std::vector<uint8_t>> files;
         files["/a.txt"] = {'x', 'y'};
         files["/dir/b.bin"] = std::vector<uint8_t>(50000, 'q');
         for (int i = 0; i < 12; ++i)
             files["/dir/many/f" + std::to_string(i)] = std::vector<uint8_t>(size_t(200 + i), uint8_t('a' + i));
         const auto x = testkit::xorrisoHfsplus(dir.file("x.iso"), dir.file("x.vol"), files, &v.error);
         if (!x)
             return v;
         // The normalised partition goes back into the image at its offset.
         v.image = readFile(x->image);
         const std::vector<uint8_t> part = readFile(x->volume);
         std::copy(part.begin(), part.end(), v.image.begin() + long(x->offset));
         v.offset = x->offset;
         v.size = x->size;
         for (const auto& [path, bytes] : files)
             v.files[testkit::storedPath(path)] = bytes;
         return v;
     }},
};

// What a damage may end in besides a rebuilt volume that checks clean with
// every file as written. `refusedAt`: the run may instead end before
// anything is written, with the out record of that step (10: the volume
// does not open; 11: a tree cannot be read as a tree); `mustRefuse`: it
// must. `mayLose`: one file may go (or, its record damaged, read back
// otherwise), as with the system checker's own repair;
// `mayCut`: a fork whose overflow records were lost reads back as a prefix.
struct Expectation {
    const char* refusedAt = nullptr;
    bool mustRefuse = false;
    bool mayLose = false;
    bool mayCut = false;
};

const std::map<std::string, Expectation> kExpectations = {
    // No volume header left: a wrapper still locates the volume.
    {"both-signatures", {"0|10|", false, false, false}},
    // A journal that is not empty cannot be emptied without losing what it
    // holds: the volume is left to the system's own replay.
    {"journal-start", {"0|10|", true, false, false}},
    {"leaf-node-bytes", {"0|11|", false, true, false}},
    {"btree-header-kind", {"0|11|", false, false, false}},
    {"missing-record", {nullptr, false, true, false}},
    {"extents:leaf-node-bytes", {"0|11|", false, false, true}},
    {"extents:btree-header-kind", {"0|11|", false, false, true}},
    {"extents:missing-record", {nullptr, false, false, true}},
    {"extents:record-offset", {nullptr, false, false, true}},
    {"extents:leaf-link", {nullptr, false, false, true}},
    {"extents:index-node-bytes", {nullptr, false, false, true}},
};

// Not mended yet: random bytes in a catalog leaf can make a file record
// whose extents look sound to the salvage but not to the system checker
// ("Invalid extent entry"); the rebuild then keeps that record.
const std::set<std::string> kNotYetMended = {};


const char* const kTreeDamages[] = {"btree-header-", "index-node-bytes", "leaf-node-bytes",
                                    "leaf-link", "leaf-blink", "record-offset",
                                    "duplicate-record", "missing-record", "folder-"};

bool treeDamage(const std::string& name)
{
    const std::string base = name.substr(name.find(':') == std::string::npos ? 0 : name.find(':') + 1);
    for (const char* t : kTreeDamages)
        if (base.rfind(t, 0) == 0)
            return true;
    return false;
}

std::vector<std::string> damageNames()
{
    std::vector<std::string> names;
    for (const testkit::damage::DamageInfo& d : testkit::damage::catalogue()) {
        names.push_back(d.name);
        if (treeDamage(d.name) && d.name.rfind("folder-", 0) != 0)
            names.push_back("extents:" + d.name);
    }
    return names;
}

// Random bytes in a catalog leaf land on a different record with each seed;
// every other damage runs once.
std::vector<uint32_t> seedsOf(const std::string& damage)
{
    if (damage == "leaf-node-bytes")
        return {1, 2, 3, 4, 5, 6};
    return {1};
}

void putBE(std::string& s, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        s.push_back(char(uint8_t(v >> (8 * i))));
}

// The files of a volume whose own catalog records (file record or file
// thread) lie under one of the changed bytes, found by their bytes in the
// pristine image from what fls lists: the only files the damage may cost.
std::set<std::string> filesHit(const std::vector<uint8_t>& image,
                               const std::map<std::string, uint32_t>& entries,
                               const std::vector<uint64_t>& changed)
{
    const std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
    auto under = [&](size_t at, size_t length) {
        return std::any_of(changed.begin(), changed.end(),
                           [&](uint64_t w) { return w >= at && w < at + length; });
    };
    auto everyPlace = [&](const std::string& pattern, size_t length) {
        for (size_t at = bytes.find(pattern); at != std::string_view::npos; at = bytes.find(pattern, at + 1))
            if (under(at, length))
                return true;
        return false;
    };
    std::set<std::string> hit;
    for (const auto& [path, id] : entries) {
        const size_t slash = path.rfind('/');
        const std::string parentPath = path.substr(0, slash);
        const auto parent = entries.find(parentPath);
        const uint32_t parentID = parentPath.empty() ? 2 : parent == entries.end() ? 0 : parent->second;
        const std::string name = path.substr(slash + 1);
        std::string key, unicode;
        for (char c : name)
            putBE(unicode, uint8_t(c), 2);
        putBE(key, 6 + 2 * name.size(), 2);
        putBE(key, parentID, 4);
        putBE(key, name.size(), 2);
        key += unicode;
        std::string thread;
        putBE(thread, 6, 2);
        putBE(thread, id, 4);
        putBE(thread, 0, 2);
        putBE(thread, 4, 2);
        putBE(thread, 0, 2);
        putBE(thread, parentID, 4);
        putBE(thread, name.size(), 2);
        thread += unicode;
        std::string record = key;
        putBE(record, 2, 2);
        if (everyPlace(record, key.size() + 248) || everyPlace(thread, thread.size()))
            hit.insert(path);
    }
    return hit;
}

// The engine's own structure checks over the image: every one answers 0.
std::string engineCheck(const std::string& path, const std::vector<uint8_t>& image, const Volume& v)
{
    EngineState st;
    std::string diag;
    st.diag = [&](std::string_view line) { diag.append(line); };
    st.disks.setOpener([&image](const std::string&, const FileBlockSource::Options& o)
                           -> std::unique_ptr<BlockSource> {
        return std::make_unique<MemoryViewBlockSource>(image.data() + o.offset, o.length);
    });
    st.disks.setWindow(path, v.offset, v.size ? v.size : image.size() - v.offset);
    st.actionRecord.devicePath = path;
    std::string out;
    auto note = [&](const char* what, int code) {
        if (code != 0)
            out += std::string(what) + " " + std::to_string(code) + "; ";
    };
    const int opened = initializeBuffer(st, false, false);
    note("open", opened);
    if (opened == 0) {
        auto ld = std::make_unique<CatalogLoad>();
        ld->configureStores(st, "");
        CheckFlags flags;
        loadLrgCatalogFileIDs(st, *ld);
        ld->folders.create(st.volHeader.folderCount);
        note("folder counts", loadLrgFolderCounts(st, *ld, true));
        note("extents", validateLrgExtentRecs(st, *ld, flags, 0, 0, 0));
        note("catalog", validateLrgCatalogRecs(st, *ld, flags));
        note("bitmap", loadLrgBitmapRecords(st, *ld, flags, false));
        note("bitmap compare", loadLrgBitmapRecords(st, *ld, flags, true));
        note("catalog file", validateRepairLrgCatalogFile(st, flags));
    }
    disposeBuffer(st);
    return out.empty() ? out : out + diag;
}

class DamageMatrix : public ::testing::TestWithParam<Kind> {};

TEST_P(DamageMatrix, EveryDamageIsRebuiltOrRefusedUntouched)
{
    const Kind& kind = GetParam();
    const Volume pristine = kind.make();
    ASSERT_FALSE(pristine.image.empty()) << pristine.error;
    TempDir dir("zk-matrix");
    const std::string path = dir.file("vol.img");
    size_t applied = 0;
    std::optional<std::map<std::string, uint32_t>> pristineEntries;
    for (const std::string& damage : damageNames())
    for (const uint32_t seed : seedsOf(damage)) {
        std::vector<uint8_t> image = pristine.image;
        const testkit::damage::Result d = testkit::damage::apply(image, damage, seed, pristine.offset);
        if (!d.applied)
            continue;   // not for this kind of volume (no journal, no wrapper ...)
        if (kNotYetMended.count(damage))
            continue;
        ++applied;
        SCOPED_TRACE(damage + " seed " + std::to_string(seed) + ": " + d.detail);
        writeFile(path, image);
        EngineState st;
        st.disks.setWindow(path, pristine.offset, pristine.size ? pristine.size : image.size() - pristine.offset);
        const DriverRun run = runDriver(path, 'H', -1, {}, volumeRebuildEngines(), &st);
        ASSERT_FALSE(run.records.empty());
        const std::vector<uint8_t> after = readFile(path);
        const auto found = kExpectations.find(damage);
        const Expectation expect = found == kExpectations.end() ? Expectation{} : found->second;
        if (expect.refusedAt && (expect.mustRefuse || run.result != 0)) {
            EXPECT_NE(run.result, 0);
            EXPECT_EQ(run.records.back().rfind(expect.refusedAt, 0), 0u) << run.records.back();
            EXPECT_TRUE(after == image) << "the image changed";
            continue;
        }
        EXPECT_EQ(run.result, 0) << run.diag;
        EXPECT_EQ(run.commit.code, 0) << run.diag;
        const testkit::FsckResult fsck = pristine.offset || pristine.size
                                             ? testkit::fsckCheck(path, pristine.offset, pristine.size)
                                             : testkit::fsckCheck(path);
        EXPECT_TRUE(fsck.ok) << fsck.text << run.diag;
        EXPECT_EQ(engineCheck(path, after, pristine), "");
        // Files are read back after damages to the trees; a damaged header
        // leaves the trees, and the checks above cover what it touches.
        if (!treeDamage(damage))
            continue;
        const auto recovered = testkit::recoverAll(path, pristine.offset / 512);
        EXPECT_TRUE(recovered.has_value());
        if (!recovered)
            continue;
        // Bytes in a leaf cost at most the file whose own record they hit.
        std::set<std::string> mayGo;
        const bool onlyWhatWasHit = damage == "leaf-node-bytes";
        if (onlyWhatWasHit) {
            if (!pristineEntries) {
                writeFile(path, pristine.image);
                const auto listing = testkit::fls(path, pristine.offset / 512);
                ASSERT_TRUE(listing.has_value());
                pristineEntries = testkit::userEntries(*listing);
            }
            std::vector<uint64_t> changed;
            for (size_t i = 0; i < image.size(); ++i)
                if (image[i] != pristine.image[i])
                    changed.push_back(i);
            mayGo = filesHit(pristine.image, *pristineEntries, changed);
        }
        size_t lost = 0;
        for (const auto& [file, bytes] : pristine.files) {
            const auto it = recovered->find(file);
            const char* what = nullptr;
            if (it == recovered->end()) {
                what = " lost";
            } else if (it->second != bytes) {
                const bool prefix = it->second.size() < bytes.size() &&
                                    std::equal(it->second.begin(), it->second.end(), bytes.begin());
                if (prefix && expect.mayCut)
                    continue;
                // A file whose own record was damaged counts as lost.
                what = " differs";
            } else {
                continue;
            }
            ++lost;
            EXPECT_TRUE(expect.mayLose) << file << what;
            EXPECT_TRUE(!onlyWhatWasHit || mayGo.count(file)) << file << what << ", its records untouched";
        }
        EXPECT_LE(lost, 1u);
    }
    EXPECT_GT(applied, 30u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamageMatrix, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

} // namespace
