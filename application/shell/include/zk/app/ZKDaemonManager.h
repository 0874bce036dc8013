// The protection feature's settings panel ("Corvane Protection.prefPane"):
// checks whether it is installed and current, offers to install or update it
// in a sheet on the main window, runs its installer CorvaneProStartup (which
// asks for administrator rights itself), removes it through Unwarden started
// by the launcher of privileged tools, and sends one-way command words to the
// protection daemon when it runs.
#pragma once

#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QAction;
class QWidget;

namespace zk::app {

class ZKSuppressibleAlert;

class ZKDaemonManager {
public:
    static ZKDaemonManager& sharedInstance();

    // The installed pane: the user's folder first, then the machine's; "" when none.
    static std::string installedPanePath();
    static bool isPaneInstalled() { return !installedPanePath().empty(); }
    // "/Library/PreferencePanes" (under the root prefix).
    static std::string localPaneFolder();
    static std::string userPaneFolder();
    static std::string paneFileName();

    // The launch and menu check: offers to install (with the do-not-show-again
    // checkbox when `doSuppressBox`) or to update. The menu item's title
    // follows whether the pane is installed afterwards.
    void validateProtectionDaemon(QWidget* window, bool doSuppressBox, QAction* menuItem);
    // Runs the installer and waits for it; true when it reported success.
    bool copyDaemonToRootPrefPanes();
    // Runs Unwarden through the launcher of privileged tools (which waits for it).
    void removeProtection();
    bool isSystemPreferencesRunning();

    // A one-way command word to the protection daemon's root object; nothing
    // when the daemon does not answer. Never blocks on a reply.
    static void sendMessageToDaemon(const std::string& word);
    static std::string daemonConnectionName();

    // The pane the application carries (its resource folder by default).
    void setCarriedPanePath(std::string path) { mCarriedPane = std::move(path); }
    const std::string& carriedPanePath() const { return mCarriedPane; }
    // The installer inside the carried pane.
    std::string installerPath() const;
    // Unwarden next to the executable.
    void setUnwardenPath(std::string path) { mUnwardenPath = std::move(path); }
    std::string unwardenPath() const;
    // The sheet shown now (tests press its buttons).
    ZKSuppressibleAlert* currentSheet() const { return mSheet.get(); }
    // Opens the installed pane (the installer's "runPreferencePane" notice).
    void runPreferencePane();

private:
    ZKDaemonManager();
    void showSheet(QWidget* window, std::unique_ptr<ZKSuppressibleAlert> alert, std::function<void(int)> done);
    void titleMenuItem(QAction* item);

    std::string mCarriedPane;
    std::string mUnwardenPath;
    std::unique_ptr<ZKSuppressibleAlert> mSheet;
    std::uint64_t mPaneObserver = 0;
    int mSystemPreferencesPid = 0;
};

} // namespace zk::app
