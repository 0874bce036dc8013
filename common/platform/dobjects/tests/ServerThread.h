// Serves a TestServer on a thread of the test process.
#pragma once

#include "TestObjects.h"

#include "zk/dobjects/RunLoop.h"

#include <future>
#include <memory>
#include <string>
#include <thread>

namespace zk::dobjects::testing {

class ServerThread {
public:
    // The constructor blocks until the thread has tried to vend. That makes capturing `ready` by
    // reference sound, and mLoop is set before any other member uses it.
    ServerThread(const std::string& name, std::int32_t version, ServerPolicy policy = {}) {
        std::promise<bool> ready;
        auto vended = ready.get_future();
        mThread = std::thread([this, name, version, policy, &ready] {
            mLoop = RunLoop::current();
            mServer = DOObjectReceiver::createAndVendDOObjectWithName<TestServer>(name, version);
            if (mServer) mServer->connection()->setServerPolicy(policy);
            ready.set_value(mServer != nullptr);
            mLoop->run();
            // The server is destroyed on its own thread after run() returns.
            mServer.reset();
        });
        mVended = vended.get();
    }
    // stop() makes run() return on the server thread, and join waits for the server to be released
    // there.
    ~ServerThread() {
        mLoop->stop();
        mThread.join();
    }
    bool vended() const { return mVended; }
    // Runs a function on the server's thread and waits for it.
    template <class F>
    auto onServer(F f) -> decltype(f(std::declval<TestServer&>())) {
        // f and the task are captured by reference. This holds because result.get() blocks until
        // the task has run on the server's loop.
        std::packaged_task<decltype(f(std::declval<TestServer&>()))()> task([&] { return f(*mServer); });
        auto result = task.get_future();
        mLoop->post([&] { task(); });
        return result.get();
    }

private:
    std::thread mThread;
    std::shared_ptr<RunLoop> mLoop;
    std::shared_ptr<TestServer> mServer;
    bool mVended = false;
};

} // namespace zk::dobjects::testing
