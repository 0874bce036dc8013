// Storage node icons over the recorded machine: the picture of each kind,
// the shipped files themselves, the cache, and the fallbacks when a picture
// or the node's description is missing.
#include "FakeMachine.h"

#include "zk/ProcessRunner.h"
#include "zk/SystemPaths.h"
#include "zk/SystemUtilities.h"
#include "zk/ZKDevNodeDevice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <unistd.h>

using namespace zk;
namespace fs = std::filesystem;

namespace {

struct Icons : ::testing::Test {
    std::shared_ptr<const ZKIORegistry> snap = ZKIORegistry::build(zk::test::standardFakeMachine().registry()->scan());
    std::shared_ptr<ZKDevNodeDevice> node(const std::string& name) {
        auto entry = snap->entryForBSDName(name);
        EXPECT_TRUE(entry) << name;
        return entry ? ZKDevNodeDevice::createWithIOObject(entry, snap) : nullptr;
    }
    void TearDown() override { unsetenv("ZK_RESOURCES"); }
};

TEST_F(Icons, EachKindGetsItsShippedPicture) {
    const struct {
        const char* name;
        const char* icon;
    } cases[] = {
        {"sda", "Internal.png"},       {"sda2", "Internal.png"},   // SATA disk and its volume
        {"nvme0n1", "Internal.png"},   {"sdb", "External.png"},    // NVMe; USB disk
        {"sdb1", "External.png"},      {"sr0", "Optical.png"},     // its volume; a disc
        {"loop0", "DiskImage.png"},    {"loop0p1", "DiskImage.png"}, // someone else's image
        {"loop1", "Internal.png"},     {"dm-0", "FileVaultIcon.png"}, // our own image; dm-crypt
    };
    std::set<std::string> files;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto n = node(c.name);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->iconResourceName(), c.icon);
        EXPECT_EQ(n->getIcon(), ZKDevNodeDevice::iconPath(c.icon));
        files.insert(ZKDevNodeDevice::iconPath(c.icon));
    }
    // Every picture is a real 128 x 128 PNG, as file(1) reads it.
    for (const std::string& f : files) {
        ProcessOptions o;
        o.timeout = std::chrono::seconds(10);
        auto r = runProcess("file", {"-b", f}, o);
        ASSERT_TRUE(r.succeeded()) << f;
        EXPECT_EQ(r.out.rfind("PNG image data, 128 x 128,", 0), 0u) << f << ": " << r.out;
    }
}

TEST_F(Icons, CacheAndFallbacks) {
    auto sda = node("sda");
    auto sr0 = node("sr0");
    auto sdb = node("sdb");
    ASSERT_TRUE(sda && sr0 && sdb);
    // The cache answers first; clearing it makes the icon again.
    EXPECT_EQ(sda->cachedIcon(), std::nullopt);
    const auto made = sda->getDeviceIcon();
    EXPECT_EQ(sda->cachedIcon(), made);
    sda->setCachedIcon("/elsewhere/custom.png");
    EXPECT_EQ(sda->getIcon(), "/elsewhere/custom.png");
    sda->setCachedIcon(std::nullopt);
    EXPECT_EQ(sda->getIcon(), made);

    // A whole disk with one mounted volume takes the picture of that volume;
    // a disk with none keeps what it has.
    auto nvme = node("nvme0n1");
    nvme->setCachedIcon("/elsewhere/custom.png");
    nvme->configureCachedIcon();
    EXPECT_EQ(nvme->cachedIcon(), ZKDevNodeDevice::iconPath("Internal.png"));
    sdb->setCachedIcon("/elsewhere/custom.png");
    sdb->configureCachedIcon();
    EXPECT_EQ(sdb->cachedIcon(), "/elsewhere/custom.png");

    // Resources with only the generic pictures: the disc gets the internal
    // one (a SATA drive); without any picture there is no icon and nothing
    // is cached.
    const fs::path res = fs::temp_directory_path() / ("zk-icons-" + std::to_string(getpid()));
    fs::create_directories(res / "devices");
    std::ofstream(res / "devices/Internal.png") << "x";
    setenv("ZK_RESOURCES", res.c_str(), 1);
    EXPECT_EQ(sr0->getIcon(), (res / "devices/Internal.png").string());
    fs::remove(res / "devices/Internal.png");
    EXPECT_EQ(sdb->getIcon(), "/elsewhere/custom.png"); // cached before
    sdb->setCachedIcon(std::nullopt);
    EXPECT_EQ(sdb->getIcon(), std::nullopt);
    EXPECT_EQ(sdb->cachedIcon(), std::nullopt);
    fs::remove_all(res);

    // A node without a description has no icon.
    EXPECT_EQ(ZKDevNodeDevice::createWithIOObject(nullptr, snap)->getIcon(), std::nullopt);
}

TEST_F(Icons, BootDVDIsTheRootVolumeNamedAfterTheApplication) {
    const std::string rootName = doDisplayNameAtPath("/");
    const fs::path res = fs::temp_directory_path() / ("zk-bootdvd-" + std::to_string(getpid()));
    fs::create_directories(res / "app");
    setenv("ZK_RESOURCES", res.c_str(), 1);
    const struct {
        std::string bundleName;
        bool bootDVD;
    } cases[] = {{rootName, true}, {rootName.substr(0, 1), true}, {rootName + " Disc", false}, {"", false}};
    for (const auto& c : cases) {
        std::ofstream(res / "app/Info.plist", std::ios::trunc)
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleName</key><string>"
            << c.bundleName << "</string></dict></plist>\n";
        EXPECT_EQ(ZKDevNodeDevice::isBootDVD(), c.bootDVD) << c.bundleName;
    }
    fs::remove(res / "app/Info.plist");
    EXPECT_FALSE(ZKDevNodeDevice::isBootDVD());
    fs::remove_all(res);
}

} // namespace
