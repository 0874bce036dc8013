/*
 * Builds the main window and runs the application's life around it: toolbar, lazily built category
 * pages, stage host, footer gauges, menus and a settings panel. Start-up runs a chain of sheets:
 * system checks, then the backup warning, then the protection check. The report store opens once,
 * on first need, and its folder depends on whether the application runs from startup media.
 * Category pages get their job manager tied to that store. The stage host is refreshed on each
 * queue, toolbar, task-end or category change. Quitting always goes through terminate, which
 * refuses while a job runs and saves the store first.
 */
#include "zk/app/ZKApplicationDelegate.h"

#include "ZKMachineProperties.h"
#include "ZKSystemProfiler.h"
#include "zk/SystemPaths.h"
#include "zk/ZKDevNodeAccessFactory.h"
#include "zk/app/ZKDaemonManager.h"
#include "zk/app/ZKDevicePicker.h"
#include "zk/app/ZKDevkeepDeviceAccess.h"
#include "zk/app/ZKBlingBox.h"
#include "zk/app/ZKGrowl.h"
#include "zk/app/ZKInfoDictionary.h"
#include "zk/app/ZKLocalizedStrings.h"
#include "zk/app/ZKNotificationCenter.h"
#include "zk/app/ZKPreflightChecks.h"
#include "zk/app/ZKProcessorGauges.h"
#include "zk/app/ZKQueueController.h"
#include "zk/app/ZKReportStore.h"
#include "zk/app/ZKReportStoreLocation.h"
#include "zk/app/ZKReportStoreOpener.h"
#include "zk/app/ZKReportsPage.h"
#include "zk/app/ZKStageHost.h"
#include "zk/app/ZKStagehand.h"
#include "zk/app/ZKSuppressibleAlert.h"
#include "zk/app/ZKTextAttributes.h"
#include "zk/app/ZKToolbarController.h"
#include "zk/app/ZKUserDefaults.h"
#include "zk/app/ZKValueTransformer.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <filesystem>
#include <sstream>

namespace zk::app {

namespace {

// The Help menu's web-site item falls back to this when the info dictionary has no
// "ZKHyperlinkLocation" entry.
constexpr const char* kDefaultHomePage = "https://www.orvantis.com/";

// Colour sliders run over whole steps; their value is the step over this.
constexpr int kSliderSteps = 1000;
// A kept frame is believed only within these bounds.
constexpr int kFrameCoordinateLimit = 100000;
// A kept frame such as "0 0 0 500" or one 30000 wide fails these bounds and is ignored, so the
// window keeps its built size.
constexpr int kFrameSizeLimit = 20000;

// "x y width height" of a window frame, as kept in the defaults.
std::string frameString(const QRect& frame) {
    // A window at (40, 60) sized 1020 by 720 gives "40 60 1020 720", the form frameFromString
    // reads back.
    return std::to_string(frame.x()) + " " + std::to_string(frame.y()) + " " + std::to_string(frame.width()) + " " +
           std::to_string(frame.height());
}

// Needs exactly four integers and at most 64 characters of text. The numbers are read as long long
// and range-checked before the narrowing to int, so a huge number cannot wrap into an accepted
// value.
std::optional<QRect> frameFromString(const std::string& text) {
    if (text.size() > 64) return std::nullopt;
    std::istringstream in(text);
    long long x = 0, y = 0, w = 0, h = 0;
    if (!(in >> x >> y >> w >> h)) return std::nullopt;
    std::string rest;
    // Any token after the fourth number, as in "1 2 3 4 5", makes the whole text invalid.
    if (in >> rest) return std::nullopt;
    if (x < -kFrameCoordinateLimit || x > kFrameCoordinateLimit || y < -kFrameCoordinateLimit ||
        y > kFrameCoordinateLimit || w <= 0 || h <= 0 || w > kFrameSizeLimit || h > kFrameSizeLimit)
        return std::nullopt;
    return QRect(int(x), int(y), int(w), int(h));
}

// The main window: its close button asks the delegate to quit.
class ZKMainWindow : public QMainWindow {
public:
    // The delegate is not owned; it owns and deletes the window in its destructor.
    explicit ZKMainWindow(ZKApplicationDelegate* delegate) : mDelegate(delegate) {}
    void allowClose() { mClosing = true; }
    void setFrameChangedHandler(std::function<void()> handler) { mFrameChanged = std::move(handler); }

protected:
    // Once setFrameAutosaveName has installed a handler, each move or resize restarts the
    // delegate's frame-save timer.
    void moveEvent(QMoveEvent* event) override {
        QMainWindow::moveEvent(event);
        if (mFrameChanged) mFrameChanged();
    }
    void resizeEvent(QResizeEvent* event) override {
        QMainWindow::resizeEvent(event);
        if (mFrameChanged) mFrameChanged();
    }
    // Until allowClose, a close request is refused and turned into terminate on the next pass of
    // the event loop, where the quit can still be refused. applicationWillTerminate calls
    // allowClose before it closes the window itself.
    void closeEvent(QCloseEvent* event) override {
        if (mClosing) {
            event->accept();
            return;
        }
        event->ignore();
        QTimer::singleShot(0, mDelegate, [d = mDelegate] { d->terminate(); });
    }

private:
    ZKApplicationDelegate* mDelegate;
    bool mClosing = false;
    std::function<void()> mFrameChanged;
};

// Questions of opening the report store, as message boxes on the window.
class ZKMigrationAlerts : public ZKReportStoreMigrationUI {
public:
    // True only when the replace button, the alert's default return, is pressed; any other answer
    // cancels.
    bool askToReplace(const std::string& message, const std::string& informative, const std::string& replaceButton,
                      const std::string& cancelButton) override {
        auto alert = ZKSuppressibleAlert::alertWithMessageText(message, replaceButton, cancelButton, "", informative);
        alert->setAlertStyle(ZKSuppressibleAlert::Style::Critical);
        return alert->runModal() == ZKSuppressibleAlert::kDefaultReturn;
    }
    // The domain and code are not shown; the user sees the description, with the suggestion as
    // informative text and a single OK button.
    void presentError(const std::string&, int, const std::string& description, const std::string& suggestion) override {
        auto alert = ZKSuppressibleAlert::alertWithMessageText(description, "OK", "", "", suggestion);
        alert->runModal();
    }
};

} // namespace

// Registered values sit under what the user set, so a stored true for a warning key still
// suppresses it.
void ZKApplicationDelegate::initialize(ZKUserDefaults& defaults) {
    defaults.registerDefaults(zk::Value::dictionary({{kZKQuitAlwaysKeepsWindows, false},
                                                     {kZKSuppressBackupWarning, false},
                                                     {kZKSuppressProtectionWarning, false}}));
}

ZKApplicationDelegate::ZKApplicationDelegate(ZKUserDefaults& defaults) : mDefaults(defaults) {
    initialize(mDefaults);
    // terminate ends with this. It is kept as a replaceable function, so the quit can be swapped
    // without changing terminate.
    mExit = [](int code) { QApplication::exit(code); };
}

ZKApplicationDelegate::~ZKApplicationDelegate() {
    // Teardown order matters: the observer goes first and the frame handler is cleared, so moves
    // or resizes while the window is deleted never reach this object's timer. The processor
    // monitor is stopped before the window and its gauges are deleted.
    if (mObservesBling) ZKNotificationCenter::defaultCenter().removeObserver(this);
    if (auto* window = static_cast<ZKMainWindow*>(oMainWindow.data())) window->setFrameChangedHandler({});
    if (upUsage) upUsage->stopMonitoring();
    upUsage.reset();
    mSheet.reset();
    delete oMainWindow.data();
}

// Only Tests (0) and Tools (1) have category pages; the Reports page (2) and any other number give
// nullptr, as does a page not built yet.
ZKCategoryPage* ZKApplicationDelegate::categoryPage(int n) const { return n >= 0 && n < 2 ? mPages[n] : nullptr; }

// Answers the first page whose manager has a job running. The toolbar, the stage host and
// applicationShouldTerminate use a non-null answer as "a job runs".
ZKJobManager* ZKApplicationDelegate::runningJobManager() const {
    for (ZKCategoryPage* page : mPages)
        if (page && page->jobManager().isJobRunning()) return &page->jobManager();
    return nullptr;
}

ZKReportStore* ZKApplicationDelegate::reportStore() {
    // The flag is set before opening, so a failed open is never retried: no folder, or an opener
    // that answers nothing, leaves every later call with nullptr.
    if (!mStoreTried) {
        mStoreTried = true;
        // The folder follows mIsBootedFromDVD as it is at this first call;
        // applicationDidFinishLaunching sets it before the first category opens the store.
        std::string folder = ZKApplicationSupportFolder(kZKBundleName, mIsBootedFromDVD);
        if (!folder.empty()) {
            static ZKMigrationAlerts alerts;
            ZKReportStoreOpener opener(alerts);
            mStore = opener.open(folder, ZKReportStoreFileName(kZKBundleName));
        }
    }
    return mStore.get();
}

// The toolbar calls this the first time category n is needed. 0 and 1 give a job page that shares
// the stage host, 2 the reports page, which reaches the store through reportStore. Any other n
// gives nullptr and adds nothing to the container.
QWidget* ZKApplicationDelegate::loadCategory(int n) {
    QWidget* view = nullptr;
    if (n == 0 || n == 1) {
        auto* page = new ZKCategoryPage(n == 0 ? ZKCategoryPage::Kind::Tests : ZKCategoryPage::Kind::Tools, this, mStage);
        // Without an open store the page's job manager gets none.
        if (ZKReportStore* store = reportStore()) page->jobManager().setReportStore(store);
        mPages[n] = page;
        view = page;
    } else if (n == 2) {
        auto* reports = new ZKReportsPage([this] { return reportStore(); });
        mReportsPage = reports;
        view = reports;
    }
    if (view) oCategoryContainerView->addWidget(view);
    return view;
}

void ZKApplicationDelegate::buildWindow() {
    auto* window = new ZKMainWindow(this);
    oMainWindow = window;
    window->setObjectName("MainWindow");
    window->setWindowTitle(QString::fromStdString(ZKInfoDictionary::stringForKey("CFBundleName").empty()
                                                      ? std::string(kZKBundleName)
                                                      : ZKInfoDictionary::stringForKey("CFBundleName")));
    auto* central = new QWidget(window);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    oToolbarController = new ZKToolbarController(central);
    column->addWidget(oToolbarController);
    oCategoryContainerView = new QStackedWidget(central);
    oCategoryContainerView->setObjectName("CategoryContainer");
    oCategoryContainerView->setStyleSheet("#CategoryContainer { background: #dfe4ea; }");
    oCategoryContainerView->setMinimumHeight(330);
    // Above their minimum heights of 330 and 230, the category pages and the stage split the
    // column's spare height 3 to 2.
    column->addWidget(oCategoryContainerView, 3);
    mStage = new ZKStageHost(central);
    mStage->setMinimumHeight(230);
    column->addWidget(mStage, 2);

    auto* footer = new QWidget(central);
    footer->setObjectName("Footer");
    footer->setAttribute(Qt::WA_StyledBackground, true);
    footer->setStyleSheet("#Footer { background: qlineargradient(x1:0,y1:0,x2:0,y2:1, stop:0 #c9d0da, stop:1 #b3bcc8); }");
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(12, 4, 12, 4);
    oVersionText = new QLabel(footer);
    oCopyrightText = new QLabel(footer);
    oProcessorsTF = new QLabel(footer);
    oCPUActivityMatrix = new ZKProcessorGaugeView(footer);
    oCPUActivityMatrix->setFixedSize(160, 12);
    footerLayout->addWidget(oVersionText);
    oSettingsButton = new QPushButton("Settings", footer);
    oSettingsButton->setObjectName("SettingsButton");
    footerLayout->addWidget(oSettingsButton);
    footerLayout->addStretch(1);
    footerLayout->addWidget(oProcessorsTF);
    footerLayout->addWidget(oCPUActivityMatrix);
    footerLayout->addSpacing(16);
    footerLayout->addWidget(oCopyrightText);
    column->addWidget(footer);
    window->setCentralWidget(central);
    // Built after the footer because the panel connects to oSettingsButton.
    buildSettingsPanel();

    // Menus.
    QMenu* file = window->menuBar()->addMenu("&File");
    QAction* save = file->addAction("Save Reports");
    // Does nothing when the store was never opened; a failed save shows the store's error text.
    connect(save, &QAction::triggered, this, [this] {
        std::string error;
        if (mStore && !mStore->save(&error))
            QMessageBox::warning(oMainWindow, "Corvane Pro 6", QString::fromStdString(error));
    });
    oLoadUnloadProtectionMenuItem = file->addAction(QString::fromStdString(ZKLocalizedString("ZKProtectionInstallText")));
    connect(oLoadUnloadProtectionMenuItem, &QAction::triggered, this, [this] { loadUnloadProtection(); });
    file->addSeparator();
    QAction* quit = file->addAction("Quit Corvane Pro 6");
    quit->setShortcut(QKeySequence::Quit);
    connect(quit, &QAction::triggered, this, [this] { terminate(); });
    QMenu* help = window->menuBar()->addMenu("&Help");
    connect(help->addAction("Corvane Pro 6 Manual"), &QAction::triggered, this, [] {
        // The manual is looked for as "<resources>/<application name> Manual.pdf"; when the file
        // is missing the item does nothing.
        QString manual = QString::fromStdString(ZKAppResourcesDir()) + "/" + QApplication::applicationName() + " Manual.pdf";
        if (QFileInfo::exists(manual)) QDesktopServices::openUrl(QUrl::fromLocalFile(manual));
    });
    connect(help->addAction("Visit the Web Site"), &QAction::triggered, this, [] {
        std::string address = ZKInfoDictionary::stringForKey("ZKHyperlinkLocation");
        QDesktopServices::openUrl(QUrl(QString::fromStdString(address.empty() ? kDefaultHomePage : address)));
    });

    oToolbarController->setCategoryViewLoader([this](int n) { return loadCategory(n); });
    // Switching pages also refreshes the stage, so the new category's background scene comes up.
    oToolbarController->setCategoryViewSwitcher([this](QWidget* view) {
        if (view) oCategoryContainerView->setCurrentWidget(view);
        stageChanged();
    });
    oToolbarController->setRunningJobManagerProvider([this] { return runningJobManager(); });
    // A running job's stage stays shown even when another category is selected. Otherwise the
    // current category's manager is used, but only for Tests or Tools once built.
    mStage->setJobManagerProvider([this]() -> ZKJobManager* {
        if (ZKJobManager* running = runningJobManager()) return running;
        int n = oToolbarController->currentCategory();
        return (n == 0 || n == 1) && mPages[n] ? &mPages[n]->jobManager() : nullptr;
    });
    // A starting size only: setFrameAutosaveName may replace it with the kept frame.
    window->resize(1020, 720);
}

void ZKApplicationDelegate::buildSettingsPanel() {
    // A tool window of the main window, reached through the settings button.
    auto* panel = new QWidget(oMainWindow, Qt::Tool);
    oSettingsPanel = panel;
    panel->setObjectName("SettingsPanel");
    panel->setWindowTitle("Settings");
    auto* form = new QFormLayout(panel);
    // Start values: the framed boxes' own colours, so that the first answer
    // changes nothing.
    auto slider = [&](const char* label, double start, void (ZKApplicationDelegate::*handler)()) {
        auto* s = new QSlider(Qt::Horizontal, panel);
        s->setRange(0, kSliderSteps);
        // Start values round to the nearest step: 0.42 gives 420.5, which truncates to 420, and
        // 0.68 gives 680.
        s->setValue(int(start * kSliderSteps + 0.5));
        // Each move runs the slider's handler, which posts kZKBlingItOnBuddy; the observer added
        // at launch answers with blingForLife.
        connect(s, &QSlider::valueChanged, this, [this, handler] { (this->*handler)(); });
        form->addRow(label, s);
        return s;
    };
    oExperimentalMaskSlider = slider("Mask", 0.0, &ZKApplicationDelegate::handleExperimentalMaskSlider);
    oExperimentalRedSlider = slider("Red", 0.42, &ZKApplicationDelegate::handleExperimentalRedSlider);
    oExperimentalGreenSlider = slider("Green", 0.52, &ZKApplicationDelegate::handleExperimentalGreenSlider);
    oExperimentalBlueSlider = slider("Blue", 0.68, &ZKApplicationDelegate::handleExperimentalBlueSlider);
    oExperimentalAlphaSlider = slider("Alpha", 1.0, &ZKApplicationDelegate::handleExperimentalAlphaSlider);
    auto* power = new QPushButton("Show Power Source", panel);
    connect(power, &QPushButton::clicked, this, [this] { updatePowerCheckDisplay(); });
    form->addRow(power);
    panel->hide();
    connect(oSettingsButton, &QPushButton::clicked, panel, [panel] {
        panel->show();
        panel->raise();
    });
}

// The position as a fraction of the range, e.g. 420 on 0 to 1000 gives 0.42. A null slider or an
// empty range gives 0.
double ZKApplicationDelegate::sliderValue(const QSlider* slider) {
    if (!slider || slider->maximum() <= slider->minimum()) return 0.0;
    return double(slider->value() - slider->minimum()) / double(slider->maximum() - slider->minimum());
}

// Any one slider's move leads blingForLife to re-post all five values, not just this slider's.
void ZKApplicationDelegate::handleExperimentalMaskSlider() {
    ZKNotificationCenter::defaultCenter().postNotification(kZKBlingItOnBuddy, oExperimentalMaskSlider);
}
void ZKApplicationDelegate::handleExperimentalRedSlider() {
    ZKNotificationCenter::defaultCenter().postNotification(kZKBlingItOnBuddy, oExperimentalRedSlider);
}
void ZKApplicationDelegate::handleExperimentalGreenSlider() {
    ZKNotificationCenter::defaultCenter().postNotification(kZKBlingItOnBuddy, oExperimentalGreenSlider);
}
void ZKApplicationDelegate::handleExperimentalBlueSlider() {
    ZKNotificationCenter::defaultCenter().postNotification(kZKBlingItOnBuddy, oExperimentalBlueSlider);
}
void ZKApplicationDelegate::handleExperimentalAlphaSlider() {
    ZKNotificationCenter::defaultCenter().postNotification(kZKBlingItOnBuddy, oExperimentalAlphaSlider);
}

// Each notice carries the slider as sender and its 0 to 1 fraction as value.
void ZKApplicationDelegate::postSliderNotice(const char* name, QSlider* slider) {
    if (!slider) return;
    ZKNotificationCenter::defaultCenter().postNotification(name, slider, zk::Value(sliderValue(slider)));
}

void ZKApplicationDelegate::blingForLife() {
    postSliderNotice(kZKBlingMaskUpdate, oExperimentalMaskSlider);
    postSliderNotice(kZKBlingAlphaUpdate, oExperimentalAlphaSlider);
    postSliderNotice(kZKBlingRedUpdate, oExperimentalRedSlider);
    postSliderNotice(kZKBlingGreenUpdate, oExperimentalGreenSlider);
    postSliderNotice(kZKBlingBlueUpdate, oExperimentalBlueSlider);
}

// Shows the power description in the window's title; with nothing to report the title stays as it
// is.
void ZKApplicationDelegate::updatePowerCheckDisplay() {
    if (!oMainWindow) return;
    if (std::optional<std::string> power = zk::ZKMachineProperties::powerProperties())
        oMainWindow->setWindowTitle(QString::fromStdString(*power));
}

void ZKApplicationDelegate::setFrameAutosaveName(const std::string& name) {
    auto* window = static_cast<ZKMainWindow*>(oMainWindow.data());
    if (!window) return;
    mFrameAutosaveName = name;
    // An empty name stops the saving; mFrameAutosaveName is still cleared, so saveWindowFrame does
    // nothing.
    if (name.empty()) {
        window->setFrameChangedHandler({});
        return;
    }
    const zk::Value& kept = mDefaults.objectForKey(frameDefaultsKey(name));
    if (kept.isString()) {
        if (std::optional<QRect> frame = frameFromString(kept.toString())) {
            // A frame that no screen shows any more is not taken.
            bool onScreen = QApplication::screens().isEmpty();
            for (QScreen* screen : QApplication::screens())
                onScreen = onScreen || screen->availableGeometry().intersects(*frame);
            if (onScreen) window->setGeometry(*frame);
        }
    }
    // The timer is created once and is single-shot, so repeated moves restart it; a drag writes
    // the defaults once, 500 ms after the last move.
    if (!mFrameSaveTimer) {
        mFrameSaveTimer = new QTimer(this);
        mFrameSaveTimer->setSingleShot(true);
        mFrameSaveTimer->setInterval(500);
        connect(mFrameSaveTimer, &QTimer::timeout, this, [this] { saveWindowFrame(); });
    }
    window->setFrameChangedHandler([this] { mFrameSaveTimer->start(); });
}

void ZKApplicationDelegate::saveWindowFrame() {
    if (mFrameSaveTimer) mFrameSaveTimer->stop();
    // Writes only when the frame changed, since setObject writes the defaults file at once.
    if (mFrameAutosaveName.empty() || !oMainWindow) return;
    std::string key = frameDefaultsKey(mFrameAutosaveName);
    std::string frame = frameString(oMainWindow->geometry());
    const zk::Value& kept = mDefaults.objectForKey(key);
    if (kept.isString() && kept.toString() == frame) return;
    mDefaults.setObject(key, zk::Value(frame));
}

void ZKApplicationDelegate::applicationDidFinishLaunching() {
    // Next-version notice: opened with the desktop's viewer (no shell involved).
    std::string shortVersion = ZKInfoDictionary::stringForKey("CFBundleShortVersionString");
    {
        QStringList parts = QString::fromStdString(shortVersion).split('.');
        // "6.0.7" or "6.0.12" qualify, "6.1.0" and "6.0" do not. The flag is set even when the
        // notice file is missing, so the check passes at most once.
        if (parts.size() >= 3 && parts[0] == "6" && parts[1] == "0" && parts[2].toInt() >= 7 &&
            !mDefaults.boolForKey(kZKPro7UpgradeAlert)) {
            QString notice = QString::fromStdString(ZKAppResourcesDir()) + "/Introducing Pro7.pdf";
            if (QFileInfo::exists(notice)) QDesktopServices::openUrl(QUrl::fromLocalFile(notice));
            mDefaults.setBool(kZKPro7UpgradeAlert, true);
        }
    }
    ZKRegisterApplicationValueTransformers();
    // buildWindow must run before anything below touches the footer labels, the toolbar or the
    // stage.
    buildWindow();
    // Set before selectCategory(0) builds the Tests page, which opens the report store in the
    // folder this flag chooses.
    mIsBootedFromDVD = ZKPreflightChecks::appIsRunningOnDVD();

    std::string build = ZKFormat(ZKLocalizedString("Build %@"), {ZKInfoDictionary::stringForKey("CFBundleVersion")});
    oVersionText->setText(QString::fromStdString(ZKFormat(ZKLocalizedString("Version %@ (%@)"), {shortVersion, build})));
    applyStyle(oVersionText, ZKTextAttributes::settingsForFontSize(10.0, 1, kZKAlignLeft));
    oCopyrightText->setText(QString::fromStdString(ZKInfoDictionary::stringForKey("ZKCopyrightString")));
    applyStyle(oCopyrightText, ZKTextAttributes::settingsForFontSize(10.0, 1, kZKAlignRight));

    // Every framed box set up from now on takes the sliders' colours.
    if (!mObservesBling) {
        mObservesBling = true;
        ZKNotificationCenter::defaultCenter().addObserver(
            this, kZKBlingItOnBuddy, [this](const std::string&, const void*, const zk::Value&) { blingForLife(); });
    }
    oSettingsButton->hide();
    if (QScreen* screen = QApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        // Centres the window on the primary screen's usable area. A valid kept frame applied by
        // setFrameAutosaveName next overrides this.
        oMainWindow->move(area.center() - QPoint(oMainWindow->width() / 2, oMainWindow->height() / 2));
    }
    setFrameAutosaveName("MainWindow");

    if (ZKPreflightChecks::isBootedFromBerth()) {
        std::error_code ec;
        // Errors go to ec and are ignored, so a missing file or a refused removal does not stop
        // the launch.
        std::filesystem::remove(zk::SystemPaths::path("/var/vm/sleepimage"), ec);
    }
    // Device jobs reach the device server's factory (the server starts on the first one).
    ZKDevkeepDeviceAccess::install();
    // The live device list, and the machine's profile that the Tests
    // category's hardware stage waits for before device lists unlock; the
    // stage comes up with the first category below, so it is attached first.
    ZKTrackerDeviceList::startTracking();
    // A profiler set in mProfiler takes the shared instance's place.
    zk::ZKSystemProfiler& profiler = mProfiler ? *mProfiler : zk::ZKSystemProfiler::sharedInstance();
    ZKHardwareStagehand::attachToProfiler(profiler);
    profiler.gatherSystemProfilerData(false);
    // This builds the Tests page and opens the store; its hardware stage comes up already attached
    // to the profiler.
    oToolbarController->selectCategory(0);
    oMainWindow->show();
    oMainWindow->raise();
    oMainWindow->activateWindow();
    updateProtectionMenuTitle();
    startProcessorGauges();
    // The answer is unused here; the call only starts the chain of start-up sheets on the shown
    // window.
    hasSystemCapabilities();
    // The desktop notices register after the window is up.
    QTimer::singleShot(0, this, [this] {
        ZKPro5Growl::growlDelegate().setActivateHandler([this] {
            if (oMainWindow) {
                oMainWindow->raise();
                oMainWindow->activateWindow();
            }
        });
    });
}

void ZKApplicationDelegate::updateProtectionMenuTitle() {
    if (!oLoadUnloadProtectionMenuItem) return;
    bool installed = ZKDaemonManager::isPaneInstalled();
    oLoadUnloadProtectionMenuItem->setText(
        QString::fromStdString(ZKLocalizedString(installed ? "ZKProtectionRemoveText" : "ZKProtectionInstallText")));
}

void ZKApplicationDelegate::startProcessorGauges() {
    // Only one monitor is started; later calls keep the first.
    if (upUsage) return;
    upUsage = std::make_unique<zk::ZKUProcessors>();
    upUsage->setDelegate(this);
    // Samples are handed to the main thread without waiting there: stopping
    // the monitor (which joins its thread) can never block on the window.
    upUsage->setMainThreadPoster([this](std::function<void()> work) {
        // Work posted from the main thread runs inline; from the monitor's thread it is queued and
        // never waited on.
        if (QThread::currentThread() == thread()) work();
        else QMetaObject::invokeMethod(this, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
    });
    // The first sample fills the gauges before periodic monitoring starts; without one the gauges
    // are configured but left unfilled.
    auto first = upUsage->checkCPUUsage();
    unsigned n = upUsage->numCPUs();
    oProcessorsTF->setText(QString::fromStdString(
        ZKFormat(ZKLocalizedString("processorMeterLabelFormatString"), {ZKLocalizedString("Cores: "), std::to_string(n)})));
    applyStyle(oProcessorsTF, ZKTextAttributes::settingsForFontSize(10.0, 1, kZKAlignRight));
    oCPUActivityMatrix->model().configure(n);
    if (first) oCPUActivityMatrix->model().updateProcessorUsage(&*first);
    oCPUActivityMatrix->refresh();
    upUsage->startMonitoringUsage(2.0f);
}

void ZKApplicationDelegate::updateProcessorUsage(const std::vector<float>& usage) {
    // Samples are dropped while setGaugeUpdate(false) is in force, and the view repaints only when
    // the model reports a change.
    if (!mIsGaugeActive) return;
    if (oCPUActivityMatrix->model().updateProcessorUsage(&usage)) oCPUActivityMatrix->refresh();
}

void ZKApplicationDelegate::processorUsageFailed(const std::string& description, const std::string& suggestion) {
    // Queued, because the failure can be reported off the main thread. It does nothing once
    // terminate has run, and the sheet's only button quits.
    QMetaObject::invokeMethod(this, [this, description, suggestion] {
        if (mTerminated) return;
        auto alert = ZKSuppressibleAlert::alertWithMessageText(description, "Quit Application", "", "", suggestion);
        alert->setAlertStyle(ZKSuppressibleAlert::Style::Critical);
        showSheet(std::move(alert), [this](int) { terminate(); });
    }, Qt::QueuedConnection);
}

void ZKApplicationDelegate::setGaugeUpdate(bool active) {
    mIsGaugeActive = active;
    if (oCPUActivityMatrix) oCPUActivityMatrix->model().setGaugeUpdate(active);
}

void ZKApplicationDelegate::showSheet(std::unique_ptr<ZKSuppressibleAlert> alert, std::function<void(int)> done) {
    // Every sheet of the delegate goes through the one mSheet slot; how a sheet already up is
    // handled is left to presentInSlot.
    ZKSuppressibleAlert::presentInSlot(mSheet, std::move(alert), oMainWindow, std::move(done));
}

void ZKApplicationDelegate::afterDelay(std::function<void()> work) {
    QTimer::singleShot(mCheckDelayMs, this, std::move(work));
}

bool ZKApplicationDelegate::hasSystemCapabilities() {
    bool minimumMet = ZKPreflightChecks::isMinimumSystemRequirementMet();
    // The flag is read again here, so the backup sheet's checkbox below follows the current value.
    mIsBootedFromDVD = ZKPreflightChecks::appIsRunningOnDVD();
    // Below the minimum, only quitting is offered. The protection check still runs unless
    // suppressed, and the chain stops here.
    if (!minimumMet) {
        auto alert = ZKSuppressibleAlert::alertWithMessageText(
            "Upgrade Required", "Quit Application", "", "",
            "Corvane Pro 6 requires " + ZKInfoDictionary::stringForKey("ZKMinimumSystemRequirement"));
        alert->setAlertStyle(ZKSuppressibleAlert::Style::Critical);
        showSheet(std::move(alert), [this](int) { terminate(); });
        if (!mDefaults.boolForKey(kZKSuppressProtectionWarning)) validateProtectionDaemon();
        return false;
    }
    if (!ZKPreflightChecks::isRunningOnTestedSystem()) {
        std::string message =
            ZKFormat(ZKLocalizedString("Corvane Pro 6 (version %@) has not been tested with Mac OS X %@"),
                     {ZKInfoDictionary::stringForKey("CFBundleShortVersionString"),
                      ZKPreflightChecks::getCurrentSystemString().value_or("")});
        auto alert = ZKSuppressibleAlert::alertWithMessageText(
            message, "Ignore", "Quit Application", "", "Please confirm that you are running the latest version of the program.");
        // On an untested system the chain pauses here; handleSystemVersionAlert continues it if
        // the user chooses Ignore.
        showSheet(std::move(alert), [this](int code) { handleSystemVersionAlert(code); });
        return false;
    }
    if (!mDefaults.boolForKey(kZKSuppressBackupWarning)) displayBackupWarningSheet();
    else if (!mDefaults.boolForKey(kZKSuppressProtectionWarning)) validateProtectionDaemon();
    return true;
}

void ZKApplicationDelegate::handleSystemVersionAlert(int returnCode) {
    // Ignore is the default return; Quit Application, or any other code, ends the application.
    if (returnCode != ZKSuppressibleAlert::kDefaultReturn) {
        terminate();
        return;
    }
    // After mCheckDelayMs the same order resumes: the backup warning when not suppressed,
    // otherwise the protection check when not suppressed.
    afterDelay([this] {
        if (!mDefaults.boolForKey(kZKSuppressBackupWarning)) displayBackupWarningSheet();
        else if (!mDefaults.boolForKey(kZKSuppressProtectionWarning)) validateProtectionDaemon();
    });
}

void ZKApplicationDelegate::displayBackupWarningSheet() {
    auto alert = ZKSuppressibleAlert::alertWithMessageText("You should always backup before using any disk utility.",
                                                           "Continue", "", "", "");
    alert->setAlertStyle(ZKSuppressibleAlert::Style::Critical);
    // Running from startup media offers no checkbox, so the warning cannot be suppressed there.
    if (!mIsBootedFromDVD) {
        alert->setShowsCheckbox(true);
        alert->setCheckboxText("Do not show this message again");
        alert->setCheckboxState(0);
    }
    ZKSuppressibleAlert* sheet = alert.get();
    showSheet(std::move(alert), [this, sheet](int) {
        // Stores the suppression only when the box is ticked (state 1). The protection check
        // follows after the delay unless it is suppressed.
        mDefaults.setBool(kZKSuppressBackupWarning, sheet->checkboxState() == 1);
        if (!mDefaults.boolForKey(kZKSuppressProtectionWarning)) afterDelay([this] { validateProtectionDaemon(); });
    });
}

void ZKApplicationDelegate::validateProtectionDaemon() {
    ZKDaemonManager::sharedInstance().validateProtectionDaemon(oMainWindow, true, oLoadUnloadProtectionMenuItem);
    // The menu title becomes the remove text once the pane is found installed after validation.
    if (ZKDaemonManager::isPaneInstalled() && oLoadUnloadProtectionMenuItem)
        oLoadUnloadProtectionMenuItem->setText(QString::fromStdString(ZKLocalizedString("ZKProtectionRemoveText")));
}

void ZKApplicationDelegate::loadUnloadProtection() {
    // Not installed: the daemon manager runs its install flow, with false where start-up passes
    // true.
    if (!ZKDaemonManager::isPaneInstalled()) {
        ZKDaemonManager::sharedInstance().validateProtectionDaemon(oMainWindow, false, oLoadUnloadProtectionMenuItem);
        return;
    }
    auto alert = ZKSuppressibleAlert::alertWithMessageText(ZKLocalizedString("ZKProtectionUnloadTitle"), "Remove",
                                                           "Cancel", "", ZKLocalizedString("ZKProtectionUnloadMessage"));
    showSheet(std::move(alert), [this](int code) {
        // Codes below 1 leave the protection in place; otherwise it is removed and the menu title
        // updated.
        if (code < 1) return;
        ZKDaemonManager::sharedInstance().removeProtection();
        updateProtectionMenuTitle();
    });
}

bool ZKApplicationDelegate::applicationShouldTerminate() {
    // Refused outright while any job runs; no question is asked.
    if (runningJobManager()) return false;
    if (mStore) {
        // Cancelled jobs leave no record. Every job's record was saved when it
        // ended, so this deletes and saves even when nothing else changed.
        std::string error;
        // On a failed save, quitting goes on unless the user picks "Don't Quit".
        if (!mStore->deleteCanceledJobsAndSave(&error)) {
            QMessageBox box(QMessageBox::Warning, "Corvane Pro 6", "The reports could not be saved.",
                            QMessageBox::NoButton, oMainWindow);
            box.setInformativeText(QString::fromStdString(error));
            QPushButton* stay = box.addButton("Don't Quit", QMessageBox::RejectRole);
            box.addButton("Quit Anyway", QMessageBox::AcceptRole);
            box.exec();
            if (box.clickedButton() == static_cast<QAbstractButton*>(stay)) return false;
        }
    }
    return true;
}

void ZKApplicationDelegate::applicationWillTerminate() {
    // Order matters: the monitor stops first, then the frame is saved while the window still has
    // its geometry. allowClose comes before close, or closeEvent would turn the close into another
    // terminate.
    if (upUsage) upUsage->stopMonitoring();
    saveWindowFrame();
    if (auto* window = static_cast<ZKMainWindow*>(oMainWindow.data())) {
        window->allowClose();
        window->close();
    }
    if (zk::ZKDevNodeAccessFactory::isFactoryActive()) zk::ZKDevNodeAccessFactory::exitBackend();
}

void ZKApplicationDelegate::terminate() {
    // mTerminated is set only once quitting is allowed, so a refused quit can be tried again. Once
    // set, later close requests and failure sheets do nothing.
    if (mTerminated || !applicationShouldTerminate()) return;
    mTerminated = true;
    applicationWillTerminate();
    if (mExit) mExit(0);
}

void ZKApplicationDelegate::updateQueueWithJobList(const std::vector<ZKJobTicketPtr>& tickets) {
    // The queue strip is updated before the stage refresh, so the stage follows the new job list.
    oToolbarController->queueController()->updateQueueWithJobList(tickets);
    mStage->refresh();
}

void ZKApplicationDelegate::setQueueHidden(bool hidden) {
    oToolbarController->queueController()->setHidden(hidden);
    // Called again with the toolbar's current expansion, so the toolbar is laid out again with the
    // queue's new visibility.
    oToolbarController->showToolbar(oToolbarController->isExpanded());
}

void ZKApplicationDelegate::showToolbar(bool flag) {
    oToolbarController->showToolbar(flag);
    mStage->refresh();
}

void ZKApplicationDelegate::postTaskFinished(const std::string& jobName, const std::string& status) {
    // The job name and status pass through localization before they fill the notice's format.
    ZKPro5Growl::growlDelegate().postTaskFinishedWithDescription(
        ZKFormat(ZKLocalizedString("growlTaskFormatString"), {ZKLocalizedString(jobName), ZKLocalizedString(status)}));
    mStage->refresh();
}

void ZKApplicationDelegate::beep() { QApplication::beep(); }

void ZKApplicationDelegate::stageChanged() {
    // mStage is null until buildWindow has run.
    if (mStage) mStage->refresh();
}

} // namespace zk::app
