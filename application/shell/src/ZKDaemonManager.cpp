/*
 * Handles the protection preference pane that the app carries among its resources. It checks
 * whether a pane is installed in the user or the local pane folder, offers to install or update it
 * through sheets, and runs an installer helper inside the carried pane to copy it. It opens the
 * installed pane when a distributed notification arrives. One shared instance keeps the sheet
 * slot, the observer token and the last process id found for the preferences process. It can also
 * launch a removal tool through the security service and send a word to the daemon through a
 * distributed-objects proxy.
 */
#include "zk/app/ZKDaemonManager.h"

#include "zk/PropertyList.h"
#include "zk/SystemPaths.h"
#include "zk/ZKSecurityService.h"
#include "zk/app/ZKInfoDictionary.h"
#include "zk/app/ZKLocalizedStrings.h"
#include "zk/app/ZKPreflightChecks.h"
#include "zk/app/ZKSuppressibleAlert.h"
#include "zk/app/ZKUserDefaults.h"
#include "zk/dobjects/DistributedNotificationCenter.h"
#include "zk/dobjects/Proxy.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QThread>
#include <QUrl>

#include <csignal>
#include <unistd.h>
#include <filesystem>
#include <fstream>

namespace zk::app {

namespace {

// Fallback names, used when the info dictionary gives none or when the helper's path inside the
// pane is built.
constexpr const char* kDefaultPaneName = "Corvane Protection.prefPane";
constexpr const char* kInstallerName = "CorvaneProStartup";
constexpr const char* kSystemPreferencesName = "System Preferences";

// A pane is a bundle directory, so being a directory is the test. The error_code form returns
// false for a missing path instead of throwing.
bool isPackage(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(path, ec);
}

// Returns empty when the Info.plist cannot be read or is not a dictionary. An empty installed
// version makes the installed pane count as out of date.
std::string bundleVersion(const std::string& pane) {
    auto read = zk::plist::readFile(pane + "/Contents/Info.plist");
    if (!read || !read.value->isDictionary()) return "";
    return (*read.value)["CFBundleVersion"].toString();
}

// Creation time of a pane (its change time where the file system keeps no birth time).
std::optional<std::filesystem::file_time_type> createdAt(const std::string& path) {
    // A missing path or a failed read gives nullopt, and that switches off the time comparison in
    // validateProtectionDaemon.
    std::error_code ec;
    auto t = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return t;
}

} // namespace

// The carried pane's path is fixed once, when the shared instance is first built.
ZKDaemonManager::ZKDaemonManager() { mCarriedPane = ZKAppResourcesDir() + "/" + paneFileName(); }

ZKDaemonManager& ZKDaemonManager::sharedInstance() {
    // Function-local static: it is built on first use, and that construction is thread-safe under
    // C++11.
    static ZKDaemonManager manager;
    return manager;
}

std::string ZKDaemonManager::paneFileName() {
    // The info dictionary can override the pane's file name. An empty value falls back to the
    // default.
    std::string name = ZKInfoDictionary::stringForKey("ZKProtectionPreferencePaneName");
    return name.empty() ? kDefaultPaneName : name;
}

std::string ZKDaemonManager::localPaneFolder() { return zk::SystemPaths::path("/Library/PreferencePanes"); }

std::string ZKDaemonManager::userPaneFolder() {
    std::string home = zk::SystemPaths::userDataHome();
    // With no user data home the folder is empty, and installedPanePath skips it.
    return home.empty() ? std::string() : home + "/PreferencePanes";
}

std::string ZKDaemonManager::installedPanePath() {
    // The user folder is checked first, so a user-level install wins when both folders hold the
    // pane. An empty result means neither holds it.
    for (const std::string& folder : {userPaneFolder(), localPaneFolder()}) {
        if (folder.empty()) continue;
        std::string candidate = folder + "/" + paneFileName();
        if (isPackage(candidate)) return candidate;
    }
    return "";
}

std::string ZKDaemonManager::installerPath() const {
    // The installer sits inside the carried pane, so without the carried pane there is no
    // installer either.
    return mCarriedPane + "/Contents/PlugIns/" + kInstallerName + ".app/Contents/MacOS/" + kInstallerName;
}

std::string ZKDaemonManager::unwardenPath() const {
    // An explicitly set path wins. Otherwise the tool is expected next to the application's
    // executable.
    if (!mUnwardenPath.empty()) return mUnwardenPath;
    return QCoreApplication::applicationDirPath().toStdString() + "/Unwarden";
}

// A null action is ignored. The title reflects whether a pane is installed at the moment of the
// call.
void ZKDaemonManager::titleMenuItem(QAction* item) {
    if (!item) return;
    item->setText(QString::fromStdString(ZKLocalizedString(isPaneInstalled() ? "ZKProtectionRemoveText"
                                                                              : "ZKProtectionInstallText")));
}

void ZKDaemonManager::showSheet(QWidget* window, std::unique_ptr<ZKSuppressibleAlert> alert, std::function<void(int)> done) {
    ZKSuppressibleAlert::presentInSlot(mSheet, std::move(alert), window, std::move(done));
}

void ZKDaemonManager::validateProtectionDaemon(QWidget* window, bool doSuppressBox, QAction* menuItem) {
    std::string root = ZKPreflightChecks::rootVolumeDisplayName();
    // On the two named root volumes, or when the app runs from a DVD, no sheet is shown. The
    // cleanup for the first name still runs at the end.
    bool skip = root == "vBerth" || root == "Mac OS X Basic" || ZKPreflightChecks::appIsRunningOnDVD();
    if (!skip) {
        std::string installed = installedPanePath();
        if (installed.empty() && ::access(installerPath().c_str(), X_OK) != 0) {
            // This build carries no installer: nothing can be offered.
        } else if (installed.empty()) {
            auto alert = ZKSuppressibleAlert::alertWithMessageText(ZKLocalizedString("ZKProtectionInstallTitle"), "Install",
                                                                   "Cancel", "", ZKLocalizedString("ZKProtectionInstallMessage"));
            // The suppression checkbox is offered only when the caller asks for it, and it starts
            // unchecked.
            if (doSuppressBox) {
                alert->setShowsCheckbox(true);
                alert->setCheckboxText("Do not show this message again");
                alert->setCheckboxState(0);
            }
            // A raw pointer is kept because ownership of the alert moves into the sheet slot on
            // the next call.
            ZKSuppressibleAlert* sheet = alert.get();
            // QPointer turns into null if the menu action is deleted before the user answers, and
            // titleMenuItem ignores null.
            QPointer<QAction> item(menuItem);
            showSheet(window, std::move(alert), [this, sheet, item](int code) {
                auto& defaults = ZKUserDefaults::standardUserDefaults();
                // Any code of 1 or above installs the pane and clears the suppression setting.
                // Otherwise the checkbox state is stored only when the checkbox was shown.
                if (code >= 1) {
                    copyDaemonToRootPrefPanes();
                    // The title says what the pane's state is now, whatever the installer answered.
                    titleMenuItem(item);
                    defaults.setBool(kZKSuppressProtectionWarning, false);
                } else if (sheet->showsCheckbox()) {
                    defaults.setBool(kZKSuppressProtectionWarning, sheet->checkboxState() == 1);
                }
            });
        } else {
            std::string carriedVersion = bundleVersion(mCarriedPane);
            std::string installedVersion = bundleVersion(installed);
            auto carriedTime = createdAt(mCarriedPane);
            auto installedTime = createdAt(installed);
            // The installed pane is current when its version is known, it matches the carried
            // version, and it is not older than the carried pane. For example, both at version "5"
            // but with the installed pane created before the carried one, the pane is not current
            // and an update is offered. If either time is missing, the versions alone decide.
            bool current = !installedVersion.empty() && carriedVersion == installedVersion &&
                           !(carriedTime && installedTime && *installedTime < *carriedTime);
            // An update is offered only when the carried pane really exists to copy from.
            if (!current && isPackage(mCarriedPane)) {
                auto alert = ZKSuppressibleAlert::alertWithMessageText(ZKLocalizedString("ZKProtectionUpdateTitle"), "Update",
                                                                       "Cancel", "", ZKLocalizedString("ZKProtectionUpdateMessage"));
                QPointer<QAction> item(menuItem);
                showSheet(window, std::move(alert), [this, item](int code) {
                    if (code != ZKSuppressibleAlert::kDefaultReturn) return;
                    // A running preferences process is sent SIGTERM, then polled up to 100 times
                    // at 100 ms, about 10 seconds. The copy goes ahead whether or not the process
                    // has ended.
                    if (isSystemPreferencesRunning() && mSystemPreferencesPid > 0) {
                        ::kill(mSystemPreferencesPid, SIGTERM);
                        for (int i = 0; i < 100 && isSystemPreferencesRunning(); ++i) QThread::msleep(100);
                    }
                    copyDaemonToRootPrefPanes();
                    titleMenuItem(item);
                });
            }
        }
    }
    // Runs after the checks, including when they were skipped.
    if (root == "vBerth") {
        std::error_code ec;
        std::filesystem::remove(zk::SystemPaths::path("/var/vm/sleepimage"), ec);
    }
}

// The observer is registered before the installer starts, so a notification sent while it runs is
// not missed. Any earlier observer is removed first, so runPreferencePane is not queued twice.
bool ZKDaemonManager::copyDaemonToRootPrefPanes() {
    auto& center = zk::dobjects::DistributedNotificationCenter::defaultCenter();
    if (mPaneObserver) center.removeObserver(mPaneObserver);
    mPaneObserver = center.addObserver("runPreferencePane", [this](const zk::dobjects::Notification&) {
        // The notification handler queues the work onto the application object's thread instead of
        // opening the pane inside the handler.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [this] { runPreferencePane(); }, Qt::QueuedConnection);
    });
    QProcess installer;
    installer.setProgram(QString::fromStdString(installerPath()));
    installer.setArguments({"-copy", QString::fromStdString(mCarriedPane), QString::fromStdString(localPaneFolder())});
    installer.start();
    // Allows 5 seconds for the installer to start, then blocks the calling thread until it exits.
    // Only a normal exit with code 0 counts as success.
    bool ok = installer.waitForStarted(5000) && installer.waitForFinished(-1) &&
              installer.exitStatus() == QProcess::NormalExit && installer.exitCode() == 0;
    // On failure the observer is dropped, so no later notification opens the pane.
    if (!ok && mPaneObserver) {
        center.removeObserver(mPaneObserver);
        mPaneObserver = 0;
    }
    return ok;
}

void ZKDaemonManager::runPreferencePane() {
    // One-shot: the observer is removed before the pane is opened.
    if (mPaneObserver) {
        zk::dobjects::DistributedNotificationCenter::defaultCenter().removeObserver(mPaneObserver);
        mPaneObserver = 0;
    }
    std::string pane = installedPanePath();
    // Opens the pane path found after installation, if there is one.
    if (!pane.empty()) QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(pane)));
}

void ZKDaemonManager::removeProtection() {
    std::error_code ec;
    std::string tool = unwardenPath();
    // When the tool is missing, nothing is launched.
    if (!std::filesystem::exists(tool, ec)) return;
    std::vector<std::string> none;
    // The tool is launched with an empty argument list under the shared right.
    zk::ZKSecurityService::defaultSecurityService().launchHelperTool(tool, &none, zk::kZKSharedRightName);
}

bool ZKDaemonManager::isSystemPreferencesRunning() {
    std::error_code ec;
    int seen = 0;
    // Scans the process root, stopping on an error or after 100000 entries.
    for (std::filesystem::directory_iterator it(zk::SystemPaths::procRoot(), ec), end; !ec && it != end && seen < 100000;
         it.increment(ec), ++seen) {
        std::string pidText = it->path().filename().string();
        // Only entries whose names are all digits are process ids.
        if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline(it->path() / "cmdline", std::ios::binary);
        std::string argv0;
        // argv[0] is the first NUL-terminated field of cmdline, and it is compared without its
        // directories. For example, "/usr/bin/x" compares as "x".
        std::getline(cmdline, argv0, '\0');
        auto slash = argv0.find_last_of('/');
        if ((slash == std::string::npos ? argv0 : argv0.substr(slash + 1)) == kSystemPreferencesName) {
            // The matching pid is stored so that the update callback can signal that process.
            mSystemPreferencesPid = std::stoi(pidText);
            return true;
        }
    }
    return false;
}

std::string ZKDaemonManager::daemonConnectionName() {
    std::string name = ZKInfoDictionary::stringForKey("ZKProtectionDaemonName");
    // The daemon name comes from the info dictionary, or a fixed default, and a fixed prefix is
    // put in front of it.
    return "com.orvantis." + (name.empty() ? std::string("CorvaneProDaemon") : name);
}

void ZKDaemonManager::sendMessageToDaemon(const std::string& word) {
    auto proxy = zk::dobjects::Proxy::rootProxyForName(daemonConnectionName());
    // When no proxy can be reached, the word is dropped without an error.
    if (!proxy) return;
    // The word is sent as the only element of the argument array.
    proxy->send("messageXmitRcvr", zk::Array{zk::Value(word)});
}

} // namespace zk::app
