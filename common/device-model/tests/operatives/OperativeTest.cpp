// Disk tool operatives: the readers over recorded outputs, and runs of the
// real stand-ins over a loop-attached GPT image (root) where Linux can do
// the work (list, information, limits, journal query, erase). Every
// failing or refusing tool ends in the error callback exactly once,
// followed by exactly one completion.
#include "zk/ToolMap.h"
#include "zk/ProcessRunner.h"
#include "zk/DeviceNames.h"
#include "zk/ZKIOKit.h"
#include "zk/ZKOperative.h"
#include "testkit/LoopDevice.h"
#include "testkit/Oracle.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <fstream>

using namespace zk;
namespace fs = std::filesystem;

namespace {

// Counts every callback; data and errors are kept.
struct Recorder : ZKOperativeAgent {
    // All operative kinds share these vectors, so one recorder serves every test. Completions are
    // only counted.
    std::vector<Value> data, errors, progress;
    int completions = 0;
    // Returned from every privileged run. A test sets it to 1 to make those steps refuse.
    int privilegedStatus = 0;
    // Holds the first argument of each privileged run, in call order.
    std::vector<std::string> privileged;

    void handlePartitionLimitsData(const Value& v) override { data.push_back(v); }
    void handlePartitionLimitsError(const Value& v) override { errors.push_back(v); }
    void handlePartitionLimitsOperativeCompletion() override { ++completions; }
    void handlePartitionListData(const Value& v) override { data.push_back(v); }
    void handlePartitionListError(const Value& v) override { errors.push_back(v); }
    void handlePartitionListOperativeCompletion() override { ++completions; }
    void handleDiskInformationData(const Value& v) override { data.push_back(v); }
    void handleDiskInformationError(const Value& v) override { errors.push_back(v); }
    void handleDiskInformationOperativeCompletion() override { ++completions; }
    void handleVolumeJournalingData(const Value& v) override { data.push_back(v); }
    void handleVolumeJournalingError(const Value& v) override { errors.push_back(v); }
    void handleVolumeJournalingOperativeCompletion() override { ++completions; }
    void handlePartitionSplittingProgress(const Value& v) override { progress.push_back(v); }
    void handlePartitionSplittingError(const Value& v) override { errors.push_back(v); }
    void handlePartitionSplittingCompletion(const Value&) override { ++completions; }
    void handlePartitionMergeProgress(const Value& v) override { progress.push_back(v); }
    void handlePartitionMergeError(const Value& v) override { errors.push_back(v); }
    void handlePartitionMergeCompletion(const Value&) override { ++completions; }
    void handlePermissionsRepairProgress(const Value& v) override { progress.push_back(v); }
    void handlePermissionsRepairError(const Value& v) override { errors.push_back(v); }
    void handlePermissionsRepairOperativeCompletion() override { ++completions; }
    int runPrivilegedTool(const std::string&, const std::vector<std::string>& args) override {
        privileged.push_back(args.at(0));
        return privilegedStatus;
    }
};

// The results are read from the returned copy. The tests therefore rely on every callback arriving
// before dispatchForContact returns. The agent is taken by value so a preset recorder can be
// passed in.
template <class Op>
Recorder dispatch(const Value& params, Recorder agent = {}) {
    Op op;
    op.initWithIntelligence(params);
    op.dispatchForContact(&agent);
    return agent;
}

TEST(OperativeReaders, LimitsText) {
    const std::string good = "For device loop0p1 Data:\n  Current size: 20.97 MB (20971520 Bytes)\n"
                             "  Minimum size: 1.03 MB (1032192 Bytes)\n  Maximum size: 41.94 MB (41943040 Bytes)\n";
    Value v = ZKPartitionLimitsOperative::parseDataFromLimitsText(good);
    // The byte count inside the parentheses is taken: "20.97 MB (20971520 Bytes)" gives
    // "20971520".
    EXPECT_EQ(v["current"].toString(), "20971520");
    EXPECT_EQ(v["minimum"].toString(), "1032192");
    EXPECT_EQ(v["maximum"].toString(), "41943040");
    // Without "(" the text after ":" counts.
    Value plain = ZKPartitionLimitsOperative::parseDataFromLimitsText(
        "For device sda2 X:\nCurrent size: 100 Bytes\nMinimum size: 50 Bytes\nMaximum size: 200 Bytes\n");
    // "200 Bytes" after the colon gives "200", with the unit dropped.
    EXPECT_EQ(plain["maximum"].toString(), "200");
    // Labels present but no "For device <identifier>" line: nothing.
    EXPECT_EQ(ZKPartitionLimitsOperative::parseDataFromLimitsText(
                  "Something else\nCurrent size: 1\nMinimum size: 1\nMaximum size: 1\n")
                  .size(),
              0u);
    // A header with only one of the three labels also gives an empty result.
    EXPECT_EQ(ZKPartitionLimitsOperative::parseDataFromLimitsText("For device sda2:\nCurrent size: 1\n").size(), 0u);
}

TEST(OperativeReaders, ListTakesTheIdentifierToken) {
    const std::string text =
        "/dev/sda (internal):\n   #:                       TYPE NAME                    SIZE       IDENTIFIER\n"
        "   0:      GUID_partition_scheme                        *500.1 GB   sda\n"
        "   1:                  Apple_HFS my disk backup           499.0 GB   sda1\n"
        "   2:                  Apple_HFS diskette                 1.0 GB     sda2\n"
        "/dev/nvme0n1 (internal):\n   #:  TYPE NAME SIZE IDENTIFIER\n"
        "   0:      GUID_partition_scheme                        *256.1 GB   nvme0n1\n"
        "   1: 48465300-0000-11AA-AA11-00306543ECAC Fast  255 GB   nvme0n1p1\n";
    // The identifier is the last token of each numbered row. Names with spaces ("my disk backup")
    // and a raw type GUID do not shift it. "/dev/..." and "#:" header rows are skipped.
    EXPECT_EQ(ZKPartitionListOperative::parseListText(text),
              (std::vector<std::string>{"sda", "sda1", "sda2", "nvme0n1", "nvme0n1p1"}));
    EXPECT_TRUE(ZKPartitionListOperative::parseListText("no devices here\n").empty());
}

TEST(OperativeReaders, JournalTextAndEnvironment) {
    EXPECT_EQ(ZKVolumeJournalingOperative::parseJournalText("/Volumes/X is journaled\n"), true);
    EXPECT_EQ(ZKVolumeJournalingOperative::parseJournalText("/dev/sda2 is not journaled\n"), false);
    // Text with neither phrase is unknown, not false.
    EXPECT_EQ(ZKVolumeJournalingOperative::parseJournalText("anything at all"), std::nullopt);
    auto env = ZKOperative::filteredEnvironment(
        {"PATH=/bin", "DYLD_INSERT_LIBRARIES=x", "dyld_library_path=y", "DYLD_=z", "HOME=/root"});
    // The three DYLD_INSERT_LIBRARIES, dyld_library_path and DYLD_ entries show the rule: the
    // first two, named in either case, are dropped, while a bare "DYLD_" name and every other
    // entry are kept in order.
    EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "DYLD_=z", "HOME=/root"}));
}

TEST(OperativeRuns, MissingParametersAndMissingToolsEndInOneError) {
    Recorder r = dispatch<ZKPartitionLimitsOperative>(Value::dictionary());
    EXPECT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.completions, 1);
    // A split needs more than the identifier, so it ends in one error and one completion without
    // running a tool.
    r = dispatch<ZKPartitionSplittingOperative>(Value::dictionary({{"deviceIdentifier", "sda2"}}));
    EXPECT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.completions, 1);
    r = dispatch<ZKPartitionMergingOperative>(Value::dictionary({{"benefactorDeviceName", "sda3"}}));
    EXPECT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.completions, 1);
    r = dispatch<ZKPermissionsRepairOperative>(Value::dictionary());
    EXPECT_EQ(r.errors.size(), 1u);
    // Without a disk identifier, repair stops before any privileged step.
    EXPECT_TRUE(r.privileged.empty());

    // The tool is redirected to a path that does not exist so the launch fails. It is reset
    // straight away so later runs resolve the real path.
    ToolMap::setOverrideForTesting("/usr/sbin/diskutil", "/nonexistent/diskutil");
    r = dispatch<ZKPartitionListOperative>(Value());
    ToolMap::setOverrideForTesting("/usr/sbin/diskutil", std::nullopt);
    EXPECT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(r.completions, 1);
}

// A recorded diskutil: prints the given text and exits with the given status.
struct RecordedTool {
    fs::path dir, script;
    // The quoted heredoc prints the text without shell expansion. The script then exits with the
    // given status, and diskutil is redirected to it until destruction.
    RecordedTool(const std::string& out, int status) {
        char tmpl[] = "/tmp/zk-optool-XXXXXX";
        // mkdtemp fills in the template in place, giving a fresh directory for each recorded tool.
        dir = mkdtemp(tmpl);
        script = dir / "diskutil";
        std::ofstream(script) << "#!/bin/sh\ncat <<'EOF'\n" << out << "\nEOF\nexit " << status << "\n";
        // Owner read, write and execute let the script run as the tool.
        fs::permissions(script, fs::perms::owner_all);
        ToolMap::setOverrideForTesting("/usr/sbin/diskutil", script.string());
    }
    ~RecordedTool() {
        ToolMap::setOverrideForTesting("/usr/sbin/diskutil", std::nullopt);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

TEST(OperativeRuns, RecordedOutputsWhereLinuxCannotDoTheWork) {
    {
        // A split the tool completes: progress words, no error.
        RecordedTool tool("Started partitioning on disk0s2\nResizing\nFinished partitioning on disk0s2", 0);
        Recorder r = dispatch<ZKPartitionSplittingOperative>(Value::dictionary(
            {{"deviceIdentifier", "sda2"}, {"benefactorSliceSize", "100B"}, {"beneficiaryName", "vBerth"},
             {"beneficiarySliceSize", "50B"}}));
        EXPECT_TRUE(r.errors.empty());
        EXPECT_FALSE(r.progress.empty());
        EXPECT_EQ(r.completions, 1);
    }
    {
        // A split that fails: whatever it printed, one error.
        RecordedTool tool("Started partitioning\nError: -5341", 1);
        Recorder r = dispatch<ZKPartitionSplittingOperative>(Value::dictionary(
            {{"deviceIdentifier", "sda2"}, {"benefactorSliceSize", "100B"}, {"beneficiaryName", "vBerth"},
             {"beneficiarySliceSize", "50B"}}));
        EXPECT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.completions, 1);
    }
    {
        // A merge whose output ends without confirmation, exit 0: not a success.
        RecordedTool tool("Merging partitions into a new partition\nError: 2", 0);
        Recorder r = dispatch<ZKPartitionMergingOperative>(
            Value::dictionary({{"beneficiaryDeviceName", "nosuch1"}, {"benefactorDeviceName", "nosuch2"}}));
        EXPECT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.completions, 1);
    }
    {
        // Permissions repair: mount and ownership as root, then the repair itself.
        RecordedTool tool("Started verify/repair permissions on disk0s2\nFinished verify/repair permissions", 0);
        Recorder r = dispatch<ZKPermissionsRepairOperative>(Value::dictionary({{"diskIdentifier", "sda2"}}));
        // Repair runs two privileged steps, mount then enableOwnership, before the repair itself.
        EXPECT_EQ(r.privileged, (std::vector<std::string>{"mount", "enableOwnership"}));
        EXPECT_TRUE(r.errors.empty());
        EXPECT_FALSE(r.progress.empty());
        EXPECT_EQ(r.completions, 1);
        Recorder refusing;
        refusing.privilegedStatus = 1;
        // A refusal at mount stops the chain before enableOwnership. It still ends in one error
        // and one completion.
        r = dispatch<ZKPermissionsRepairOperative>(Value::dictionary({{"diskIdentifier", "sda2"}}), refusing);
        EXPECT_EQ(r.privileged, std::vector<std::string>{"mount"});
        EXPECT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.completions, 1);
    }
}

TEST(OperativeRuns, EraseReportingError2StopsTheMergeBeforeAnyResize) {
    // A disk with Data, vBerth and a recovery partition (recorded facts; the recovery partition holds HFS Plus).
    auto part = [](const std::string& name, const std::string& label, const std::string& type) {
        BlockDeviceFacts f;
        f.name = name;
        f.wholeDisk = "zkdisk";
        // The partition number comes from the last character of the name, so "zkdisk3" gives 3.
        // This only works for single digits.
        f.partitionNumber = name.back() - '0';
        // Each partition is 10 MiB (10 << 20 bytes) on a 40 MiB disk.
        f.size = 10 << 20;
        f.fsType = "hfsplus";
        f.label = label;
        f.partEntryType = type;
        return f;
    };
    BlockDeviceFacts disk;
    disk.name = disk.wholeDisk = "zkdisk";
    disk.size = 40 << 20;
    disk.ptType = "gpt";
    const std::string hfs = "48465300-0000-11aa-aa11-00306543ecac";
    auto snap = ZKIORegistry::build({disk, part("zkdisk1", "Data", hfs), part("zkdisk2", "vBerth", hfs),
                                     part("zkdisk3", "Recovery HD", "426f6f74-0000-11aa-aa11-00306543ecac")});
    // The merge reads this snapshot instead of the host's devices.
    ZKIORegistry::setProvider([snap] { return snap; });
    // The erase ends with the old platform's "Error: 2" and status 0; every call is logged.
    char tmpl[] = "/tmp/zk-optool-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    fs::path script = dir / "diskutil", log = dir / "calls";
    // Each call appends its first argument to the log, so the test can check which diskutil
    // commands ran.
    std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> " << log.string()
                          << "\necho 'Started erase on zkdisk2'\necho 'Error: 2'\nexit 0\n";
    fs::permissions(script, fs::perms::owner_all);
    ToolMap::setOverrideForTesting("/usr/sbin/diskutil", script.string());
    Recorder r = dispatch<ZKPartitionMergingOperative>(
        Value::dictionary({{"beneficiaryDeviceName", "zkdisk1"}, {"benefactorDeviceName", "zkdisk2"}}));
    // The override and the provider are restored before any ASSERT can end the test early.
    ToolMap::setOverrideForTesting("/usr/sbin/diskutil", std::nullopt);
    ZKIORegistry::setProvider(nullptr);
    std::ifstream in(log);
    std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove_all(dir);
    // Only the erase ran. "Error: 2" stopped the merge before any resize call.
    EXPECT_EQ(calls, "eraseVolume\n");
    ASSERT_EQ(r.errors.size(), 1u);
    // The message joins a fixed sentence, the tool's printed output, and a newline before "Error:
    // 2".
    EXPECT_EQ(r.errors[0]["errorMessage"].toString(), "Removing the vBerth volume failed with error: \nError: 2");
    EXPECT_EQ(r.completions, 1);
}

// Runs argv with a 30 s limit and returns output with trailing newlines removed. A failed run
// gives "", so a successful run with no output looks the same.
std::string run(const std::vector<std::string>& argv) {
    ProcessOptions o;
    o.timeout = std::chrono::seconds(30);
    auto r = runProcess(argv.front(), {argv.begin() + 1, argv.end()}, o);
    std::string out = r.succeeded() ? r.out : std::string();
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

class StandInRuns : public ::testing::Test {
protected:
    fs::path dir, image;
    std::optional<testkit::LoopDevice> loop;
    std::string name;
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for loop devices";
        if (!ToolMap::resolve("/usr/sbin/diskutil") || !ToolMap::resolve("/System/Library/Filesystems/hfs.fs/hfs.util"))
            GTEST_SKIP() << "the diskutil and hfs.util stand-ins are not built";
        if (!ToolMap::resolve("/sbin/newfs_hfs"))
            GTEST_SKIP() << "mkfs.hfsplus is not installed";
        char tmpl[] = "/tmp/zk-ops-XXXXXX";
        dir = mkdtemp(tmpl);
        image = dir / "disk.img";
        std::ofstream(image).close();
        // The image is 96 MiB, enough for the 30, 20 and 10 MiB partitions after the first 2048
        // sectors.
        fs::resize_file(image, 96 << 20);
        // Data (journaled), vBerth, and a recovery partition on the same map.
        ASSERT_FALSE(run({"sgdisk", "-n", "1:2048:+30M", "-t", "1:AF00", "-c", "1:Data", "-n", "2:0:+20M", "-t",
                          "2:AF00", "-c", "2:vBerth", "-n", "3:0:+10M", "-t", "3:AB00", "-c", "3:Recovery HD",
                          image.string()})
                         .empty());
        std::string why;
        testkit::LoopOptions options;
        // Partition scanning makes the kernel expose the numbered partition nodes that the tests
        // name with "p1" to "p3".
        options.partitions = true;
        loop = testkit::LoopDevice::attach(image.string(), options, &why);
        ASSERT_TRUE(loop) << why;
        name = loop->name();
        auto mkfs = *ToolMap::resolve("/sbin/newfs_hfs");
        // Only Data gets a journal (-J). This is the basis for the later YES and NO answers.
        ASSERT_TRUE(testkit::runTool(mkfs, {"-J", "-v", "Data", loop->partition(1)}).succeeded());
        ASSERT_TRUE(testkit::runTool(mkfs, {"-v", "vBerth", loop->partition(2)}).succeeded());
    }
    void TearDown() override {
        // The loop device is detached before its image directory is removed.
        loop.reset();
        std::error_code ec;
        if (!dir.empty())
            fs::remove_all(dir, ec);
    }
};

TEST_F(StandInRuns, ListInformationLimitsJournal) {
    Recorder r = dispatch<ZKPartitionListOperative>(Value());
    ASSERT_EQ(r.data.size(), 1u);
    std::vector<std::string> all;
    for (const Value& v : r.data[0]["AllDisks"].asArray())
        all.push_back(v.toString());
    // The list must include the whole device and all three partitions.
    for (const std::string& n : {name, name + "p1", name + "p2", name + "p3"})
        EXPECT_NE(std::find(all.begin(), all.end(), n), all.end()) << n;

    r = dispatch<ZKDiskInformationOperative>(Value::dictionary({{"deviceIdentifier", name + "p1"}}));
    ASSERT_EQ(r.data.size(), 1u);
    EXPECT_EQ(r.data[0]["DeviceIdentifier"].toString(), name + "p1");
    EXPECT_EQ(r.data[0]["ParentWholeDisk"].toString(), name);
    // 30 << 20 matches the "+30M" given to sgdisk.
    EXPECT_EQ(r.data[0]["TotalSize"].toUInt64(), 30ull << 20);
    r = dispatch<ZKDiskInformationOperative>(Value::dictionary({{"deviceIdentifier", "nosuchdisk9"}}));
    EXPECT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(r.data.empty());

    r = dispatch<ZKPartitionLimitsOperative>(Value::dictionary({{"deviceIdentifier", name + "p1"}}));
    ASSERT_EQ(r.data.size(), 1u);
    EXPECT_EQ(r.data[0]["current"].toString(), std::to_string(30 << 20));
    EXPECT_LT(std::stoull(r.data[0]["minimum"].toString()), 30ull << 20);
    EXPECT_EQ(r.data[0]["maximum"].toString(), std::to_string(30 << 20)); // vBerth follows directly

    r = dispatch<ZKVolumeJournalingOperative>(
        Value::dictionary({{"journalOperation", "queryJournal"}, {"deviceIdentifier", name + "p1"}}));
    ASSERT_EQ(r.data.size(), 1u);
    // Data was formatted with a journal, so the answer is YES. vBerth was not, so it is NO.
    EXPECT_EQ(r.data[0]["isJournaled"].toString(), "YES");
    r = dispatch<ZKVolumeJournalingOperative>(
        Value::dictionary({{"journalOperation", "queryJournal"}, {"deviceIdentifier", name + "p2"}}));
    ASSERT_EQ(r.data.size(), 1u);
    EXPECT_EQ(r.data[0]["isJournaled"].toString(), "NO");
    // A query on something that is no HFS Plus volume, and a journal the stand-in cannot add.
    r = dispatch<ZKVolumeJournalingOperative>(
        Value::dictionary({{"journalOperation", "queryJournal"}, {"deviceIdentifier", name + "p3"}}));
    EXPECT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(r.data.empty());
    r = dispatch<ZKVolumeJournalingOperative>(
        Value::dictionary({{"journalOperation", "enableJournal"}, {"deviceIdentifier", name + "p2"}}));
    // A failed enable still ends in exactly one completion.
    EXPECT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.completions, 1);
}

TEST_F(StandInRuns, MergeBesideRecoveryErasesThenFailsTheResizeOnce) {
    // Without a provider, the merge reads the live loop device rather than a recorded snapshot.
    ZKIORegistry::setProvider(nullptr);
    Recorder r = dispatch<ZKPartitionMergingOperative>(
        Value::dictionary({{"beneficiaryDeviceName", name + "p1"}, {"benefactorDeviceName", name + "p2"}}));
    std::string errors;
    for (const Value& e : r.errors)
        errors += e["errorMessage"].toString() + "\n";
    // The erase is real: the emergency partition is gone from the map and the kernel.
    EXPECT_FALSE(DeviceNames::exists(name + "p2")) << errors;
    // sgdisk no longer shows vBerth as partition 2, so the erase removed it from the map as well
    // as from the kernel.
    EXPECT_EQ(run({"sgdisk", "-i", "2", image.string()}).find("vBerth"), std::string::npos);
    // The resize of an HFS Plus volume cannot be done here: one error, one completion.
    ASSERT_EQ(r.errors.size(), 1u);
    // The resize fails, and that failure is the only error reported.
    EXPECT_NE(r.errors[0]["errorMessage"].toString().find("Resizing volume Data failed."), std::string::npos);
    EXPECT_EQ(r.completions, 1);
    bool erasing = false;
    for (const Value& p : r.progress)
        erasing = erasing || p["text"].toString() == "Erasing vBerth partition...";
    EXPECT_TRUE(erasing);
}

} // namespace
