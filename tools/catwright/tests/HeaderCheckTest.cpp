// The header check (odd modes) end to end: its Out records, its exit status,
// and an image left byte-identical for healthy volumes of every writer, for
// every damage of the injector and for damaged wrapper MDBs. Also the even
// modes (nothing written before approval, a clean volume after it) and the
// function-code executable: the structures test of code 0, the salvage
// rebuild of other codes and the name probe of code 9.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include "Responder.h"
#include "catwright/catwright.h"
#include "hfsfix/Build.h"
#include "hfsfix/Manifest.h"
#include "testkit/Damage.h"
#include "testkit/Oracle.h"
#include "testkit/OtherWriters.h"
#include "testkit/TempDir.h"

using namespace catwright;
namespace fs = std::filesystem;

namespace {

// A temporary directory set to mode 0700, so the tool accepts it as a private exchange folder. The
// in, out and display exchange files are paths inside it.
struct Exchange {
    testkit::TempDir dir;
    Exchange() { ::chmod(dir.path().c_str(), 0700); }
    std::string in() const { return dir.file("in"); }
    std::string out() const { return dir.file("out"); }
    std::string display() const { return dir.file("display"); }
};

struct ToolResult {
    zk::ProcessResult process;
    std::vector<std::string> records;
};

// The Responder must be watching the exchange directory before the tool starts. The three exchange
// paths always follow the caller's arguments. The Responder is stopped only after the process has
// ended, so the records read from it are complete.
ToolResult runTool(const char* exe, const std::vector<std::string>& front, const Exchange& ex)
{
    Responder responder(ex.dir.path());
    std::vector<std::string> args = front;
    args.insert(args.end(), {ex.in(), ex.out(), ex.display()});
    ToolResult r;
    r.process = testkit::runTool(exe, args, std::chrono::seconds(60));
    responder.stop();
    r.records = responder.records();
    return r;
}

// A file that cannot be hashed gives "?" instead of failing the call.
std::string hash(const std::string& path) { return testkit::sha256File(path).value_or("?"); }

// Builds a small volume named "Cat Vol" with a folder, a five-byte file and a 60000-byte patterned
// file in twelve fragments. Twelve is more than the eight extents an HFS Plus fork record holds
// inline.
std::string fixture(const testkit::TempDir& dir, const std::string& name, bool wrapped = false)
{
    hfsfix::Manifest m;
    m.wrapped = wrapped;
    m.volumeName = "Cat Vol";
    m.addFolder("/a");
    m.addFile("/a/f.txt", std::string("hello"));
    m.addFile("/big", hfsfix::pattern(3, 60000)).fragments(12);
    const std::string path = dir.file(name);
    hfsfix::build(m, path);
    return path;
}

// The header check in this process, with a fast reply poll.
int16_t headerCheckInProcess(const std::string& image, std::vector<std::string>* records = nullptr)
{
    // Runs DoRebuild in mode 1 inside this process so the volume opener can be hooked. Afterwards
    // it checks that no display file is left and that the volume was opened at least once and
    // never for writing.
    Exchange ex;
    ToolRun run;
    // Set to this process's user, which owns the directory that Exchange creates.
    run.exchangeOwner = ::getuid();
    run.st.diag = [](std::string_view) {};
    // Every open of the volume is recorded: none may ask for writing.
    int writableOpens = 0, opens = 0;
    // Wraps the normal file opener and counts every open, and separately every open that asks to
    // write.
    run.st.disks.setOpener([&](const std::string& path, const zk::engine::FileBlockSource::Options& o)
                               -> std::unique_ptr<zk::engine::BlockSource> {
        ++opens;
        writableOpens += o.writable;
        return zk::engine::FileBlockSource::open(path, o);
    });
    // An empty string from configureExchange means the three paths were accepted.
    EXPECT_EQ(run.configureExchange(ex.in(), ex.out(), ex.display()), "");
    run.st.exchange.setAnswerWait(300, 1);
    // Started after the exchange is configured and before DoRebuild, so every request the check
    // sends gets an answer.
    Responder responder(ex.dir.path());
    const int16_t result = DoRebuild(run, image, 1);
    responder.stop();
    if (records)
        *records = responder.records();
    EXPECT_FALSE(fs::exists(ex.display()));
    EXPECT_EQ(writableOpens, 0) << image;
    EXPECT_GT(opens, 0) << image;
    return result;
}

} // namespace

// "1", "-1", "7x" and "65537" read as 1, -1, 7 and 1. All are odd, so each runs the header check
// and must give the same four Out records. The last record ends in status 0. Neither the out file
// nor the display file may remain, and the image hash must not change.
TEST(HeaderCheck, HealthyVolumeRecordsAndStatus)
{
    testkit::TempDir dir;
    const std::string img = fixture(dir, "v.img");
    const std::string before = hash(img);
    for (const char* mode : {"1", "-1", "7x", "65537"}) {
        Exchange ex;
        const ToolResult r = runTool(CATWRIGHT_EXE, {img, mode}, ex);
        EXPECT_EQ(r.process.exitCode, kExitDone) << mode << r.process.err;
        EXPECT_EQ(r.process.out, "");
        EXPECT_EQ(r.records, (std::vector<std::string>{"1|0|1|30|0|0", "1|1|2|30|0|0",
                                                       "1|1|3|30|0|0", "0|1|30|30|0|0"}))
            << mode;
        EXPECT_FALSE(fs::exists(ex.display()));
        EXPECT_FALSE(fs::exists(ex.out()));
        EXPECT_EQ(hash(img), before) << mode;
    }
}

// The first record is the same as for a healthy volume. The last record keeps the same prefix but
// must carry a nonzero status.
TEST(HeaderCheck, FailuresReachTheOutFileAndTheExitStatus)
{
    testkit::TempDir dir;
    Exchange ex;
    // Exchange files left by an earlier run are gone before the first exchange.
    std::ofstream(ex.in()) << "S";
    std::ofstream(ex.display()) << "old";
    const ToolResult r = runTool(CATWRIGHT_EXE, {dir.file("missing"), "1"}, ex);
    EXPECT_EQ(r.process.exitCode, kExitFailed);
    ASSERT_FALSE(r.records.empty());
    EXPECT_EQ(r.records.front(), "1|0|1|30|0|0");
    EXPECT_EQ(r.records.back().rfind("0|1|30|30|0|", 0), 0u) << r.records.back();
    EXPECT_NE(r.records.back(), "0|1|30|30|0|0");
    EXPECT_FALSE(fs::exists(ex.display()));

    // Zeroed headers: the open fails, the image stays as it was.
    const std::string img = fixture(dir, "z.img");
    // Bytes 1024 to 1535 hold the primary volume header and the last 1024 bytes hold the
    // alternate, so neither copy can be read.
    testkit::Bytes bytes = testkit::readFile(img);
    std::fill(bytes.begin() + 1024, bytes.begin() + 1536, 0);
    std::fill(bytes.end() - 1024, bytes.end(), 0);
    testkit::writeFile(img, bytes);
    const std::string before = hash(img);
    Exchange ex2;
    const ToolResult z = runTool(CATWRIGHT_EXE, {img, "1"}, ex2);
    EXPECT_EQ(z.process.exitCode, kExitFailed);
    EXPECT_EQ(hash(img), before);
}

// "0", "abc" and "65536" all read as 0, which is even, so each asks for approval before writing.
// The two declined cases pass the answer and decision replies to the Responder. Whether they end
// with kExitDone or kExitStopped, the image must be unchanged.
TEST(Rebuild, EvenModesRebuildOnlyAfterApproval)
{
    testkit::TempDir dir;
    const std::string img = fixture(dir, "v.img");
    ASSERT_TRUE(testkit::damage::apply(img, "catalog:btree-header-leaf-records", 5).applied);
    const std::string before = hash(img);
    // Declined at the decision, or stopped at once: nothing written.
    for (const auto& [mode, answer, decision, status] :
         std::vector<std::tuple<const char*, char, char, int>>{{"0", 'H', 'S', kExitDone},
                                                                {"abc", 'S', 'S', kExitStopped}}) {
        Exchange ex;
        Responder responder(ex.dir.path(), answer, decision);
        const zk::ProcessResult r = testkit::runTool(
            CATWRIGHT_EXE, {img, mode, ex.in(), ex.out(), ex.display()}, std::chrono::seconds(120));
        responder.stop();
        EXPECT_EQ(r.exitCode, status) << mode << r.err;
        EXPECT_FALSE(responder.records().empty());
        EXPECT_EQ(hash(img), before) << mode;
    }
    // Approved: the volume checks clean and the files read back.
    Exchange ex;
    // Both replies approve, so the rebuild is written, and the volume must then pass fsck.
    Responder responder(ex.dir.path(), 'H', 'H');
    const zk::ProcessResult r = testkit::runTool(
        CATWRIGHT_EXE, {img, "65536", ex.in(), ex.out(), ex.display()}, std::chrono::seconds(120));
    responder.stop();
    EXPECT_EQ(r.exitCode, kExitDone) << r.err;
    const testkit::FsckResult fsck = testkit::fsckCheck(img);
    EXPECT_TRUE(fsck.ok) << fsck.text;
    // The files read back with sleuthkit.
    const auto listing = testkit::fls(img);
    ASSERT_TRUE(listing.has_value());
    const auto entries = testkit::userEntries(*listing);
    int found = 0;
    for (const auto& [path, inode] : entries) {
        // Matched by suffix because the listing may put a prefix before the path. The big file is
        // accepted with or without a leading slash.
        if (path.size() >= 7 && path.compare(path.size() - 7, 7, "a/f.txt") == 0) {
            ++found;
            EXPECT_EQ(testkit::icat(img, inode), testkit::Bytes({'h', 'e', 'l', 'l', 'o'}));
        } else if (path == "big" || path == "/big") {
            ++found;
            EXPECT_EQ(testkit::icat(img, inode), hfsfix::pattern(3, 60000));
        }
    }
    EXPECT_EQ(found, 2);
    ASSERT_FALSE(responder.records().empty());
    // The last character of the final record is the run's status, which must be 0.
    EXPECT_EQ(responder.records().back().back(), '0') << responder.records().back();
}

// Builds images from several writers: this suite's own builder (plain and wrapped), mkfs, mkfs
// with a wrapper when that is available, and an HFS volume from hformat. Each must leave the
// header check byte-identical and report a final status equal to DoRebuild's result.
TEST(HeaderCheck, EveryWriterAndWrapperLeftByteIdentical)
{
    testkit::TempDir dir;
    std::vector<std::string> images = {fixture(dir, "plain.img"), fixture(dir, "wrapped.img", true)};
    testkit::MkfsOptions mk;
    ASSERT_EQ(testkit::mkfsHfsplus(dir.file("mkfs.img"), mk), std::nullopt);
    images.push_back(dir.file("mkfs.img"));
    mk.wrapper = true;
    // Some systems cannot make a wrapped volume, so that image is skipped instead of failing the
    // test.
    if (testkit::mkfsHfsplus(dir.file("mkfsw.img"), mk) == std::nullopt)
        images.push_back(dir.file("mkfsw.img"));
    ASSERT_EQ(testkit::hformatVolume(dir.file("hfs.img"), 4 << 20, "Old Disk",
                                     {{"/Docs/a.txt", {'a', 'b'}}}),
              std::nullopt);
    images.push_back(dir.file("hfs.img"));

    // A wrapper whose alternate MDB is damaged: volume open mends it in
    // memory only.
    const std::string damagedWrapper = fixture(dir, "wrapdmg.img", true);
    testkit::Bytes bytes = testkit::readFile(damagedWrapper);
    // Zeroes the second-to-last 512 bytes, where the alternate MDB sits.
    std::fill(bytes.end() - 1024, bytes.end() - 512, 0);
    testkit::writeFile(damagedWrapper, bytes);
    images.push_back(damagedWrapper);

    for (const std::string& img : images) {
        const std::string before = hash(img);
        std::vector<std::string> records;
        const int16_t result = headerCheckInProcess(img, &records);
        EXPECT_EQ(hash(img), before) << img;
        ASSERT_FALSE(records.empty()) << img;
        EXPECT_EQ(records.back(), "0|1|30|30|0|" + std::to_string(result)) << img;
        // Only the damaged wrapper may give a nonzero result, but it must still write nothing.
        if (img != damagedWrapper) {
            EXPECT_EQ(result, 0) << img;
        }
    }
}

// Applies each damage in the injector's catalogue with seed 7 to a fresh copy of the same image.
// Damages that do not apply are skipped, and more than five must apply. Every one must leave the
// image byte-identical, with a final record whose status matches DoRebuild's result.
TEST(HeaderCheck, EveryDamageLeavesTheImageByteIdentical)
{
    testkit::TempDir dir;
    const std::string pristine = fixture(dir, "v.img");
    const testkit::Bytes original = testkit::readFile(pristine);
    int applied = 0;
    for (const testkit::damage::DamageInfo& d : testkit::damage::catalogue()) {
        const std::string img = dir.file("d.img");
        testkit::writeFile(img, original);
        if (!testkit::damage::apply(img, d.name, 7).applied)
            continue;
        ++applied;
        const std::string before = hash(img);
        std::vector<std::string> records;
        const int16_t result = headerCheckInProcess(img, &records);
        EXPECT_EQ(hash(img), before) << d.name;
        ASSERT_FALSE(records.empty()) << d.name;
        EXPECT_EQ(records.back(), "0|1|30|30|0|" + std::to_string(result)) << d.name;
    }
    EXPECT_GT(applied, 5);

    // A wrapper whose primary MDB lost its embedded volume's signature or
    // blocks, or whose two MDBs carry different names: the check takes the
    // alternate MDB's fields in memory and passes; nothing is written.
    const std::string wrapped = fixture(dir, "w.img", true);
    const testkit::Bytes wrappedOriginal = testkit::readFile(wrapped);
    // Unlike the general damages, each of these must apply and must give a result of 0.
    for (const char* damage : {"wrapper-embed-signature", "wrapper-embed-extent", "wrapper-volume-name"}) {
        testkit::writeFile(wrapped, wrappedOriginal);
        ASSERT_TRUE(testkit::damage::apply(wrapped, damage, 7).applied) << damage;
        const std::string before = hash(wrapped);
        std::vector<std::string> records;
        EXPECT_EQ(headerCheckInProcess(wrapped, &records), 0) << damage;
        EXPECT_EQ(hash(wrapped), before) << damage;
        ASSERT_FALSE(records.empty()) << damage;
        EXPECT_EQ(records.back(), "0|1|30|30|0|0") << damage;
    }
}

// Code 0 on a healthy volume ends with the record "0|8|1|1|0|0" and status kExitDone. After one
// allocation bitmap bit is cleared it fails with error -90 on stderr. In both cases the image is
// left unchanged.
TEST(FunctionCode, StructuresTestStatusAndMessage)
{
    testkit::TempDir dir;
    const std::string img = fixture(dir, "v.img");
    for (const char* code : {"0"}) {
        Exchange ex;
        const std::string before = hash(img);
        const ToolResult r = runTool(CATWRIGHT_FN_EXE, {code, img}, ex);
        EXPECT_EQ(r.process.exitCode, kExitDone) << code << r.process.err;
        ASSERT_FALSE(r.records.empty());
        EXPECT_EQ(r.records.back(), "0|8|1|1|0|0");
        EXPECT_EQ(hash(img), before);
    }
    ASSERT_TRUE(testkit::damage::apply(img, "bitmap-bit-clear", 3).applied);
    const std::string before = hash(img);
    Exchange ex;
    const ToolResult r = runTool(CATWRIGHT_FN_EXE, {"0", img}, ex);
    EXPECT_EQ(r.process.exitCode, kExitFailed);
    EXPECT_NE(r.process.err.find(" ===> Corvane Pro 6 Volume Structures Test [" + img + "] error: -90\n"),
              std::string::npos)
        << r.process.err;
    EXPECT_EQ(hash(img), before);
}

// Opening a missing image exits with kExitFailed and prints the Rebuild Repair error line. On a
// volume with a damaged leaf link, code 2 rebuilds it so that fsck passes.
TEST(FunctionCode, OtherCodesRebuildWithSalvage)
{
    testkit::TempDir dir;
    const std::string img = fixture(dir, "v.img");
    ASSERT_TRUE(testkit::damage::apply(img, "catalog:leaf-link", 5).applied);
    // A failure to open: status 1 and the rebuild's error line.
    {
        Exchange ex;
        const ToolResult r = runTool(CATWRIGHT_FN_EXE, {"2", dir.file("missing")}, ex);
        EXPECT_EQ(r.process.exitCode, kExitFailed);
        EXPECT_NE(r.process.err.find(" ===> Corvane Pro 6 Volume Rebuild Repair [" + dir.file("missing") +
                                     "] error: "),
                  std::string::npos)
            << r.process.err;
    }
    Exchange ex;
    const ToolResult r = runTool(CATWRIGHT_FN_EXE, {"2", img}, ex);
    EXPECT_EQ(r.process.exitCode, kExitDone) << r.process.err;
    const testkit::FsckResult fsck = testkit::fsckCheck(img);
    EXPECT_TRUE(fsck.ok) << fsck.text;
}

TEST(FunctionCode, NameProbeWritesTheVolumeName)
{
    testkit::TempDir dir;
    const std::string plus = fixture(dir, "v.img");
    const std::string wrapped = fixture(dir, "w.img", true);
    // The HFS volume name is given as Mac Roman bytes.
    ASSERT_EQ(testkit::hformatVolume(dir.file("hfs.img"), 4 << 20, "Caf\x8e Disk", {}, false),
              std::nullopt);
    struct Case {
        std::string image;
        std::string name;
    };
    for (const Case& c : {Case{plus, "Cat Vol"}, Case{wrapped, "Cat Vol"},
                          Case{dir.file("hfs.img"), "Caf\xc3\xa9 Disk"}}) {
        const std::string before = hash(c.image);
        // Code 9 writes only the volume name to the given file. It exits 0, prints nothing on
        // stderr and leaves the image unchanged.
        const zk::ProcessResult r =
            testkit::runTool(CATWRIGHT_FN_EXE, {"9", c.image, dir.file("name")}, std::chrono::seconds(30));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::ifstream f(dir.file("name"), std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(f)), {});
        // HFS names are turned from Mac Roman into UTF-8 (decomposed the
        // HFS Plus way).
        EXPECT_TRUE(got == c.name || got == "Cafe\xcc\x81 Disk") << c.image << ": " << got;
        EXPECT_EQ(hash(c.image), before);
    }
    // Not a volume: the file is written, empty.
    testkit::writeFile(dir.file("zero.img"), testkit::Bytes(1 << 20, 0));
    // Calls the probe directly: an image of all zero bytes gives kProbeNoVolume with an empty
    // name, and a missing path gives kProbeNoDisk.
    DriveProbeRec rec;
    rec.devicePath = dir.file("zero.img");
    EXPECT_EQ(DoGetUnmountedVolumeName(rec), kProbeNoVolume);
    EXPECT_EQ(rec.volumeName, "");
    rec.devicePath = dir.file("missing");
    EXPECT_EQ(DoGetUnmountedVolumeName(rec), kProbeNoDisk);
}
