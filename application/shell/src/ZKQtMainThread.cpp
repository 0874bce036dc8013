#include "zk/app/ZKQtMainThread.h"

#include "zk/ZKMainThread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <memory>

namespace zk::app {

namespace {

// Delivers posted tasks through queued calls on the application object,
// which lives on the main thread. Tasks posted after the application object
// is gone are dropped (a waiter is released by the platform's postAndWait).
class QtDispatcher : public zk::MainThreadDispatcher {
public:
    explicit QtDispatcher(QCoreApplication* app) : mApp(app) {}
    void post(std::function<void()> task) override {
        QCoreApplication* app = mApp.data();
        if (!app) return;
        QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
    }
    bool isMainThread() const override {
        QCoreApplication* app = mApp.data();
        return app && QThread::currentThread() == app->thread();
    }

private:
    QPointer<QCoreApplication> mApp;
};

} // namespace

void ZKQtMainThread::install() {
    zk::ZKMainThread::install(std::make_shared<QtDispatcher>(QCoreApplication::instance()));
}

bool ZKQtMainThread::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() >= timeout.count()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

} // namespace zk::app
