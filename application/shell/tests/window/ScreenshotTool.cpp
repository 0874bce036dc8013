// Takes the pictures of the main window that the documentation shows: each
// category with its placards and stage, the queue strip with two queued test
// jobs, the reviewer after a run, the launch sheet, and the device picker
// over the machine's live device list (with two loop-attached test disks
// when it runs as root). Pictures go to the folder given as the first
// argument, else to a temporary folder. The job classes are the tests' own.
#include "WindowJobClasses.h"

#include "zk/ZKClassRegistry.h"
#include "zk/app/ZKApplicationDelegate.h"
#include "zk/app/ZKBlingBox.h"
#include "zk/app/ZKCategoryPage.h"
#include "zk/app/ZKDevicePicker.h"
#include "zk/app/ZKInfoDictionary.h"
#include "zk/app/ZKJobPosting.h"
#include "zk/app/ZKQtMainThread.h"
#include "zk/app/ZKStageHost.h"
#include "zk/app/ZKSuppressibleAlert.h"
#include "zk/app/ZKThreadAgent.h"
#include "zk/app/ZKToolbarController.h"
#include "zk/app/ZKUserDefaults.h"

#include "testkit/LoopDevice.h"
#include "testkit/Oracle.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

ZK_LINK_CLASS(ZKJobHandler)
ZK_LINK_CLASS(ZKReviewerStagehand)
ZK_LINK_CLASS(ZKHardwareStagehand)

using namespace zk::app;
using namespace std::chrono_literals;

namespace {

// Folder the pictures go to, set once in main from the first argument or the temporary folder.
std::filesystem::path gOut;
// BSD name of the first attached loop disk; empty when not running as root or when no disk could
// be attached.
std::string gFirstLoop;
// Counts pictures that could not be written; main turns any failure into exit status 1.
int gFailures = 0;

// The predicate never holds, so this just keeps processing main-thread events for the given number
// of milliseconds.
void settle(int ms = 150) { ZKQtMainThread::runUntil([] { return false; }, std::chrono::milliseconds(ms)); }

// Lets pending events settle, then grabs the window; with a sheet it darkens the whole picture,
// draws a shadow 3 px right and 4 px down, and puts the sheet on top centred horizontally 40 px
// from the top, e.g. a 400 px sheet on a 1020 px window starts at x = 310.
void save(QWidget* window, const std::string& name, ZKSuppressibleAlert* sheet = nullptr) {
    settle();
    QImage image = window->grab().toImage();
    if (sheet) {
        QPainter p(&image);
        QImage panel = sheet->grab().toImage();
        QPoint at((image.width() - panel.width()) / 2, 40);
        p.fillRect(image.rect(), QColor(0, 0, 0, 60));
        p.fillRect(QRect(at + QPoint(3, 4), panel.size()), QColor(0, 0, 0, 70));
        p.drawImage(at, panel);
    }
    std::string path = (gOut / name).string();
    // A failed write is reported and counted, but the remaining pictures are still taken.
    if (!image.save(QString::fromStdString(path))) {
        std::fprintf(stderr, "screenshots: could not write %s\n", path.c_str());
        ++gFailures;
    } else {
        std::printf("%s\n", path.c_str());
    }
}

// Does nothing when the page is null or has no placard of that name.
void clickPlacard(ZKCategoryPage* page, const std::string& name) {
    if (ZKJobPosting* posting = page ? page->postingNamed(name) : nullptr)
        QTest::mouseClick(posting->getView(), Qt::LeftButton, {}, QPoint(100, 20));
}

// Runs a command without a shell; answers its first output line.
// A disk job's coordinator whose page lists the machine's disks and volumes.
class PickerCoordinator : public zkwindowtest::WindowTestCoordinator, public ZKConfigurationViewSource {
public:
    // Builds the view only on the first call and returns the same widget afterwards, with one
    // picker over the live tracker list.
    QWidget* configurationView() override {
        if (!mView) {
            mView = new QWidget;
            auto* layout = new QVBoxLayout(mView);
            layout->setContentsMargins(0, 0, 0, 0);
            auto* label = new QLabel("Disks and volumes", mView);
            QFont f = label->font();
            f.setBold(true);
            label->setFont(f);
            label->setStyleSheet("color: #3f4a5c;");
            layout->addWidget(label);
            auto* area = new QScrollArea(mView);
            area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            area->setMinimumHeight(120);
            layout->addWidget(area, 1);
            mPicker = std::make_unique<ZKDevicePicker>(
                area, zk::Value::dictionary({{"ZKDevicePickerShowsDiskImages", true}}), &mSource);
            mPicker->becomeActive();
            // Preselects the first loop test disk when one was attached.
            if (!gFirstLoop.empty()) mPicker->selectDeviceNamed(gFirstLoop);
        }
        return mView;
    }

private:
    // Declared before mPicker, so it is destroyed after the picker that points at it.
    ZKTrackerDeviceList mSource;
    std::unique_ptr<ZKDevicePicker> mPicker;
    QWidget* mView = nullptr;
};

} // namespace

int main(int argc, char** argv) {
    // mkdtemp fills in the XXXXXX in place, which is why the template is a writable array.
    char tmpl[] = "/tmp/zk-screenshots-XXXXXX";
    std::filesystem::path tmp = ::mkdtemp(tmpl);
    gOut = argc > 1 ? std::filesystem::path(argv[1]) : tmp / "pictures";
    std::filesystem::create_directories(gOut);
    std::filesystem::create_directories(tmp / "data");
    std::filesystem::create_directories(tmp / "run");
    // Owner-only access, as the XDG base directory rules ask of a runtime directory.
    std::filesystem::permissions(tmp / "run", std::filesystem::perms::owner_all);
    // These are set before QApplication is created so it uses the offscreen platform, keeps its
    // data and runtime files under the temporary folder, and finds no session bus address.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (tmp / "run").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");

    // Two loop-attached test disks for the device picker (root only).
    std::vector<testkit::LoopDevice> loops;
    // Attaching loop devices needs root, so otherwise the picker shows only the machine's own
    // devices.
    if (::geteuid() == 0) {
        for (const char* name : {"Archive", "Projects"}) {
            std::string image = (tmp / (std::string(name) + ".img")).string();
            std::ofstream(image).close();
            std::error_code ec;
            // 64 << 20 is 67,108,864 bytes (64 MiB); errors from resizing, formatting or attaching
            // are not checked, and only disks that attach are kept.
            std::filesystem::resize_file(image, 64 << 20, ec);
            testkit::runTool("mkfs.hfsplus", {"-v", name, image}, 30s);
            if (auto loop = testkit::LoopDevice::attach(image)) loops.push_back(std::move(*loop));
        }
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName("Corvane Pro 6");
    QApplication::setApplicationDisplayName("Corvane Pro 6");
    QFont font("DejaVu Sans");
    font.setPointSize(9);
    QApplication::setFont(font);
    ZKQtMainThread::install();
    if (!loops.empty()) gFirstLoop = loops.front().name();
    // Disk jobs show the device picker on their page (registered before the
    // tests' plain classes, so these names make picker coordinators).
    for (const char* name : {"ZKSurfaceScanCoordinator", "ZKVolumeStructuresCoordinator", "ZKVolumeRebuildCoordinator"})
        ZKClassRegistry::shared().registerClass<zk::app::ZKJobCoordinator, PickerCoordinator>(name);
    zkwindowtest::registerWindowTestClasses();
    // Waits 1.5 s for the tracker's first scan only when tracking started.
    if (ZKTrackerDeviceList::startTracking()) settle(1500);  // the tracker's first scan
    // Leaving the start-up flag set would make the pickers hold their rebuilds.
    ZKDevicePicker::setStartupInProgress(false);

    {
        ZKUserDefaults defaults("");
        defaults.setBool(kZKSuppressProtectionWarning, true);
        ZKApplicationDelegate delegate(defaults);
        delegate.setCheckDelayMs(10);
        // The handler ignores the status, so terminate never ends the tool.
        delegate.setExitHandler([](int) {});
        delegate.applicationDidFinishLaunching();
        QMainWindow* window = delegate.mainWindow();
        window->resize(1020, 720);
        ZKCategoryPage* tests = delegate.categoryPage(0);
        tests->jobManager().setStartDelay(10ms);
        clickPlacard(tests, "Surface Scan");
        // Only the protection warning is suppressed, so a backup warning sheet may be up; it is
        // pictured over the window and then dismissed with its default button.
        if (ZKSuppressibleAlert* sheet = delegate.currentSheet()) {
            save(window, "launch-backup-warning.png", sheet);
            sheet->button(ZKSuppressibleAlert::kDefaultReturn)->click();
        }
        save(window, "category-tests.png");

        // Two queued test jobs.
        zkwindowtest::WindowTestCoordinator::sSteps = 100000;
        clickPlacard(tests, "Surface Scan");
        tests->run();
        clickPlacard(tests, "SMART Check");
        tests->run();
        ZKQtMainThread::runUntil([&] { return tests->jobManager().isJobRunning(); }, 5s);
        settle(400);
        save(window, "queue-two-test-jobs.png");
        tests->jobManager().cancelAllJobs();
        // Waits until nothing runs and the active list is empty before going on, then gives the
        // window time to settle.
        ZKQtMainThread::runUntil([&] { return !tests->jobManager().isJobRunning() && tests->jobManager().activeJobs().empty(); }, 10s);
        settle(1200);
        tests->handleReturnButton();

        // A run that ends: the reviewer lists it.
        zkwindowtest::WindowTestCoordinator::sSteps = 10;
        clickPlacard(tests, "Memory Test");
        tests->run();
        clickPlacard(tests, "Volume Structures");
        tests->run();
        ZKQtMainThread::runUntil([&] { return tests->jobManager().activeJobs().empty() && !tests->jobManager().isJobRunning(); }, 20s);
        settle(600);
        save(window, "reviewer-after-run.png");
        tests->handleReturnButton();

        delegate.toolbarController()->handleToolbarSelection(1);
        clickPlacard(delegate.categoryPage(1), "Volume Rebuild");
        save(window, "category-tools.png");
        delegate.toolbarController()->handleToolbarSelection(2);
        save(window, "category-reports.png");
        delegate.toolbarController()->handleToolbarSelection(0);
        // Waits for worker threads before the block ends and the delegate is destroyed.
        ZKThreadAgent::waitForAllWorkers(5s);
    }

    {
        // The device picker over the live device list.
        ZKBlingBox panel;
        panel.resize(560, 380);
        auto* layout = new QVBoxLayout(&panel);
        layout->setContentsMargins(20, 16, 20, 16);
        auto* title = new QLabel("Choose a disk or volume", &panel);
        QFont f = title->font();
        f.setPointSize(14);
        f.setBold(true);
        title->setFont(f);
        title->setStyleSheet("color: #3f4a5c;");
        layout->addWidget(title);
        auto* area = new QScrollArea(&panel);
        area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        layout->addWidget(area, 1);
        panel.show();
        settle(50);
        // Declared before the picker, so it outlives the picker that reads it.
        ZKTrackerDeviceList source;

        ZKDevicePicker picker(area, zk::Value::dictionary({{"ZKDevicePickerShowsDiskImages", true},
                                                           {"ZKDevicePickerShowsUnmountedVolumes", true}}),
                              &source);
        picker.observeNotifications();
        picker.becomeActive();
        picker.update();
        // Selects the first loop disk if there is one, else the first row, and selects nothing
        // when the list is empty.
        if (!loops.empty()) picker.selectDeviceNamed(loops.front().name());
        else if (!picker.devices().empty()) picker.selectDeviceNamed(picker.devices().front()->bsdName());
        for (const auto& node : picker.devices()) std::printf("picker row: %s %s\n", node->bsdName().c_str(), node->deviceName().c_str());
        save(&panel, "device-picker.png");
    }

    // Destroys the loop device objects before their image files are removed below.
    loops.clear();
    std::error_code ec;
    std::filesystem::remove_all(tmp / "data", ec);
    std::filesystem::remove_all(tmp / "run", ec);
    for (const char* name : {"Archive.img", "Projects.img"}) std::filesystem::remove(tmp / name, ec);
    if (argc <= 1) std::filesystem::remove_all(tmp, ec);
    else std::filesystem::remove_all(tmp, ec);
    // Any picture that could not be written makes the exit status 1.
    return gFailures == 0 ? 0 : 1;
}
