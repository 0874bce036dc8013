/*
 * Tests the protection-daemon manager in two ways. The first builds fake carried panes whose
 * installer script fails or succeeds, then checks the sheet the menu validation shows and the menu
 * item's title after Install is clicked. The second vends a fake daemon object on a server thread
 * with its own run loop and checks that a command word arrives. Before the daemon exists, sending
 * must return within three seconds.
 */
#include "zk/SystemPaths.h"
#include "zk/app/ZKDaemonManager.h"
#include "zk/app/ZKInfoDictionary.h"
#include "zk/app/ZKPreflightChecks.h"
#include "zk/app/ZKSuppressibleAlert.h"

#include <QAction>
#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace zk::app;

namespace {

// A carried pane whose installer script exits with `status` and, on success,
// copies the pane into the folder it is given (its third argument).
void makeCarriedPane(const std::filesystem::path& pane, int status) {
    // The installer is an executable shell script at this path inside the pane.
    auto macos = pane / "Contents/PlugIns/CorvaneProStartup.app/Contents/MacOS";
    std::filesystem::create_directories(macos);
    // The bundle version gives the manager a version to compare the carried pane against.
    std::ofstream info(pane / "Contents/Info.plist");
    info << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleVersion</key>"
            "<string>100</string></dict></plist>\n";
    info.close();
    std::ofstream script(macos / "CorvaneProStartup");
    script << "#!/bin/sh\n";
    // Only the succeeding script copies the pane ($2) into the target folder ($3); the failing one
    // just exits.
    if (status == 0) script << "mkdir -p \"$3\" && cp -R \"$2\" \"$3/\"\n";
    script << "exit " << status << "\n";
    script.close();
    // owner_all adds the execute bit; without it the installer could not run.
    std::filesystem::permissions(macos / "CorvaneProStartup", std::filesystem::perms::owner_all);
}

} // namespace

TEST(DaemonManager, MenuTitleFollowsWhetherThePaneIsInstalledAfterTheInstaller) {
    // The process id keeps concurrent runs from sharing one folder.
    auto dir = std::filesystem::temp_directory_path() / ("zk-pane-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "root");
    zk::SystemPaths::setRootForTesting((dir / "root").string());
    ZKInfoDictionary::setForTesting(zk::Value::dictionary());
    ZKPreflightChecks::setRootVolumeNameForTesting("System");
    auto& manager = ZKDaemonManager::sharedInstance();
    QAction item("menu");

    // Without an installer in the carried pane nothing is offered.
    manager.setCarriedPanePath((dir / "missing.prefPane").string());
    // A carried path with no installer must produce no sheet.
    manager.validateProtectionDaemon(nullptr, true, &item);
    EXPECT_EQ(manager.currentSheet(), nullptr);

    // Failure runs first, while nothing is installed; after the succeeding run the pane stays
    // installed, so the reverse order would skip the failure check.
    for (int status : {1, 0}) {
        auto carried = dir / ("carried" + std::to_string(status)) / "Corvane Protection.prefPane";
        makeCarriedPane(carried, status);
        manager.setCarriedPanePath(carried.string());
        ASSERT_FALSE(ZKDaemonManager::isPaneInstalled());
        manager.validateProtectionDaemon(nullptr, false, &item);
        ASSERT_NE(manager.currentSheet(), nullptr);
        EXPECT_FALSE(manager.currentSheet()->showsCheckbox());  // the menu's sheet has no checkbox
        manager.currentSheet()->button(ZKSuppressibleAlert::kDefaultReturn)->click();  // Install
        if (status != 0) {
            // The installer failed: the item still offers to install.
            EXPECT_EQ(item.text().toStdString(), "Install Corvane Protection…");
        } else {
            EXPECT_TRUE(ZKDaemonManager::isPaneInstalled());
            EXPECT_EQ(item.text().toStdString(), "Remove Corvane Protection…");
        }
    }
    // Installed and current (same version, not older): no sheet.
    manager.validateProtectionDaemon(nullptr, true, &item);
    EXPECT_EQ(manager.currentSheet(), nullptr);

    // Global test overrides are undone so later tests see real paths and settings.
    zk::SystemPaths::setRootForTesting("");
    ZKInfoDictionary::resetForTesting();
    ZKPreflightChecks::setRootVolumeNameForTesting(std::nullopt);
    std::filesystem::remove_all(dir);
}

#include "zk/DOObjectReceiver.h"
#include "zk/dobjects/RunLoop.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// A stand-in for the protection daemon's root object.
class FakeDaemon : public zk::DOObjectReceiver {
public:
    FakeDaemon() {
        // Stores the first argument, or an empty string when none is given, then wakes waiters;
        // the reply is always true.
        exportMethod("messageXmitRcvr", [this](const zk::Array& args, const zk::dobjects::CallContext&) {
            std::lock_guard lock(mutex);
            words.push_back(args.empty() ? std::string() : args[0].toString());
            changed.notify_all();
            return zk::dobjects::Reply(zk::Value(true));
        });
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> words;
};

} // namespace

TEST(DaemonManager, CommandWordsReachTheDaemonOneWayAndNothingHappensWithoutIt) {
    std::string name = "TestProtection" + std::to_string(::getpid());
    ZKInfoDictionary::setForTesting(zk::Value::dictionary({{"ZKProtectionDaemonName", name}}));
    auto started = std::chrono::steady_clock::now();
    // No daemon is vended yet, so this call must come back quickly rather than block.
    ZKDaemonManager::sendMessageToDaemon("wipeStart");  // no daemon: returns, nothing sent
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

    std::shared_ptr<FakeDaemon> daemon;
    std::shared_ptr<zk::dobjects::RunLoop> loop;
    std::mutex m;
    std::condition_variable ready;
    // The server thread vends the daemon, publishes it and its run loop under m, and runs the loop
    // only when vending worked.
    std::thread server([&] {
        auto d = zk::DOObjectReceiver::createAndVendDOObjectWithName<FakeDaemon>(ZKDaemonManager::daemonConnectionName(), 1);
        {
            std::lock_guard lock(m);
            daemon = d;
            loop = zk::dobjects::RunLoop::current();
        }
        ready.notify_all();
        if (d) loop->run();
    });
    {
        std::unique_lock lock(m);
        // The wait is on loop, so it ends even when vending failed and daemon stays null.
        ready.wait(lock, [&] { return loop != nullptr; });
    }
    ASSERT_TRUE(daemon);
    ZKDaemonManager::sendMessageToDaemon("wipeStart");
    {
        std::unique_lock lock(daemon->mutex);
        // Waits at most five seconds; exactly one word must have arrived.
        daemon->changed.wait_for(lock, std::chrono::seconds(5), [&] { return !daemon->words.empty(); });
        EXPECT_EQ(daemon->words, std::vector<std::string>{"wipeStart"});
    }
    // The loop is stopped before join, since run only returns once it is stopped.
    loop->stop();
    server.join();
    daemon.reset();
    ZKInfoDictionary::resetForTesting();
}
