/*
 * Runs work on the main thread from any thread by queuing calls on a receiver object: the one
 * installQtDispatcher stored, or else the application object, whose thread's event loop runs them.
 * With neither, post and postAndWait drop the task. post returns at once, while postAndWait blocks
 * the caller unless it is already on the main thread.
 */
#include "zk/app/ZKAppMainThread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QThread>

#include <atomic>

namespace zk::app {

namespace {
std::atomic<QObject*> gReceiver{nullptr};

QObject* receiver() {
    QObject* r = gReceiver.load();
    return r ? r : QCoreApplication::instance();
}
} // namespace

void ZKAppMainThread::installQtDispatcher() {
    // The application object lives on the main thread; queued calls on it run there.
    gReceiver.store(QCoreApplication::instance());
}

bool ZKAppMainThread::isMainThread() {
    QObject* r = receiver();
    return r && QThread::currentThread() == r->thread();
}

void ZKAppMainThread::post(Task task) {
    QObject* r = receiver();
    if (!r) return;
    QMetaObject::invokeMethod(r, std::move(task), Qt::QueuedConnection);
}

void ZKAppMainThread::postAndWait(Task task) {
    QObject* r = receiver();
    if (!r) return;
    if (isMainThread()) {
        task();
        return;
    }
    QMetaObject::invokeMethod(r, std::move(task), Qt::BlockingQueuedConnection);
}

bool ZKAppMainThread::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // Even a zero timeout checks done twice before giving up. Each pass waits at most 20 ms
        // for events, so done is checked again even when nothing arrives.
        if (timer.elapsed() >= timeout.count()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

} // namespace zk::app
