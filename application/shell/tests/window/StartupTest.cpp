#include "ZKMachineTools.h"
#include "ZKSystemProfiler.h"
#include "zk/SystemVersion.h"
#include "zk/ZKSharedDevNodeTracker.h"
#include "zk/app/ZKApplicationDelegate.h"
#include "zk/app/ZKDeviceAccess.h"
#include "zk/app/ZKDevicePicker.h"
#include "zk/app/ZKInfoDictionary.h"
#include "zk/app/ZKNotificationCenter.h"
#include "zk/app/ZKPreflightChecks.h"
#include "zk/app/ZKQtMainThread.h"
#include "zk/app/ZKSuppressibleAlert.h"
#include "zk/app/ZKUserDefaults.h"

#include <QCheckBox>
#include <QPushButton>
#include <QScrollArea>

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace zk::app;
using namespace std::chrono_literals;

namespace {

class StartupTest : public testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("zk-startup-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        ZKInfoDictionary::setForTesting(zk::Value::dictionary({{"CFBundleName", "Corvane Pro 6"},
                                                               {"CFBundleShortVersionString", "6.0.6"},
                                                               {"ZKMinimumSystemRequirement", "Mac OS X 10.5.8 "},
                                                               {"ZKHighestSystemVersionTested", "10.8.5"}}));
        ZKPreflightChecks::setRootVolumeNameForTesting("System");
    }
    void TearDown() override {
        ZKInfoDictionary::resetForTesting();
        ZKPreflightChecks::setRootVolumeNameForTesting(std::nullopt);
        zk::SystemVersion::setForTesting(std::nullopt);
        std::filesystem::remove_all(dir);
    }
    std::unique_ptr<ZKApplicationDelegate> launch(ZKUserDefaults& defaults) {
        auto d = std::make_unique<ZKApplicationDelegate>(defaults);
        d->setCheckDelayMs(10);
        d->setExitHandler([this](int code) { exitCode = code; });
        d->applicationDidFinishLaunching();
        return d;
    }
    std::filesystem::path dir;
    int exitCode = -99;
};

} // namespace

TEST_F(StartupTest, VersionComparisonsTrimNamesAndCompareNumerically) {
    zk::SystemVersion::setForTesting("10.8.2");
    EXPECT_EQ(ZKPreflightChecks::compareCurrentSystemVersionWith("10.8"), 1);
    zk::SystemVersion::setForTesting("10.8.5");
    EXPECT_EQ(ZKPreflightChecks::compareCurrentSystemVersionWith("10.8.5"), 0);
    EXPECT_EQ(ZKPreflightChecks::compareCurrentSystemVersionWith("Mac OS X 10.4.11"), 1);
    EXPECT_EQ(ZKPreflightChecks::compareCurrentSystemVersionWith("10.10"), -1);
    EXPECT_EQ(ZKPreflightChecks::compareCurrentSystemVersionWith(""), 0);
    ZKInfoDictionary::setForTesting(zk::Value::dictionary());
    EXPECT_FALSE(ZKPreflightChecks::isMinimumSystemRequirementMet());
    EXPECT_FALSE(ZKPreflightChecks::isRunningOnTestedSystem());
}

TEST_F(StartupTest, BackupWarningAtTheDefaultVersionStaysSuppressedAfterARestart) {
    std::string prefs = (dir / "prefs" / "Preferences.plist").string();
    {
        ZKUserDefaults defaults(prefs);
        defaults.setBool(kZKSuppressProtectionWarning, true);
        auto d = launch(defaults);
        ZKSuppressibleAlert* sheet = d->currentSheet();
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->messageText().toStdString(), "You should always backup before using any disk utility.");
        ASSERT_TRUE(sheet->showsCheckbox());
        EXPECT_EQ(*sheet->checkboxText(), "Do not show this message again");
        EXPECT_EQ(sheet->checkboxState(), 0);
        sheet->setCheckboxState(1);
        sheet->button(ZKSuppressibleAlert::kDefaultReturn)->click();
        EXPECT_EQ(d->currentSheet(), nullptr);
        d->terminate();
        EXPECT_EQ(exitCode, 0);
    }
    // A new process reads the file again: no sheet at all now.
    ZKUserDefaults again(prefs);
    EXPECT_TRUE(again.boolForKey(kZKSuppressBackupWarning));
    auto d = launch(again);
    EXPECT_EQ(d->currentSheet(), nullptr);
}

TEST_F(StartupTest, StartupMediaShowsNoCheckboxAndStoresNo) {
    ZKPreflightChecks::setRootVolumeNameForTesting("Corvane Pro 6 Boot");
    ZKUserDefaults defaults("");
    defaults.setBool(kZKSuppressProtectionWarning, true);
    auto d = launch(defaults);
    ASSERT_NE(d->currentSheet(), nullptr);
    EXPECT_FALSE(d->currentSheet()->showsCheckbox());
    d->currentSheet()->button(ZKSuppressibleAlert::kDefaultReturn)->click();
    EXPECT_FALSE(defaults.boolForKey(kZKSuppressBackupWarning));
}

TEST_F(StartupTest, UntestedSystemSheetQuitsOrLeadsToTheBackupWarning) {
    zk::SystemVersion::setForTesting("10.9");
    ZKUserDefaults defaults("");
    defaults.setBool(kZKSuppressProtectionWarning, true);
    auto d = launch(defaults);
    ASSERT_NE(d->currentSheet(), nullptr);
    EXPECT_EQ(d->currentSheet()->messageText().toStdString(),
              "Corvane Pro 6 (version 6.0.6) has not been tested with Mac OS X 10.9.0");
    d->currentSheet()->button(ZKSuppressibleAlert::kDefaultReturn)->click();  // Ignore
    ASSERT_TRUE(ZKQtMainThread::runUntil([&] { return d->currentSheet() != nullptr; }, 2s));
    EXPECT_EQ(d->currentSheet()->messageText().toStdString(), "You should always backup before using any disk utility.");

    auto second = launch(defaults);
    ASSERT_NE(second->currentSheet(), nullptr);
    second->currentSheet()->button(ZKSuppressibleAlert::kAlternateReturn)->click();  // Quit Application
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(second->isTerminated());
}

TEST_F(StartupTest, MissingMinimumGivesUpgradeRequired) {
    ZKInfoDictionary::setForTesting(zk::Value::dictionary({{"CFBundleShortVersionString", "6.0.6"}}));
    ZKUserDefaults defaults("");
    defaults.setBool(kZKSuppressProtectionWarning, true);
    auto d = launch(defaults);
    ASSERT_NE(d->currentSheet(), nullptr);
    EXPECT_EQ(d->currentSheet()->messageText().toStdString(), "Upgrade Required");
    EXPECT_EQ(d->currentSheet()->informativeText().toStdString(), "Corvane Pro 6 requires ");
    d->currentSheet()->button(ZKSuppressibleAlert::kDefaultReturn)->click();
    EXPECT_EQ(exitCode, 0);
}

TEST_F(StartupTest, NextVersionNoticeIsMarkedOnlyFromSixZeroSeven) {
    struct Case {
        const char* version;
        bool marked;
    } cases[] = {{"6.0.7", true}, {"6.0.12", true}, {"6.0.6", false}, {"6.1.0", false}, {"7.0", false}};
    for (const Case& c : cases) {
        ZKInfoDictionary::setForTesting(zk::Value::dictionary({{"CFBundleShortVersionString", c.version},
                                                               {"ZKMinimumSystemRequirement", "10.5"},
                                                               {"ZKHighestSystemVersionTested", "10.8.5"}}));
        ZKUserDefaults defaults("");
        defaults.setBool(kZKSuppressBackupWarning, true);
        defaults.setBool(kZKSuppressProtectionWarning, true);
        auto d = launch(defaults);
        EXPECT_EQ(defaults.boolForKey(kZKPro7UpgradeAlert), c.marked) << c.version;
    }
}

TEST_F(StartupTest, LaunchInstallsTheDeviceServerAccessAndDeviceListsUnlockWhenTheMachineProfileIsReady) {
    // The profile tools answer at once (none can be started here); the
    // profiler outlives the launch because the hardware stage keeps asking it.
    zk::ZKMachineTools::setRunnerForTesting(
        [](const std::string&, const std::vector<std::string>&, std::chrono::milliseconds) { return zk::ZKToolResult{}; });
    static zk::ZKSystemProfiler profiler;
    ZKDeviceAccessFactory::setFactoryProvider({});
    int posted = 0;
    ZKNotificationCenter::defaultCenter().addObserver(
        &posted, zk::kStartupCompleted, [&](const std::string&, const void*, const zk::Value&) { ++posted; });
    ZKDevicePicker::setStartupInProgress(true);
    QScrollArea area;
    ZKStaticDeviceList list;
    ZKDevicePicker picker(&area, zk::Value(), &list);
    picker.observeNotifications();

    ZKUserDefaults defaults("");
    defaults.setBool(kZKSuppressBackupWarning, true);
    defaults.setBool(kZKSuppressProtectionWarning, true);
    auto d = std::make_unique<ZKApplicationDelegate>(defaults);
    d->setSystemProfiler(&profiler);
    d->applicationDidFinishLaunching();
    EXPECT_TRUE(ZKDeviceAccessFactory::isFactoryProviderInstalled());
    EXPECT_TRUE(ZKQtMainThread::runUntil([&] { return posted > 0; }, 10s));
    EXPECT_TRUE(profiler.isDataReady());
    EXPECT_FALSE(ZKDevicePicker::isStartupInProgress()) << "the picker took the notice and left start-up";

    d.reset();
    ZKNotificationCenter::defaultCenter().removeObserver(&posted);
    ZKDeviceAccessFactory::setFactoryProvider({});
    zk::ZKMachineTools::setRunnerForTesting({});
}
