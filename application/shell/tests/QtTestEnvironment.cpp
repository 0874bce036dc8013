// The test program's main thread runs a QCoreApplication, as the application's
// does; workers reach it through the installed dispatcher.
#include "zk/app/ZKQtMainThread.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

class QtEnvironment : public testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "app_shell_tests";
        static char* argv[] = {name, nullptr};
        mApp = std::make_unique<QCoreApplication>(argc, argv);
        zk::app::ZKQtMainThread::install();
    }
    void TearDown() override { mApp.reset(); }

private:
    std::unique_ptr<QCoreApplication> mApp;
};

const auto* gEnvironment = testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace
