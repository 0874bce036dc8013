// The disktool stand-in on a loop-attached image with two ext4 volumes
// (needs root): mounting, unmounting one volume and every volume of the
// disk, ejecting the disk image, a busy volume that keeps its disk, and the
// refusal of what it does not understand. The kernel's mount table
// (findmnt) and losetup are the judges.
#include "testkit/LoopDevice.h"
#include "testkit/Oracle.h"
#include "testkit/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;

namespace {

using testkit::runTool;
using namespace std::chrono_literals;

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

zk::ProcessResult disktool(const std::vector<std::string>& args) { return runTool(ZK_DISKTOOL, args, 60s); }

class Disktool : public ::testing::Test {
protected:
    std::optional<testkit::TempDir> dir;
    std::string image, volumes;
    std::optional<testkit::LoopDevice> device;
    std::string name;

    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        dir.emplace("zk-disktool");
        volumes = dir->file("Volumes");
        setenv("ZK_VOLUMES_ROOT", volumes.c_str(), 1);
        image = dir->file("disk.img");
        std::ofstream(image).close();
        fs::resize_file(image, 48 << 20);
        ASSERT_TRUE(runTool("sgdisk", {"-n", "1:2048:+20M", "-t", "1:8300", "-n", "2:0:0", "-t", "2:8300", image})
                        .succeeded());
        std::string why;
        testkit::LoopOptions options;
        options.partitions = true;
        device = testkit::LoopDevice::attach(image, options, &why);
        ASSERT_TRUE(device) << why;
        name = device->name();
        ASSERT_TRUE(runTool("mkfs.ext4", {"-q", "-L", "One", device->partition(1)}).succeeded());
        ASSERT_TRUE(runTool("mkfs.ext4", {"-q", "-L", "Two", device->partition(2)}).succeeded());
    }

    void TearDown() override {
        std::error_code ec;
        if (!volumes.empty())
            for (const auto& e : fs::directory_iterator(volumes, ec))
                runTool("umount", {"-l", e.path().string()});
        device.reset();
        unsetenv("ZK_VOLUMES_ROOT");
    }

    // Where the kernel has the device mounted, "" when nowhere.
    std::string mountedAt(const std::string& node) {
        return trimmed(runTool("findmnt", {"-n", "-o", "TARGET", "--source", node}).out);
    }
    bool imageAttached() { return !trimmed(runTool("losetup", {"-n", "-j", image}).out).empty(); }

    // Once the stand-in has let the image go, its device number may serve
    // another test at once: this handle must not detach it a second time.
    void forgetReleasedDevice() {
        if (!imageAttached())
            device->release();
    }
};

TEST_F(Disktool, MountsAndUnmountsOneVolumeOrTheWholeDisk) {
    const std::string one = device->partition(1), two = device->partition(2);
    ASSERT_EQ(disktool({"-m", name + "p1"}).exitCode, 0);
    ASSERT_EQ(disktool({"-m", two}).exitCode, 0);
    EXPECT_EQ(mountedAt(one), volumes + "/One");
    EXPECT_EQ(mountedAt(two), volumes + "/Two");

    // -p takes one volume and leaves its neighbour.
    auto p = disktool({"-p", name + "p1"});
    EXPECT_EQ(p.exitCode, 0) << p.err;
    EXPECT_EQ(mountedAt(one), "");
    EXPECT_FALSE(fs::exists(volumes + "/One"));
    EXPECT_EQ(mountedAt(two), volumes + "/Two");
    // A volume that is not mounted is already where -p wants it.
    EXPECT_EQ(disktool({"-p", one}).exitCode, 0);

    // -u takes every volume of the disk, also when named by a partition.
    ASSERT_EQ(disktool({"-m", one}).exitCode, 0);
    auto u = disktool({"-u", name + "p2"});
    EXPECT_EQ(u.exitCode, 0) << u.err;
    EXPECT_EQ(mountedAt(one), "");
    EXPECT_EQ(mountedAt(two), "");
    EXPECT_EQ(disktool({"-u", name}).exitCode, 0);
    EXPECT_EQ(disktool({"-r"}).exitCode, 0);
    EXPECT_TRUE(imageAttached());
}

TEST_F(Disktool, EjectUnmountsAndLetsTheImageGo) {
    ASSERT_EQ(disktool({"-m", name + "p1"}).exitCode, 0);
    ASSERT_EQ(disktool({"-m", name + "p2"}).exitCode, 0);
    auto e = disktool({"-e", name});
    EXPECT_EQ(e.exitCode, 0) << e.err;
    EXPECT_EQ(mountedAt(device->partition(1)), "");
    EXPECT_EQ(mountedAt(device->partition(2)), "");
    EXPECT_FALSE(imageAttached());
    forgetReleasedDevice();
}

TEST_F(Disktool, BusyVolumeKeepsItsDisk) {
    ASSERT_EQ(disktool({"-m", name + "p2"}).exitCode, 0);
    const std::string file = volumes + "/Two/held";
    int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-e", name},
                                                 std::vector<std::string>{"-p", name + "p2"},
                                                 std::vector<std::string>{"-u", name}}) {
        auto r = disktool(args);
        EXPECT_NE(r.exitCode, 0) << args[0];
        EXPECT_NE(r.err.find("disktool: "), std::string::npos) << args[0] << ": " << r.err;
        EXPECT_EQ(mountedAt(device->partition(2)), volumes + "/Two") << args[0];
        EXPECT_TRUE(imageAttached()) << args[0];
    }
    ::close(fd);
    EXPECT_EQ(disktool({"-e", name + "p2"}).exitCode, 0);
    EXPECT_FALSE(imageAttached());
    forgetReleasedDevice();
}

TEST_F(Disktool, RefusesWhatItDoesNotUnderstand) {
    const std::string plainFile = dir->file("not-a-device");
    std::ofstream(plainFile) << "x";
    const std::vector<std::vector<std::string>> refused = {
        {}, {"-p"}, {"-e"}, {"-x", name}, {"-m", name + "p1", "extra"},
        {"-p", "nosuchdisk9"}, {"-e", plainFile}, {"-u", "../" + name}, {"-m", name + "p1\n"},
    };
    for (const auto& args : refused) {
        auto r = disktool(args);
        EXPECT_EQ(r.exitCode, 1) << testing::PrintToString(args);
        EXPECT_EQ(r.err.rfind("disktool: ", 0), 0u) << r.err;
    }
    EXPECT_EQ(mountedAt(device->partition(1)), "");
    EXPECT_TRUE(imageAttached());
}

} // namespace
