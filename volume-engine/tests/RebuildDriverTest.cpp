// The driver over damaged volumes: folders and files whose parent is gone,
// the pseudo drive in a private work file, a device that closes after the
// approval, and runs killed before the approval.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <filesystem>

#include "RebuildHarness.h"
#include "hfsfix/Build.h"
#include "testkit/Oracle.h"
#include "testkit/Verify.h"
#include "testkit/Damage.h"
#include "zk/engine/key_order.h"
#include "zk/engine/rebuild_driver.h"
#include "zk/engine/tree_rebuild.h"

using namespace zk::engine;
using namespace enginetest;
namespace fs = std::filesystem;

namespace {

// Big-endian helpers, since HFS Plus stores every field most significant byte first.
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v) { put16(p, uint16_t(v >> 16)), put16(p + 2, uint16_t(v)); }

// Removes from the catalog's leaves of an hfsfix image the folder record
// of `folderID` and its thread, as a damage that loses both would; the
// header's leaf record count follows. Answers how many records went.
int removeFolderAndThread(const std::string& image, const hfsfix::BuildInfo& info, uint32_t folderID)
{
    // The whole image in memory; edits are made here and written back once at the end.
    std::vector<uint8_t> bytes = readFile(image);
    // The volume header sits 1024 bytes into the HFS Plus volume, which starts hfsPlusOffset bytes
    // into the image.
    const uint8_t* vh = bytes.data() + info.hfsPlusOffset + 1024;
    const uint32_t blockSize = get32(vh + 40);
    // The catalog file's bytes, extent by extent.
    std::vector<uint64_t> blockAt;   // image offset of each catalog block
    // Eight extents, each a start block and a block count; blockAt gets one entry per catalog
    // block in file order, and empty extents add none.
    for (int i = 0; i < 8; ++i) {
        const uint32_t start = get32(vh + 272 + 16 + 8 * i), count = get32(vh + 272 + 20 + 8 * i);
        for (uint32_t b = 0; b < count; ++b)
            blockAt.push_back(info.hfsPlusOffset + uint64_t(start + b) * blockSize);
    }
    // Maps a catalog file offset into the image: with 4096-byte blocks, offset 9000 is catalog
    // block 2 at byte 808.
    auto at = [&](uint64_t fileOffset) {
        return bytes.data() + blockAt[fileOffset / blockSize] + fileOffset % blockSize;
    };
    // Node 0 is the header node; its header record starts after the 14-byte node descriptor and
    // holds the node size.
    const uint16_t nodeSize = get16(at(14 + 18));
    const uint64_t fileBytes = uint64_t(blockAt.size()) * blockSize;
    int removed = 0;
    // Starts at node 1, skipping the header node, and stops at the last node that fits wholly in
    // the file.
    for (uint64_t n = 1; (n + 1) * nodeSize <= fileBytes; ++n) {
        // Nodes never straddle blocks that are not adjacent in these images.
        std::vector<uint8_t> node(nodeSize);
        // Copied in 512-byte pieces, each mapped through at on its own.
        for (uint16_t i = 0; i < nodeSize; i += 512)
            std::memcpy(node.data() + i, at(n * nodeSize + i), 512);
        // Only leaf nodes hold the records to remove.
        if (int8_t(node[8]) != -1)
            continue;
        const uint16_t count = get16(node.data() + 10);
        std::vector<std::vector<uint8_t>> keep;
        for (uint16_t r = 0; r < count; ++r) {
            // Record r starts at the offset stored r+1 slots from the node end and ends where the
            // next slot points; for the last record that slot is the free space start.
            const uint16_t o = get16(node.data() + nodeSize - 2 * (r + 1));
            const uint16_t e = get16(node.data() + nodeSize - 2 * (r + 2));
            std::vector<uint8_t> rec(node.begin() + o, node.begin() + e);
            // Data follows the 2-byte key length and the key, padded to even: key length 12 puts
            // the data at 14, 13 puts it at 16.
            const size_t data = 2 + get16(rec.data()) + (get16(rec.data()) % 2);
            const uint16_t type = get16(rec.data() + data);
            // A folder record (type 1) carries its ID 8 bytes into the data; a folder thread (type
            // 3) is keyed by the folder's own ID in the parent field.
            const bool folder = type == 1 && get32(rec.data() + data + 8) == folderID;
            const bool thread = type == 3 && get32(rec.data() + 2) == folderID;
            if (folder || thread)
                ++removed;
            else
                keep.push_back(std::move(rec));
        }
        // Nodes that lost nothing are left byte for byte.
        if (keep.size() == count)
            continue;
        // Kept records are packed again from byte 14 with the rest zeroed; each slot gets the new
        // start.
        std::fill(node.begin() + 14, node.end(), 0);
        uint16_t q = 14;
        for (size_t r = 0; r < keep.size(); ++r) {
            std::memcpy(node.data() + q, keep[r].data(), keep[r].size());
            put16(node.data() + nodeSize - 2 * (r + 1), q);
            q = uint16_t(q + keep[r].size());
        }
        // One slot past the last gives the free space start: two kept records of 100 and 60 bytes
        // write 14, 114 and then 174.
        put16(node.data() + nodeSize - 2 * (keep.size() + 1), q);
        // The node's record count.
        put16(node.data() + 10, uint16_t(keep.size()));
        for (uint16_t i = 0; i < nodeSize; i += 512)
            std::memcpy(at(n * nodeSize + i), node.data() + i, 512);
    }
    // The header record's leaf record count, 2 bytes into it, is lowered by the number removed.
    uint8_t* leafRecords = at(14 + 2);
    put32(leafRecords, get32(leafRecords) - uint32_t(removed));
    writeFile(image, bytes);
    return removed;
}

std::vector<uint8_t> folderRec(uint32_t parent, const std::u16string& name, uint32_t id)
{
    // Key of length 6 + 2n (parent ID, name length, n UTF-16 units), then 88 zeroed data bytes
    // with type 1 and the folder ID at data + 8.
    std::vector<uint8_t> r(8 + 2 * name.size() + 88, 0);
    put16(r.data(), uint16_t(6 + 2 * name.size()));
    put32(r.data() + 2, parent);
    put16(r.data() + 6, uint16_t(name.size()));
    for (size_t i = 0; i < name.size(); ++i)
        put16(r.data() + 8 + 2 * i, name[i]);
    uint8_t* d = r.data() + 8 + 2 * name.size();
    put16(d, 1);
    put32(d + 8, id);
    return r;
}

std::vector<uint8_t> fileRec(uint32_t parent, const std::u16string& name, uint32_t id)
{
    // Reuses the key, grows the data to 248 bytes and sets type 2; the ID stays at data + 8.
    std::vector<uint8_t> r = folderRec(parent, name, id);
    r.resize(r.size() - 88 + 248, 0);
    put16(r.data() + 8 + 2 * name.size(), 2);
    return r;
}

std::vector<uint8_t> threadRec(uint16_t type, uint32_t id, uint32_t parent, const std::u16string& name)
{
    // The thread key has an empty name and the thread's own ID as parent; the data holds the type
    // (3 or 4 as used below), the real parent at data + 4, then the name.
    std::vector<uint8_t> r(8 + 10 + 2 * name.size(), 0);
    put16(r.data(), 6);
    put32(r.data() + 2, id);
    put16(r.data() + 8, type);
    put32(r.data() + 12, parent);
    put16(r.data() + 16, uint16_t(name.size()));
    for (size_t i = 0; i < name.size(); ++i)
        put16(r.data() + 18 + 2 * i, name[i]);
    return r;
}

// Decoded form of one record; defaulted equality compares every field, so expectations can name
// whole records.
struct Entry {
    uint32_t parent;
    std::u16string name;
    uint16_t type;
    uint32_t id;         // folder or file ID; a thread's parent
    // Only set for thread records.
    std::u16string threadName;
    bool operator==(const Entry&) const = default;
};

std::vector<Entry> entries(const std::vector<std::vector<uint8_t>>& records)
{
    std::vector<Entry> out;
    for (const auto& r : records) {
        Entry e{};
        // A failed key decode is reported, but the record is still decoded and added.
        EXPECT_TRUE(readLrgCatalogKey(r.data(), r.size(), e.parent, e.name));
        const uint8_t* d = r.data() + 8 + 2 * e.name.size();
        e.type = get16(d);
        // Folders and files carry their ID at data + 8; threads carry the parent at data + 4 and
        // the name length at data + 8.
        if (e.type == 1 || e.type == 2) {
            e.id = get32(d + 8);
        } else {
            e.id = get32(d + 4);
            for (uint16_t i = 0; i < get16(d + 8); ++i)
                e.threadName.push_back(char16_t(get16(d + 10 + 2 * i)));
        }
        out.push_back(e);
    }
    return out;
}

TEST(LostFolder, WhatLostItsParentIsGatheredUnderFoldersMadeAgain)
{
    // Folder 20 is gone with its thread; folder 30's thread survives without
    // a parent; folder 40's record and thread are fine but its parent 41 is
    // gone too. A file (ID 50) has a missing parent 20.
    std::vector<std::vector<uint8_t>> recs = {
        folderRec(1, u"Vol", 2),          threadRec(3, 2, 1, u"Vol"),
        fileRec(20, u"orphan", 50),       threadRec(4, 50, 20, u"orphan"),
        folderRec(20, u"sub", 21),        threadRec(3, 21, 20, u"sub"),
        threadRec(3, 30, 0, u"nameless"), fileRec(30, u"in30", 51), threadRec(4, 51, 30, u"in30"),
        folderRec(41, u"f40", 40),        threadRec(3, 40, 41, u"f40"),
        folderRec(2, u"Recovered Files", 60), threadRec(3, 60, 2, u"Recovered Files"),
    };
    // Sorted and completed first, and addMissingLrgRecords must find nothing to add, so adoption
    // starts from a sorted catalog.
    sortLrgCatalogRecords(recs, false);
    ASSERT_EQ(addMissingLrgRecords(recs, 0), 0u);
    uint32_t lost = 0;
    // 2 + 2 * 3 added records: two for the lost folder and two for each of the three folders it
    // gathers (20, 30 and 41).
    EXPECT_EQ(adoptLrgOrphans(recs, 7, 0, u"", &lost), 2u + 2u * 3u);
    // The highest ID in the catalog is 60, so the lost folder becomes 61.
    EXPECT_EQ(lost, 61u);   // above every ID the catalog knows
    // Collisions are renamed before the last sort, since a rename changes the key order.
    renameLrgCollisions(recs, false);
    sortLrgCatalogRecords(recs, false);
    // Recounts valences with folder counts kept, which sets the flag checked below.
    fixLrgFolderCounts(recs, true);
    const std::vector<Entry> got = entries(recs);
    auto has = [&](const Entry& e) { return std::find(got.begin(), got.end(), e) != got.end(); };
    // The lost folder meets an existing name in the root: kept, renamed.
    EXPECT_TRUE(has({2, u"Recovered Files 61", 1, 61, u""}));
    EXPECT_TRUE(has({61, u"", 3, 2, u"Recovered Files 61"}));
    // Every folder made again keeps its ID, inside the lost folder.
    EXPECT_TRUE(has({61, u"20", 1, 20, u""}));
    EXPECT_TRUE(has({20, u"", 3, 61, u"20"}));
    EXPECT_TRUE(has({61, u"nameless", 1, 30, u""}));
    EXPECT_TRUE(has({30, u"", 3, 61, u"nameless"}));
    EXPECT_TRUE(has({61, u"41", 1, 41, u""}));
    // The children stay where their keys say.
    EXPECT_TRUE(has({20, u"orphan", 2, 50, u""}));
    EXPECT_TRUE(has({41, u"f40", 1, 40, u""}));
    // The lost folder's valence and folder count count what it took in.
    for (const auto& r : recs) {
        const Entry e = entries({r})[0];
        if (e.type != 1 || e.id != 61)
            continue;
        const uint8_t* d = r.data() + 8 + 2 * e.name.size();
        EXPECT_EQ(get32(d + 4), 3u);
        EXPECT_EQ(get32(d + 84), 3u);
        EXPECT_TRUE(get16(d + 2) & kHFSHasFolderCountMask);
    }
    // Nothing to do on a sound catalog.
    EXPECT_EQ(adoptLrgOrphans(recs, 7, 0, u""), 0u);
}

TEST(LostFolder, ARootLostWithItsThreadIsMadeAgainUnderTheVolumeName)
{
    // Only a file under root folder 2 and its thread: the root's record and thread are both
    // missing.
    std::vector<std::vector<uint8_t>> recs = {fileRec(2, u"a", 20), threadRec(4, 20, 2, u"a")};
    // The two added records name the root with the given volume name.
    EXPECT_EQ(adoptLrgOrphans(recs, 0, 100, u"Wrapper"), 2u);
    sortLrgCatalogRecords(recs, false);
    const std::vector<Entry> got = entries(recs);
    ASSERT_EQ(got.size(), 4u);
    // After sorting, parent 1 comes before parent 2, and the thread's empty-name key comes before
    // "a".
    EXPECT_EQ(got[0], (Entry{1, u"Wrapper", 1, 2, u""}));
    EXPECT_EQ(got[1], (Entry{2, u"", 3, 1, u"Wrapper"}));
}

TEST(LostFolder, AFolderLostWithItsThreadKeepsItsContentsThroughTheDriver)
{
    // The same damage runs on both HFS Plus and HFSX images.
    for (const bool hfsx : {false, true}) {
        SCOPED_TRACE(hfsx ? "hfsx" : "hfs plus");
        TempDir dir("zk-rebuild");
        hfsfix::Manifest m = baseManifest();
        m.hfsx = hfsx;
        m.addFolder("/docs/deeper/other");
        m.addFile("/docs/deeper/loose", std::string("loose file"));
        const std::string image = dir.file("vol.img");
        const hfsfix::BuildInfo info = hfsfix::build(m, image);
        const uint32_t deeper = info.cnids.at("/docs/deeper");
        // Exactly the folder record and its thread go, and fsck must then see the damage.
        ASSERT_EQ(removeFolderAndThread(image, info, deeper), 2);
        ASSERT_FALSE(testkit::fsckCheck(image).ok);

        // The driver is answered H at the approval; the last progress record is compared as a
        // whole.
        const DriverRun run = runDriver(image, 'H');
        ASSERT_EQ(run.result, 0) << run.diag;
        EXPECT_EQ(run.records.back(), "0|13|12|12|0|0");
        // What was below the lost folder is now below the lost folder.
        hfsfix::Manifest after = m;
        // Expected contents: every entry but the lost folder itself, its descendants moved under
        // /Recovered Files/<ID>, the folder made again being named by its ID.
        after.entries().clear();
        const std::string moved = "/Recovered Files/" + std::to_string(deeper);
        for (const hfsfix::Entry& e : m.entries()) {
            hfsfix::Entry copy = e;
            if (e.path == "/docs/deeper")
                continue;
            if (e.path.rfind("/docs/deeper/", 0) == 0)
                copy.path = moved + e.path.substr(std::string("/docs/deeper").size());
            after.entries().push_back(copy);
        }
        testkit::VerifyOptions o = testkit::VerifyOptions::of(info);
        // The listing need not be exact, since the recovery folders are not in the expected
        // manifest.
        o.exactListing = false;
        const testkit::VerifyReport report = testkit::verifyImage(image, after, o);
        EXPECT_TRUE(report.ok()) << report.summary() << run.diag;
        // A second rebuild finds nothing more to gather.
        const DriverRun again = runDriver(image, 'H');
        EXPECT_EQ(again.result, 0) << again.diag;
        const auto listing = testkit::fls(image);
        ASSERT_TRUE(listing.has_value());
        const auto names = testkit::userEntries(*listing);
        // A second run that gathered anything would meet /Recovered Files and make a renamed
        // folder; none appears, and fsck is clean.
        EXPECT_FALSE(names.count("/Recovered Files " + std::to_string(deeper)));
        EXPECT_TRUE(testkit::fsckCheck(image).ok);
    }
}

} // namespace

namespace {

TEST(RebuildDriver, ApprovedButTheDeviceClosedAnswersMinus99AndWritesNothing)
{
    TempDir dir("zk-rebuild");
    hfsfix::Manifest m = baseManifest();
    const std::string image = dir.file("vol.img");
    hfsfix::build(m, image);
    // Damaged so the driver has something to rebuild and asks for approval.
    testkit::damage::apply(image, "btree-header-leaf-records", 1);
    const std::string before = sha256File(image);
    EngineState st;
    std::unique_ptr<BlockSource> taken;
    // The device goes away while the decision is awaited (the driver waits
    // on the exchange files only).
    const DriverRun run = runDriver(image, 'H', -1, [&] { taken = st.disks.detach(st.volFD); },
                                    volumeRebuildEngines(), &st);
    // The callback ran and detached the source; detach hands ownership back, so the test closes
    // it.
    ASSERT_TRUE(taken);
    taken->close();
    // The approval came but the device was gone: kDeviceNotOpen, a failed action result, a last
    // record ending in -99 and an unchanged image hash.
    EXPECT_EQ(run.result, kDeviceNotOpen);
    EXPECT_EQ(st.actionRecord.resultStringNumber, kResultFailed);
    ASSERT_GE(run.records.size(), 2u);
    EXPECT_EQ(run.records.back(), "0|13|12|12|0|-99");
    EXPECT_EQ(sha256File(image), before);
}

} // namespace

namespace {

// The first line of the Out file, or "".
std::string outRecord(const std::string& path)
{
    // A missing file reads as empty, since getline fails and line stays empty.
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

TEST(RebuildDriver, ARunKilledBeforeTheApprovalLeavesTheImageAsItWas)
{
    TempDir dir("zk-rebuild");
    hfsfix::Manifest m = baseManifest();
    // A 120000-byte file split into 14 fragments.
    m.addFile("/frag", hfsfix::pattern(9, 120000)).fragments(14);
    const std::string image = dir.file("vol.img");
    hfsfix::build(m, image);
    testkit::damage::apply(image, "btree-header-leaf-records", 1);
    // Every killed run must leave this hash.
    const std::string before = sha256File(image);
    // Killed when the run reports its first step, when it rebuilds, and
    // while it awaits the decision.
    for (const char* at : {"|10|", "|11|", "awaiting"}) {
        SCOPED_TRACE(at);
        // A fresh exchange directory for each kill point, open to its owner only.
        TempDir exchange("zk-rebuild-x");
        ::chmod(exchange.path().c_str(), 0700);
        const std::string out = exchange.file("out"), in = exchange.file("in");
        // The child runs the repair; the parent answers through the exchange files and kills the
        // child at the chosen point.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            EngineState st;
            st.diag = [](std::string_view) {};
            // A configuration error ends the child with status 3 before any repair.
            if (!st.exchange.configure(in, out, exchange.file("display"), ::getuid()).empty())
                ::_exit(3);
            st.exchange.setInterval(1 << 30);
            st.exchange.setAnswerWait(600, 1);
            // The child then leaves with _exit, skipping the atexit handlers and stdio flushing it
            // shares with the test process.
            DoRepair(st, image, volumeRebuildEngines());
            ::_exit(0);
        }
        // Answer "H" to every record until the point is reached, then kill.
        std::string answered;
        bool killed = false;
        for (int i = 0; i < 20000 && !killed; ++i) {
            const std::string rec = outRecord(out);
            // A record counts as awaiting when the character just before its last '|' is '1';
            // records of four characters or fewer never do.
            const bool awaiting = rec.size() > 4 && rec.substr(0, rec.rfind('|')).back() == '1';
            // The kill point is either that awaiting state or a record containing the given text.
            const bool reached = std::string(at) == "awaiting" ? awaiting : rec.find(at) != std::string::npos;
            if (reached) {
                ::kill(pid, SIGKILL);
                killed = true;
                break;
            }
            // Each new record gets one answer, except an awaiting one, so the run never receives
            // an approval.
            if (!rec.empty() && rec != answered && !awaiting) {
                {
                    // Written to a side file and renamed over in, so the child never reads a
                    // half-written answer.
                    std::ofstream tmp(in + ".tmp");
                    tmp << 'H';
                }
                fs::rename(in + ".tmp", in);
                answered = rec;
            }
            ::usleep(1000);
        }
        // A run that never reached the point is still killed so waitpid returns; the EXPECTs below
        // then fail.
        if (!killed)
            ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(killed);
        // The child must have died by the signal rather than finishing, and the image must match
        // the earlier hash.
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(sha256File(image), before);
    }
}

} // namespace

namespace {

TEST(RebuildDriver, APseudoDriveTooLargeForMemoryLivesInAPrivateWorkFile)
{
    TempDir dir("zk-rebuild");
    TempDir work("zk-rebuild-work");
    hfsfix::Manifest m = baseManifest();
    m.addFile("/frag", hfsfix::pattern(9, 120000)).fragments(14);
    const std::string image = dir.file("vol.img");
    const hfsfix::BuildInfo info = hfsfix::build(m, image);
    testkit::damage::apply(image, "btree-header-leaf-records", 1);
    // The work file name the driver uses, built with this process's ID; the same path is later
    // planted as a symlink.
    const std::string planted = work.file(".CVProPseudoDrive." + std::to_string(::getpid()) + ".data");

    // Memory refused: the image goes to the work file, 0600, gone afterwards.
    {
        EngineState st;
        // A one-byte memory limit forces the pseudo drive out of memory into the work directory.
        st.pseudoMemoryLimit = 1;
        st.pseudoWorkDir = work.path();
        std::string seen;
        mode_t mode = 0;
        // The callback samples the work file's path and mode mid-run; lstat reports the entry
        // itself, not a link target.
        const DriverRun run = runDriver(image, 'H', -1, [&] {
            seen = st.pseudoWorkPath;
            struct stat sb {};
            if (::lstat(seen.c_str(), &sb) == 0)
                mode = sb.st_mode;
        }, volumeRebuildEngines(), &st);
        EXPECT_EQ(run.result, 0) << run.diag;
        EXPECT_EQ(seen, planted);
        EXPECT_TRUE(S_ISREG(mode));
        // A regular file, owner read-write only; afterwards both the drive and the file are gone
        // and the image verifies.
        EXPECT_EQ(mode & 07777, 0600u);
        EXPECT_TRUE(st.pseudoDrive.empty());
        EXPECT_TRUE(fs::is_empty(work.path()));
        testkit::VerifyOptions o = testkit::VerifyOptions::of(info);
        const testkit::VerifyReport report = testkit::verifyImage(image, m, o);
        EXPECT_TRUE(report.ok()) << report.summary() << run.diag;
    }
    // A name already taken (a planted link) is never followed or reused:
    // no room for the image, nothing written.
    fs::copy_file(dir.file("vol.img"), dir.file("again.img"));
    const std::string again = dir.file("again.img");
    testkit::damage::apply(again, "btree-header-leaf-records", 1);
    const std::string before = sha256File(again);
    // The planted link points at a file that does not exist yet; its appearing would show the link
    // was followed.
    fs::create_symlink(dir.file("target"), planted);
    EngineState st;
    st.pseudoMemoryLimit = 1;
    st.pseudoWorkDir = work.path();
    const DriverRun run = runDriver(again, 'H', -1, {}, volumeRebuildEngines(), &st);
    // The run gives up with -108 and the work space message, leaving the image hash, the link and
    // the missing target as they were.
    EXPECT_EQ(run.result, -108);
    EXPECT_NE(run.diag.find("Insufficient work space to perform a repair."), std::string::npos);
    EXPECT_EQ(sha256File(again), before);
    EXPECT_FALSE(fs::exists(dir.file("target")));
    EXPECT_TRUE(fs::is_symlink(planted));
}

} // namespace
