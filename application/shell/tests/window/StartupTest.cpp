/*
 * Tests the launch path of ZKApplicationDelegate: system version checks and the sheets they lead
 * to, the backup warning and its kept suppression, the next-version flag, the start-up completed
 * notice, the colour sliders feeding ZKBlingBox, the kept main window frame and the battery title.
 * The fixture fakes the info dictionary and root volume name, and TearDown resets these hooks and
 * the system version so no test sees another's values. Each launch goes through a helper that
 * shortens the check delay and captures the exit status, and tests answer sheets by clicking their
 * buttons and then reading the next sheet or the status.
 */
#include "ZKMachineProperties.h"
#include "ZKMachineTools.h"
#include "ZKSystemProfiler.h"
#include "zk/SystemPaths.h"
#include "zk/SystemVersion.h"
#include "zk/ZKSharedDevNodeTracker.h"
#include "zk/app/ZKApplicationDelegate.h"
#include "zk/app/ZKBlingBox.h"
#include "zk/app/ZKDeviceAccess.h"
#include "zk/app/ZKDevicePicker.h"
#include "zk/app/ZKInfoDictionary.h"
#include "zk/app/ZKNotificationCenter.h"
#include "zk/app/ZKPreflightChecks.h"
#include "zk/app/ZKQtMainThread.h"
#include "zk/app/ZKSuppressibleAlert.h"
#include "zk/app/ZKUserDefaults.h"

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSlider>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace zk::app;
using namespace std::chrono_literals;

namespace {

class StartupTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps the folder apart from other test processes; TearDown removes it.
        dir = std::filesystem::temp_directory_path() / ("zk-startup-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        ZKInfoDictionary::setForTesting(zk::Value::dictionary({{"CFBundleName", "Corvane Pro 6"},
                                                               {"CFBundleShortVersionString", "6.0.6"},
                                                               {"ZKMinimumSystemRequirement", "Mac OS X 10.5.8 "},
                                                               {"ZKHighestSystemVersionTested", "10.8.5"}}));
        // A neutral root volume name; the start-up media test replaces it with the product's boot
        // volume name.
        ZKPreflightChecks::setRootVolumeNameForTesting("System");
    }
    void TearDown() override {
        ZKInfoDictionary::resetForTesting();
        ZKPreflightChecks::setRootVolumeNameForTesting(std::nullopt);
        zk::SystemVersion::setForTesting(std::nullopt);
        std::filesystem::remove_all(dir);
    }
    // Returns the delegate to the caller, which owns it; the exit handler writes into the
    // fixture's exitCode.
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
    // Current 10.8.2 against 10.8 gives 1: the current system is newer.
    EXPECT_EQ(ZKPreflightChecks::compareCurrentSystemVersionWith("10.8"), 1);
    zk::SystemVersion::setForTesting("10.8.5");
    EXPECT_EQ(ZKPreflightChecks::compareCurrentSystemVersionWith("10.8.5"), 0);
    // The name "Mac OS X" is stripped, leaving 10.4.11, which 10.8.5 is newer than.
    EXPECT_EQ(ZKPreflightChecks::compareCurrentSystemVersionWith("Mac OS X 10.4.11"), 1);
    // Parts compare as numbers: 10 is greater than 8, so 10.10 is newer and the answer is -1,
    // where a text comparison would call 10.10 older.
    EXPECT_EQ(ZKPreflightChecks::compareCurrentSystemVersionWith("10.10"), -1);
    // An empty version compares as equal.
    EXPECT_EQ(ZKPreflightChecks::compareCurrentSystemVersionWith(""), 0);
    // With neither key present, both checks answer no.
    ZKInfoDictionary::setForTesting(zk::Value::dictionary());
    EXPECT_FALSE(ZKPreflightChecks::isMinimumSystemRequirementMet());
    EXPECT_FALSE(ZKPreflightChecks::isRunningOnTestedSystem());
}

TEST_F(StartupTest, BackupWarningAtTheDefaultVersionStaysSuppressedAfterARestart) {
    // A real file path, so a second ZKUserDefaults can read back what the first saved.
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
        // Ticking the box before the default button stores the suppression.
        sheet->setCheckboxState(1);
        sheet->button(ZKSuppressibleAlert::kDefaultReturn)->click();
        EXPECT_EQ(d->currentSheet(), nullptr);
        d->terminate();
        EXPECT_EQ(exitCode, 0);
    }
    // A new process reads the file again: no sheet at all now.
    ZKUserDefaults again(prefs);
    // The suppression was written to the file and survives into a new defaults object.
    EXPECT_TRUE(again.boolForKey(kZKSuppressBackupWarning));
    auto d = launch(again);
    EXPECT_EQ(d->currentSheet(), nullptr);
}

TEST_F(StartupTest, StartupMediaShowsNoCheckboxAndStoresNo) {
    // On the product's own boot volume the sheet offers no checkbox, and dismissing it stores no
    // suppression.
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
    // 10.9 is above the highest tested 10.8.5, so the untested-system sheet comes first; the
    // message shows the version as 10.9.0.
    zk::SystemVersion::setForTesting("10.9");
    ZKUserDefaults defaults("");
    defaults.setBool(kZKSuppressProtectionWarning, true);
    auto d = launch(defaults);
    ASSERT_NE(d->currentSheet(), nullptr);
    EXPECT_EQ(d->currentSheet()->messageText().toStdString(),
              "Corvane Pro 6 (version 6.0.6) has not been tested with Mac OS X 10.9.0");
    d->currentSheet()->button(ZKSuppressibleAlert::kDefaultReturn)->click();  // Ignore
    // The backup warning follows after the check delay, so the test waits for it.
    ASSERT_TRUE(ZKQtMainThread::runUntil([&] { return d->currentSheet() != nullptr; }, 2s));
    EXPECT_EQ(d->currentSheet()->messageText().toStdString(), "You should always backup before using any disk utility.");

    auto second = launch(defaults);
    ASSERT_NE(second->currentSheet(), nullptr);
    // The alternate button quits: exit status 0 and the delegate marked terminated.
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
    // The default button of the upgrade sheet quits with status 0.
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
    // Clears any provider first, so finding one installed after launch shows the launch put it
    // there.
    ZKDeviceAccessFactory::setFactoryProvider({});
    int posted = 0;
    // The counter's address is the observer key, used again to remove it at the end.
    ZKNotificationCenter::defaultCenter().addObserver(
        &posted, zk::kStartupCompleted, [&](const std::string&, const void*, const zk::Value&) { ++posted; });
    // The picker starts in start-up mode and listens for notices, so the completed notice is what
    // must clear the flag.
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

    // The delegate goes first, then the observer, the factory provider and the tool runner hook,
    // so later tests start without them.
    d.reset();
    ZKNotificationCenter::defaultCenter().removeObserver(&posted);
    ZKDeviceAccessFactory::setFactoryProvider({});
    zk::ZKMachineTools::setRunnerForTesting({});
}

namespace {

// The launch checks stay quiet.
void quietDefaults(ZKUserDefaults& defaults) {
    defaults.setBool(kZKSuppressBackupWarning, true);
    defaults.setBool(kZKSuppressProtectionWarning, true);
}

} // namespace

TEST_F(StartupTest, ColourSlidersDriveFramedBoxesSetUpBeforeAndAfterLaunch) {
    ZKBlingBox before;
    // A box made before launch with its own tint and mask; after launch it is expected to carry
    // the sliders' values instead.
    before.setTint(0.1, 0.1, 0.1, 0.1);
    before.setMask(0.9);
    ZKUserDefaults defaults("");
    quietDefaults(defaults);
    auto d = launch(defaults);
    ASSERT_NE(d->settingsButton(), nullptr);
    EXPECT_TRUE(d->settingsButton()->isHidden());
    EXPECT_FALSE(d->settingsPanel()->isVisible());
    // The window's own boxes asked at launch, and the answer reached every box.
    EXPECT_DOUBLE_EQ(before.red(), ZKApplicationDelegate::sliderValue(d->redSlider()));
    EXPECT_DOUBLE_EQ(before.mask(), 0.0);

    // Slider values are read in thousandths: 250 gives 0.25, 100 gives 0.1, 800 gives 0.8.
    d->maskSlider()->setValue(250);
    d->redSlider()->setValue(100);
    d->greenSlider()->setValue(200);
    d->blueSlider()->setValue(300);
    d->alphaSlider()->setValue(800);
    // A box made after the change starts with the same values.
    ZKBlingBox after;
    for (ZKBlingBox* box : {&before, &after}) {
        EXPECT_DOUBLE_EQ(box->mask(), 0.25);
        EXPECT_DOUBLE_EQ(box->red(), 0.1);
        EXPECT_DOUBLE_EQ(box->green(), 0.2);
        EXPECT_DOUBLE_EQ(box->blue(), 0.3);
        EXPECT_DOUBLE_EQ(box->alpha(), 0.8);
    }
    // A box set up later makes every box take the sliders' values again.
    before.setTint(0.5, 0.5, 0.5, 0.5);
    // Making a new box pushes the slider values to every box, undoing the 0.5 tint set just
    // before.
    ZKBlingBox third;
    EXPECT_DOUBLE_EQ(before.red(), 0.1);
    EXPECT_DOUBLE_EQ(before.alpha(), 0.8);
}

TEST_F(StartupTest, EachSliderAsksForTheColoursAndTheAnswerComesMaskAlphaRedGreenBlue) {
    ZKUserDefaults defaults("");
    quietDefaults(defaults);
    auto d = launch(defaults);
    // The delegate answers inside the request's post, before observers added later hear the request.
    std::vector<const void*> requests;
    std::vector<std::pair<std::string, const void*>> posts;
    int observer = 0;
    ZKNotificationCenter::defaultCenter().addObserver(
        &observer, kZKBlingItOnBuddy, [&](const std::string&, const void* object, const zk::Value&) { requests.push_back(object); });
    for (const char* name : {kZKBlingMaskUpdate, kZKBlingAlphaUpdate, kZKBlingRedUpdate, kZKBlingGreenUpdate, kZKBlingBlueUpdate})
        ZKNotificationCenter::defaultCenter().addObserver(
            &observer, name, [&](const std::string& n, const void* object, const zk::Value&) { posts.emplace_back(n, object); });
    // Expected answer to each request: five posts in the order mask, alpha, red, green, blue, each
    // carrying its own slider as the object.
    const std::vector<std::pair<std::string, const void*>> answer = {
        {kZKBlingMaskUpdate, d->maskSlider()}, {kZKBlingAlphaUpdate, d->alphaSlider()},
        {kZKBlingRedUpdate, d->redSlider()}, {kZKBlingGreenUpdate, d->greenSlider()},
        {kZKBlingBlueUpdate, d->blueSlider()}};
    QSlider* sliders[] = {d->maskSlider(), d->redSlider(), d->greenSlider(), d->blueSlider(), d->alphaSlider()};
    for (QSlider* slider : sliders) {
        requests.clear();
        posts.clear();
        // Toggling between 500 and 501 always changes the value, so the slider's change signal
        // fires every time.
        slider->setValue(slider->value() == 500 ? 501 : 500);
        EXPECT_EQ(requests, std::vector<const void*>{slider});
        EXPECT_EQ(posts, answer);
    }
    ZKNotificationCenter::defaultCenter().removeObserver(&observer);
}

TEST_F(StartupTest, MainWindowIsCentredAndAKeptFrameTakesItsPlaceAtTheNextLaunch) {
    std::string prefs = (dir / "prefs" / "Preferences.plist").string();
    const QRect moved(30, 40, 900, 700);
    {
        ZKUserDefaults defaults(prefs);
        quietDefaults(defaults);
        auto d = launch(defaults);
        QMainWindow* window = d->mainWindow();
        QRect area = QApplication::primaryScreen()->availableGeometry();
        // The frame's top-left is the available area's centre minus half the window size.
        EXPECT_EQ(window->frameGeometry().topLeft(), area.center() - QPoint(window->width() / 2, window->height() / 2));
        window->setGeometry(moved);
        d->terminate();
    }
    {
        ZKUserDefaults again(prefs);
        // The frame is kept as four space-separated numbers: x, y, width and height.
        EXPECT_EQ(again.objectForKey(ZKApplicationDelegate::frameDefaultsKey("MainWindow")).toString(), "30 40 900 700");
        auto d = launch(again);
        EXPECT_EQ(d->mainWindow()->geometry(), moved);
    }
    // A damaged or absurd kept frame leaves the window centred.
    for (const char* kept : {"30 40 900", "30 40 -900 700", "30 40 900 700 7", "30 40 90000000 700", "x y w h"}) {
        ZKUserDefaults defaults("");
        quietDefaults(defaults);
        defaults.setObject(ZKApplicationDelegate::frameDefaultsKey("MainWindow"), zk::Value(kept));
        auto d = launch(defaults);
        EXPECT_EQ(d->mainWindow()->size(), QSize(1020, 720)) << kept;
    }
}

TEST_F(StartupTest, PowerCheckTitlesTheWindowWithTheBatterySentence) {
    // A laptop on battery: 30 Wh left at 12 W is two and a half hours.
    std::filesystem::path sys = dir / "sys";
    // Writes a file, with its folders, under the fake sysfs root, ending in a newline.
    auto put = [&](const std::string& rel, const std::string& text) {
        std::filesystem::create_directories((sys / rel).parent_path());
        std::ofstream(sys / rel) << text << "\n";
    };
    put("class/power_supply/AC/type", "Mains");
    put("class/power_supply/AC/online", "0");
    put("class/power_supply/BAT0/type", "Battery");
    put("class/power_supply/BAT0/present", "1");
    put("class/power_supply/BAT0/status", "Discharging");
    // Both values are in millionths: 30000000 over 12000000 gives 2.5 hours.
    put("class/power_supply/BAT0/energy_now", "30000000");
    put("class/power_supply/BAT0/power_now", "12000000");
    zk::SystemPaths::setSysRootForTesting(sys.string());
    ZKUserDefaults defaults("");
    quietDefaults(defaults);
    auto d = launch(defaults);
    d->updatePowerCheckDisplay();
    EXPECT_EQ(d->mainWindow()->windowTitle().toStdString(), "Battery Power. Time remaining: 2 hours 30 minutes.");
    // Without a battery there is nothing to tell: the title stays.
    std::filesystem::remove_all(sys / "class/power_supply/BAT0");
    // The title is set by hand first, so unchanged text shows the check left it alone.
    d->mainWindow()->setWindowTitle("Corvane Pro 6");
    d->updatePowerCheckDisplay();
    EXPECT_EQ(d->mainWindow()->windowTitle().toStdString(), "Corvane Pro 6");
    // Resets the sysfs root so later tests read the real one.
    zk::SystemPaths::setSysRootForTesting("");
}
