// Window tests run with the offscreen platform, one QApplication, the Qt
// main-thread dispatcher, and the user's folders in a temporary directory.
#include "zk/app/ZKQtMainThread.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

class WindowEnvironment : public testing::Environment {
public:
    void SetUp() override {
        // The process id in the name gives concurrent test runs separate folders.
        mDir = std::filesystem::temp_directory_path() / ("zk-window-tests-" + std::to_string(::getpid()));
        std::filesystem::create_directories(mDir / "data");
        std::filesystem::create_directories(mDir / "run");
        // The XDG base directory rules require the runtime folder to be accessible to its owner
        // only.
        std::filesystem::permissions(mDir / "run", std::filesystem::perms::owner_all);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("XDG_DATA_HOME", (mDir / "data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (mDir / "run").c_str(), 1);
        // Keeps the tests off the user's session bus.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // Static because QApplication requires argc and argv to stay valid for its whole lifetime.
        static int argc = 1;
        static char name[] = "app_window_tests";
        static char* argv[] = {name, nullptr};
        mApp = std::make_unique<QApplication>(argc, argv);
        zk::app::ZKQtMainThread::install();
    }
    void TearDown() override {
        // The application is destroyed before its folders are removed.
        mApp.reset();
        std::error_code ec;
        // Errors are ignored so that a failed cleanup does not fail the run.
        std::filesystem::remove_all(mDir, ec);
    }

private:
    std::filesystem::path mDir;
    std::unique_ptr<QApplication> mApp;
};

// Registered during static initialization, so gtest runs SetUp before the first test.
const auto* gEnvironment = testing::AddGlobalTestEnvironment(new WindowEnvironment);

} // namespace

#include "zk/ZKClassRegistry.h"
ZK_LINK_CLASS(ZKJobHandler)
ZK_LINK_CLASS(ZKReviewerStagehand)
ZK_LINK_CLASS(ZKHardwareStagehand)
