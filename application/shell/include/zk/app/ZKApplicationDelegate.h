// The main application's delegate: registers the defaults, builds and shows
// the main window (category toolbar, category pages, stage, footer with the
// version, notice and processor gauges), runs the launch checks as sheets on
// the window (minimum system, untested system, backup warning, protection
// check), keeps the protection menu item's title, and answers quit requests
// (refused while a job runs).
//
// The five colour sliders (mask, red, green, blue, alpha) sit in a settings
// panel behind the settings button, which stays hidden. From launch on the
// delegate answers every kZKBlingItOnBuddy notice with the five colour
// notices (mask, alpha, red, green, blue), each with its slider as object
// and the slider's value (0..1) as user information; moving a slider posts
// kZKBlingItOnBuddy. The main window is centred at launch and then takes the
// frame kept in the defaults under "NSWindow Frame MainWindow", which follows
// the window's moves and sizes.
#pragma once

#include "zk/Value.h"
#include "zk/app/ZKCategoryPage.h"

#include "ZKUProcessors.h"

#include <QMainWindow>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QAction;
namespace zk {
class ZKSystemProfiler;
}
class QLabel;
class QPushButton;
class QSlider;
class QTimer;
class QStackedWidget;

namespace zk::app {

class ZKProcessorGaugeView;
class ZKQueueController;
class ZKReportStore;
class ZKStageHost;
class ZKSuppressibleAlert;
class ZKToolbarController;
class ZKUserDefaults;

class ZKApplicationDelegate : public QObject, public ZKWindowServices, public zk::ZKUProcessorsDelegate {
    Q_OBJECT
public:
    // The defaults the application registers (all NO).
    static void initialize(ZKUserDefaults& defaults);

    explicit ZKApplicationDelegate(ZKUserDefaults& defaults);
    ~ZKApplicationDelegate() override;

    // Builds and shows the window, selects Tests, starts the gauges and the checks.
    void applicationDidFinishLaunching();
    // true: quit now; false: refused (a job runs, or the store's save failed and the user chose to stay).
    bool applicationShouldTerminate();
    void applicationWillTerminate();
    // Asks to quit (menu, window close, end of a sheet).
    void terminate();

    // System checks; answers YES on a tested system.
    bool hasSystemCapabilities();
    void displayBackupWarningSheet();
    void validateProtectionDaemon();
    void loadUnloadProtection();
    void updateProtectionMenuTitle();
    void startProcessorGauges();
    void setGaugeUpdate(bool active);

    // Colour sliders: each posts kZKBlingItOnBuddy with the slider as object.
    void handleExperimentalMaskSlider();
    void handleExperimentalRedSlider();
    void handleExperimentalGreenSlider();
    void handleExperimentalBlueSlider();
    void handleExperimentalAlphaSlider();
    // The answer to kZKBlingItOnBuddy: the five colour notices in the order
    // mask, alpha, red, green, blue.
    void blingForLife();
    // The main window's title becomes the machine's power sentence (kept
    // when the machine has no battery to tell about).
    void updatePowerCheckDisplay();
    // Keeps the main window's frame under `name`: a frame kept there replaces
    // the current one now, and later moves and sizes are written back.
    void setFrameAutosaveName(const std::string& name);
    // Writes the main window's frame under its autosave name (at quit, and
    // shortly after the window moved or changed size).
    void saveWindowFrame();
    // The defaults key of a window frame autosave name.
    static std::string frameDefaultsKey(const std::string& name) { return "NSWindow Frame " + name; }

    QMainWindow* mainWindow() const { return oMainWindow; }
    ZKToolbarController* toolbarController() const { return oToolbarController; }
    ZKStageHost* stageHost() const { return mStage; }
    ZKCategoryPage* categoryPage(int n) const;
    QAction* protectionMenuItem() const { return oLoadUnloadProtectionMenuItem; }
    // The sheet on the window now (nullptr when none).
    ZKSuppressibleAlert* currentSheet() const { return mSheet.get(); }
    ZKProcessorGaugeView* gauges() const { return oCPUActivityMatrix; }
    bool isBootedFromDVD() const { return mIsBootedFromDVD; }
    QPushButton* settingsButton() const { return oSettingsButton; }
    QWidget* settingsPanel() const { return oSettingsPanel; }
    QSlider* maskSlider() const { return oExperimentalMaskSlider; }
    QSlider* redSlider() const { return oExperimentalRedSlider; }
    QSlider* greenSlider() const { return oExperimentalGreenSlider; }
    QSlider* blueSlider() const { return oExperimentalBlueSlider; }
    QSlider* alphaSlider() const { return oExperimentalAlphaSlider; }
    // A colour slider's value as a coefficient 0..1.
    static double sliderValue(const QSlider* slider);
    // The running category's job manager (Tests or Tools), when a job runs there.
    ZKJobManager* runningJobManager() const;
    // Timers of the launch checks (1.0 s); tests shorten them.
    void setCheckDelayMs(int ms) { mCheckDelayMs = ms; }
    // The machine's profiler the hardware stage waits for (the shared one
    // unless a test gives its own before launch).
    void setSystemProfiler(zk::ZKSystemProfiler* profiler) { mProfiler = profiler; }
    // Replaces the application exit (tests).
    void setExitHandler(std::function<void(int)> exitHandler) { mExit = std::move(exitHandler); }
    bool isTerminated() const { return mTerminated; }

    // ZKWindowServices
    void updateQueueWithJobList(const std::vector<ZKJobTicketPtr>& tickets) override;
    void setQueueHidden(bool hidden) override;
    void showToolbar(bool flag) override;
    void postTaskFinished(const std::string& jobName, const std::string& status) override;
    void beep() override;
    void stageChanged() override;

    // ZKUProcessorsDelegate
    void updateProcessorUsage(const std::vector<float>& usage) override;
    // The load counters cannot be read: the message, then quit.
    void processorUsageFailed(const std::string& description, const std::string& suggestion) override;

private:
    void buildWindow();
    void buildSettingsPanel();
    void postSliderNotice(const char* name, QSlider* slider);
    QWidget* loadCategory(int n);
    void showSheet(std::unique_ptr<ZKSuppressibleAlert> alert, std::function<void(int)> done);
    void handleSystemVersionAlert(int returnCode);
    void afterDelay(std::function<void()> work);
    ZKReportStore* reportStore();

    ZKUserDefaults& mDefaults;
    QPointer<QMainWindow> oMainWindow;
    ZKToolbarController* oToolbarController = nullptr;
    QStackedWidget* oCategoryContainerView = nullptr;
    ZKStageHost* mStage = nullptr;
    QLabel* oVersionText = nullptr;
    QLabel* oCopyrightText = nullptr;
    QLabel* oProcessorsTF = nullptr;
    ZKProcessorGaugeView* oCPUActivityMatrix = nullptr;
    QAction* oLoadUnloadProtectionMenuItem = nullptr;
    QPushButton* oSettingsButton = nullptr;
    QWidget* oSettingsPanel = nullptr;
    QSlider* oExperimentalMaskSlider = nullptr;
    QSlider* oExperimentalRedSlider = nullptr;
    QSlider* oExperimentalGreenSlider = nullptr;
    QSlider* oExperimentalBlueSlider = nullptr;
    QSlider* oExperimentalAlphaSlider = nullptr;
    std::string mFrameAutosaveName;
    QTimer* mFrameSaveTimer = nullptr;
    bool mObservesBling = false;
    ZKCategoryPage* mPages[2] = {nullptr, nullptr};
    QWidget* mReportsPage = nullptr;
    std::unique_ptr<zk::ZKUProcessors> upUsage;
    std::unique_ptr<ZKSuppressibleAlert> mSheet;
    std::unique_ptr<ZKReportStore> mStore;
    bool mStoreTried = false;
    bool mIsGaugeActive = true;
    bool mIsBootedFromDVD = false;
    bool mTerminated = false;
    int mCheckDelayMs = 1000;
    std::function<void(int)> mExit;
    zk::ZKSystemProfiler* mProfiler = nullptr;
};

} // namespace zk::app
