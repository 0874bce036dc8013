// Widgets are drawn without a display: the offscreen platform, one
// QApplication for the whole test program, and Qt's runtime folder in a
// temporary directory removed at the end.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

class WidgetsEnvironment : public testing::Environment {
public:
    void SetUp() override {
        mDir = std::filesystem::temp_directory_path() / ("zk-widgets-tests-" + std::to_string(::getpid()));
        std::filesystem::create_directories(mDir);
        std::filesystem::permissions(mDir, std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", mDir.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "app_widgets_tests";
        static char* argv[] = {name, nullptr};
        mApp = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override {
        mApp.reset();
        std::error_code ec;
        std::filesystem::remove_all(mDir, ec);
    }

private:
    std::filesystem::path mDir;
    std::unique_ptr<QApplication> mApp;
};

const auto* gEnvironment = testing::AddGlobalTestEnvironment(new WidgetsEnvironment);

} // namespace
