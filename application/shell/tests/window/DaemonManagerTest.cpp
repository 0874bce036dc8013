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
    auto macos = pane / "Contents/PlugIns/CorvaneProStartup.app/Contents/MacOS";
    std::filesystem::create_directories(macos);
    std::ofstream info(pane / "Contents/Info.plist");
    info << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleVersion</key>"
            "<string>100</string></dict></plist>\n";
    info.close();
    std::ofstream script(macos / "CorvaneProStartup");
    script << "#!/bin/sh\n";
    if (status == 0) script << "mkdir -p \"$3\" && cp -R \"$2\" \"$3/\"\n";
    script << "exit " << status << "\n";
    script.close();
    std::filesystem::permissions(macos / "CorvaneProStartup", std::filesystem::perms::owner_all);
}

} // namespace

TEST(DaemonManager, MenuTitleFollowsWhetherThePaneIsInstalledAfterTheInstaller) {
    auto dir = std::filesystem::temp_directory_path() / ("zk-pane-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "root");
    zk::SystemPaths::setRootForTesting((dir / "root").string());
    ZKInfoDictionary::setForTesting(zk::Value::dictionary());
    ZKPreflightChecks::setRootVolumeNameForTesting("System");
    auto& manager = ZKDaemonManager::sharedInstance();
    QAction item("menu");

    // Without an installer in the carried pane nothing is offered.
    manager.setCarriedPanePath((dir / "missing.prefPane").string());
    manager.validateProtectionDaemon(nullptr, true, &item);
    EXPECT_EQ(manager.currentSheet(), nullptr);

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

    zk::SystemPaths::setRootForTesting("");
    ZKInfoDictionary::resetForTesting();
    ZKPreflightChecks::setRootVolumeNameForTesting(std::nullopt);
    std::filesystem::remove_all(dir);
}
