// Registry lookups by path and the fixed identifiers of the emergency
// volume, over a recorded mount table and a recorded machine.
#include "zk/StorageRegistry.h"
#include "zk/SystemPaths.h"
#include "zk/ZKIOKit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace zk;
namespace fs = std::filesystem;

namespace {

// Writes the given mountinfo text to self/mountinfo under a new temporary directory and points
// SystemPaths' proc root there. The destructor restores the root and removes the directory, so the
// object must outlive every lookup.
struct RecordedProc {
    fs::path dir;
    explicit RecordedProc(const std::string& mountinfo) {
        char tmpl[] = "/tmp/zk-proc-XXXXXX";
        dir = mkdtemp(tmpl);
        fs::create_directories(dir / "self");
        std::ofstream(dir / "self" / "mountinfo") << mountinfo;
        SystemPaths::setProcRootForTesting(dir.string());
    }
    ~RecordedProc() {
        SystemPaths::setProcRootForTesting("");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

TEST(IOKitPaths, DeviceOfAPathIsTheLongestComponentPrefix) {
    // "/Volumes/Data" comes first in the table and is a text prefix of
    // "/Volumes/Data2/...", which must still answer the device of Data2.
    RecordedProc proc("20 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
                      "21 20 8:17 / /Volumes/Data rw - hfsplus /dev/sdb1 rw\n"
                      "22 20 8:18 / /Volumes/Data2 rw - hfsplus /dev/sdb2 rw\n");
    EXPECT_EQ(ZKIOKitGetDevNodeForVolPath("/Volumes/Data2/folder/file"), "/dev/sdb2");
    EXPECT_EQ(ZKIOKitGetDevNodeForVolPath("/Volumes/Data/folder"), "/dev/sdb1");
    EXPECT_EQ(ZKIOKitGetDevNodeForVolPath("/Volumes/Data"), "/dev/sdb1");
    EXPECT_EQ(ZKIOKitGetDevNodeForVolPath("/home/user"), "/dev/sda2");
    // With no path, the answer is the root mount's device.
    EXPECT_EQ(ZKIOKitGetDevNodeForVolPath(std::nullopt), "/dev/sda2");
}

// A partition is marked by partitionNumber 1 and its whole disk by 0. Each device is 1 MiB on SATA
// unless the caller changes it.
BlockDeviceFacts facts(const std::string& name, const std::string& whole) {
    BlockDeviceFacts f;
    f.name = name;
    f.wholeDisk = whole;
    f.partitionNumber = name == whole ? 0 : 1;
    f.size = 1 << 20;
    f.transport = DeviceTransport::SATA;
    return f;
}

TEST(IOKitPaths, PropertiesOfAPathAndTheEmergencyVolume) {
    RecordedProc proc("20 1 8:2 / / rw - ext4 /dev/zkfakea1 rw\n"
                      "21 20 11:0 / /media/dvd ro - udf /dev/zkfakeb rw\n");
    std::vector<BlockDeviceFacts> all;
    all.push_back(facts("zkfakea", "zkfakea"));
    all.push_back(facts("zkfakea1", "zkfakea"));
    all.back().readOnly = false;
    all.back().partEntryName = "vBerth emergency";
    auto dvd = facts("zkfakeb", "zkfakeb");
    dvd.optical = true;
    dvd.size = 4000000000ull;
    dvd.readOnly = true;
    all.push_back(dvd);
    auto byUuid = facts("zkfakec", "zkfakec");
    byUuid.partEntryUuid = "370aa34f-f417-f04b-9270-0b4d8e9f3cc4";
    all.push_back(byUuid);
    auto byVolume = facts("zkfaked", "zkfaked");
    byVolume.fsType = "hfsplus";
    byVolume.uuid = "aedacc1f-b070-3b30-9ba0-fb1049b2c876";
    all.push_back(byVolume);
    all.push_back(facts("zkfakee", "zkfakee"));
    // The registry is built from these facts and served through the provider.
    // installDeviceStorageRegistry then makes StorageRegistry::current answer from it.
    auto snap = ZKIORegistry::build(all);
    ZKIORegistry::setProvider([snap] { return snap; });
    installDeviceStorageRegistry();

    EXPECT_TRUE(ZKIOKitIsWritablePath("/etc"));
    // The DVD is mounted ro, and its facts also mark it readOnly.
    EXPECT_FALSE(ZKIOKitIsWritablePath("/media/dvd/x"));
    EXPECT_TRUE(ZKIOKitIsDVDPath("/media/dvd/x"));
    EXPECT_FALSE(ZKIOKitIsDVDPath("/etc"));
    // The whole disk comes from the registry's facts, never from the name.
    EXPECT_EQ(ZKIOKitGetPropertyFromVolPath("/etc", std::nullopt, "BSD Name", true).toString(), "zkfakea");
    EXPECT_EQ(ZKIOKitGetPropertyFromVolPath("/etc", std::nullopt, "BSD Name", false).toString(), "zkfakea1");
    // A property no device has comes back null.
    EXPECT_TRUE(ZKIOKitGetPropertyFromVolPath("/nonexistent/x", std::nullopt, "Nothing", false).isNull());

    auto reg = StorageRegistry::current();
    EXPECT_TRUE(reg->isVBerth("zkfakea1")); // by the entry name
    EXPECT_TRUE(reg->isVBerth("zkfakec"));  // by the partition identifier
    EXPECT_TRUE(reg->isVBerth("zkfaked"));  // by the volume identifier
    EXPECT_FALSE(reg->isVBerth("zkfakee"));
    EXPECT_TRUE(reg->isOpticalMedia("zkfakeb"));

    // Both globals are cleared so later tests do not see this machine.
    StorageRegistry::install(nullptr);
    ZKIORegistry::setProvider(nullptr);
}

} // namespace
