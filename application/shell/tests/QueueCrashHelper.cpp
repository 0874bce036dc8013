// Runs a Tests queue of three jobs on the report store named by its argument;
// the third job never ends. It says "third running" once the first two have
// completed, and then waits to be killed.
#include "TestJobClasses.h"

#include "zk/app/ZKQtMainThread.h"
#include "zk/app/ZKJobManager.h"
#include "zk/app/ZKReportStore.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>

using namespace zk::app;
using namespace zktest;

namespace {
class SignallingStagehand : public TestRecordingStagehand {
public:
    void processProgressData(const zk::Value& progress) override {
        if (progress["text"].toString() == "Third" && progress["type"].toString() == kZKProgressStartFunction) {
            std::printf("third running\n");
            std::fflush(stdout);
        }
    }
};
} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    QCoreApplication app(argc, argv);
    ZKQtMainThread::install();
    auto store = ZKReportStore::open(argv[1]);
    if (!store) return 3;
    ZKTestManager manager;
    manager.setReportStore(store.get());
    manager.setStartDelay(std::chrono::milliseconds(5));
    manager.setStagehandForName("TestRecordingStagehand", std::make_shared<SignallingStagehand>());
    manager.runWithData(makeTicket("First", ""));
    manager.runWithData(makeTicket("Second", "SurfaceScan"));
    manager.runWithData(makeTicket("Third", "", "TestFamilyHandler", "TestCountingAgent",
                                   zk::Value::dictionary({{"steps", 1000000}, {"stepMillis", 5}})));
    QTimer::singleShot(60000, &app, [] { std::_Exit(4); });
    return app.exec();
}
