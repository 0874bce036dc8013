// The tracker over the real machine (needs root): loop devices with GPT and
// MBR images and their partitions, one ext4 partition mounted. Names, sizes, parents and mount points must equal what
// lsblk reports; attach, mount, unmount and detach must each post their
// notices within a second. Everything is detached and unmounted again,
// also when a check fails.
#include "zk/DeviceNames.h"
#include "zk/ProcessRunner.h"
#include "zk/ZKMainThread.h"
#include "zk/ZKSharedDevNodeTracker.h"

#include "testkit/LoopDevice.h"

#include <gtest/gtest.h>

#include <chrono>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

using namespace zk;
namespace fs = std::filesystem;

namespace {

std::string run(const std::vector<std::string>& argv, bool* ok = nullptr) {
    ProcessOptions o;
    o.timeout = std::chrono::seconds(30);
    auto r = runProcess(argv.front(), {argv.begin() + 1, argv.end()}, o);
    if (ok)
        *ok = r.succeeded();
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

struct LsblkRow {
    std::string name, pkname, mountpoint;
    std::uint64_t size = 0;
};

std::vector<LsblkRow> lsblk(const std::string& node) {
    std::string json = run({"lsblk", "--json", "-b", "-o", "NAME,SIZE,PKNAME,MOUNTPOINT", node});
    std::vector<LsblkRow> rows;
    std::regex row(R"re(\{\s*"name":\s*"([^"]+)",\s*"size":\s*(\d+),\s*"pkname":\s*(null|"[^"]*"),\s*"mountpoint":\s*(null|"[^"]*"))re");
    for (std::sregex_iterator it(json.begin(), json.end(), row), end; it != end; ++it) {
        auto unq = [](std::string s) { return s == "null" ? std::string() : s.substr(1, s.size() - 2); };
        rows.push_back({(*it)[1], unq((*it)[3]), unq((*it)[4]), std::stoull((*it)[2])});
    }
    return rows;
}

// Everything the test attached or mounted goes away in the destructor.
struct Cleanup {
    std::vector<std::string> mounts;
    std::vector<testkit::LoopDevice> loops;
    ~Cleanup() { release(); }
    void release() {
        for (auto& m : mounts)
            run({"umount", "-l", m});
        mounts.clear();
        loops.clear();
    }
};

class LiveDevices : public ::testing::Test {
protected:
    fs::path dir;
    Cleanup cleanup;
    std::vector<std::string> notices;
    std::uint64_t observer = 0;
    std::shared_ptr<ZKSharedDevNodeTracker> tracker;

    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for loop devices";
        char tmpl[] = "/tmp/zk-live-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        ZKMainThread::defaultLoop().adoptCurrentThread();
    }
    void TearDown() override {
        if (observer)
            ZKDeviceNotices::defaultCenter().removeObserver(observer);
        ZKSharedDevNodeTracker::resetSharedTracker();
        tracker.reset();
        ZKIORegistry::setProvider(nullptr);
        cleanup.release();
        std::error_code ec;
        if (!dir.empty())
            fs::remove_all(dir, ec);
    }
    // Attaches an image with every partition of its map; "" when it cannot.
    std::string attach(const fs::path& image) {
        testkit::LoopOptions options;
        options.partitions = true;
        std::string why;
        auto device = testkit::LoopDevice::attach(image.string(), options, &why);
        if (!device) {
            ADD_FAILURE() << why;
            return {};
        }
        cleanup.loops.push_back(std::move(*device));
        return cleanup.loops.back().path();
    }
    bool waitFor(const std::string& notice) {
        return ZKMainThread::defaultLoop().runUntil(
            [&] { return std::find(notices.begin(), notices.end(), notice) != notices.end(); },
            std::chrono::milliseconds(1000));
    }
    std::shared_ptr<ZKDevNodeDevice> node(const std::string& name) {
        for (const auto& n : tracker->deviceNodeList())
            if (n->getBSDName() == name)
                return n;
        return nullptr;
    }
};

TEST_F(LiveDevices, FollowsAttachMountUnmountDetach) {
    // A GPT image (HFS type and Linux data) and an MBR image with one partition.
    fs::path gpt = dir / "gpt.img", mbr = dir / "mbr.img";
    std::ofstream(gpt).close();
    std::ofstream(mbr).close();
    ASSERT_EQ(truncate(gpt.c_str(), 64 << 20), 0);
    ASSERT_EQ(truncate(mbr.c_str(), 32 << 20), 0);
    bool ok = false;
    run({"sgdisk", "-n", "1:2048:+20M", "-t", "1:AF00", "-c", "1:Data", "-n", "2:0:0", "-t", "2:8300", gpt.string()}, &ok);
    ASSERT_TRUE(ok);
    {
        ProcessOptions o;
        o.input = "label: dos\n,16M,83\n";
        o.timeout = std::chrono::seconds(30);
        ASSERT_TRUE(runProcess("sfdisk", {"-q", mbr.string()}, o).succeeded());
    }
    // Format the ext4 partition once, before the tracker runs.
    std::string prep = attach(gpt);
    ASSERT_FALSE(prep.empty());
    std::string prepPart = DeviceNames::nodePath(DeviceNames::partitions(prep).at(1));
    run({"mkfs.ext4", "-q", "-L", "LiveExt", prepPart}, &ok);
    ASSERT_TRUE(ok);
    cleanup.loops.clear();

    observer = ZKDeviceNotices::defaultCenter().addObserver(
        "", [this](const std::string& name, const std::shared_ptr<ZKRegistryObject>& o, const Value& info) {
            std::string who = info["DAMediaBSDName"].toString();
            if (auto n = std::dynamic_pointer_cast<ZKDevNodeDevice>(o))
                who = n->getBSDName().value_or("?");
            notices.push_back(name + " " + who);
        });
    auto registry = std::make_shared<DeviceRegistry>();
    const std::string ownImage = fs::canonical(gpt).string();
    registry->setOwnImageTest([ownImage](const BlockDeviceFacts& f) { return f.loopBackingFile == ownImage; });
    tracker = ZKSharedDevNodeTracker::makeTracker(registry, nullptr, true);
    ASSERT_TRUE(tracker);
    ZKMainThread::defaultLoop().runUntil([&] { return tracker->registryTracker()->scanCount() > 0; },
                                         std::chrono::milliseconds(2000));

    std::string gptLoop = attach(gpt);
    std::string mbrLoop = attach(mbr);
    ASSERT_FALSE(gptLoop.empty());
    ASSERT_FALSE(mbrLoop.empty());
    const std::string g = DeviceNames::baseName(gptLoop), m = DeviceNames::baseName(mbrLoop);
    const std::string appeared = std::string(kSharedDevNodeTrackerDeviceAppeared) + " ";
    for (const std::string& n : {g, g + "p1", g + "p2", m, m + "p1"})
        EXPECT_TRUE(waitFor(appeared + n)) << n;

    // Mount the ext4 partition.
    fs::path mp = dir / "mnt";
    fs::create_directory(mp);
    run({"mount", DeviceNames::nodePath(g + "p2"), mp.string()}, &ok);
    ASSERT_TRUE(ok);
    cleanup.mounts.push_back(mp.string());
    EXPECT_TRUE(waitFor(std::string(kZKRegistryTrackerDeviceMountNotification) + " " + g + "p2"));
    EXPECT_TRUE(waitFor(std::string(kSharedDevNodeTrackerDeviceUpdate) + " "));

    // Every node equals lsblk's row: name, size, parent, mount point.
    for (const std::string& loop : {gptLoop, mbrLoop}) {
        auto rows = lsblk(loop);
        ASSERT_FALSE(rows.empty());
        for (const LsblkRow& r : rows) {
            SCOPED_TRACE(r.name);
            auto n = node(r.name);
            ASSERT_TRUE(n);
            EXPECT_EQ(n->getDeviceSize(), r.size);
            auto snap = n->snapshot();
            const BlockDeviceFacts* f = snap->facts(r.name);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->isWhole() ? std::string() : f->wholeDisk, r.pkname);
            Value d = n->daDescription();
            EXPECT_EQ(d["DAVolumePath"].toString(), r.mountpoint);
            EXPECT_EQ(n->isMounted(), !r.mountpoint.empty());
        }
    }
    // Kinds as docs/device-kinds.md gives them: our own image is a disk, the other a disk image.
    EXPECT_TRUE(node(g)->isWholeMedia());
    EXPECT_FALSE(node(g)->isDiskImage());
    EXPECT_TRUE(node(g)->isInternalMedia());
    EXPECT_TRUE(node(m)->isDiskImage());
    EXPECT_FALSE(node(m)->isInternalMedia());
    EXPECT_EQ(node(g + "p1")->daDescription()["DAMediaContent"].toString(), "48465300-0000-11AA-AA11-00306543ECAC");
    EXPECT_TRUE(node(g + "p1")->isVolume()); // the HFS partition type is HFS content
    EXPECT_FALSE(node(g + "p2")->isVolume()); // ext4 is no HFS content
    EXPECT_EQ(node(g + "p2")->volumeName(), "LiveExt");

    // Unmount, then detach: unmount and removal notices.
    notices.clear();
    run({"umount", mp.string()}, &ok);
    EXPECT_TRUE(ok);
    cleanup.mounts.clear();
    EXPECT_TRUE(waitFor(std::string(kZKRegistryTrackerDeviceUnmountNotification) + " " + g + "p2"));
    EXPECT_FALSE(node(g + "p2")->isMounted());

    notices.clear();
    cleanup.loops.pop_back(); // the MBR image, attached last
    const std::string removed = std::string(kSharedDevNodeTrackerDeviceRemoved) + " ";
    EXPECT_TRUE(waitFor(removed + m + "p1"));
    EXPECT_TRUE(waitFor(removed + m));
    // Another test may attach a loop device at once and get the freed name;
    // what must be gone is the node of our image.
    if (auto again = node(m)) {
        const BlockDeviceFacts* f = again->snapshot()->facts(m);
        ASSERT_TRUE(f);
        EXPECT_NE(f->loopBackingFile, fs::canonical(mbr).string());
    }
}

} // namespace
