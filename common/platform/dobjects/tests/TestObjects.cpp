/*
 * Implements the served test objects. TestTask forks a child that sleeps and then exits, and it
 * exports methods that query or signal that child. TestServer exports named methods, six of which
 * bump calls, and startTask hands out a TestTask by reference. reap caches the first collected
 * exit status in mEnded and mStatus, so later queries answer without waiting again. sAlive counts
 * TestTask objects between construction and destruction.
 */
#include "TestObjects.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <cerrno>

namespace zk::dobjects::testing {

std::atomic<int> TestTask::sAlive{0};

TestTask::TestTask(int sleepMs, int exitStatus) {
    ++sAlive;
    const pid_t server = ::getpid();
    mPid = ::fork();
    if (mPid == 0) {
        // Like a tool run by exec: none of the server's sockets stay open.
        ::close_range(3, ~0u, 0);
        // Ends with the server, so a killed server leaves no sleeper behind
        // (which would also hold the test runner's output open).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the server died before prctl, the child was already reparented and the death signal
        // would never come, so it exits with 127 at once.
        if (::getppid() != server) ::_exit(127);  // the server died before prctl
        ::usleep(static_cast<useconds_t>(sleepMs) * 1000);
        ::_exit(exitStatus);
    }
    // waitUntilExit blocks the serving thread until the child ends.
    exportMethod(kTaskWaitUntilExit, [this](const Array&, const CallContext&) { return Reply(Value(reap(true))); });
    exportMethod(kTaskTerminationStatus, [this](const Array&, const CallContext&) {
        reap(false);
        // The status is the exit code, or 128 plus the signal number, and it is answered only once
        // the child has been reaped.
        return mEnded ? Reply(Value(mStatus)) : Reply::failure("task still runs");
    });
    exportMethod(kTaskIsRunning, [this](const Array&, const CallContext&) { return Reply(Value(!reap(false))); });
    exportMethod(kTaskTerminate, [this](const Array&, const CallContext&) {
        // terminate only sends SIGTERM and answers whether it was delivered. Reaping happens on a
        // later query.
        return Reply(Value(!mEnded && mPid > 0 && ::kill(mPid, SIGTERM) == 0));
    });
    exportMethod(kTaskProcessIdentifier,
                 [this](const Array&, const CallContext&) { return Reply(Value(static_cast<long long>(mPid))); });
}

// An unfinished child is killed and reaped with a blocking wait, so destroying a task never leaves
// a zombie.
TestTask::~TestTask() {
    if (mPid > 0 && !reap(false)) {
        ::kill(mPid, SIGKILL);
        reap(true);
    }
    --sAlive;
}

bool TestTask::reap(bool block) {
    if (mEnded) return true;
    if (mPid <= 0) return false;
    int status = 0;
    pid_t r;
    // waitpid is retried when a signal interrupts it. Without blocking, a running child gives 0,
    // and reap then answers false.
    do {
        r = ::waitpid(mPid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != mPid) return false;
    mEnded = true;
    mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

TestServer::TestServer() {
    exportMethod("echo", [this](const Array& a, const CallContext&) {
        ++calls;
        // echo answers its first argument, or a null value when called without one.
        return Reply(a.empty() ? Value() : a[0]);
    });
    exportMethod("add", [this](const Array& a, const CallContext&) {
        ++calls;
        if (a.size() != 2) return Reply::failure("add takes two numbers");
        // Both arguments go through toInt, so add(2, 3) answers 5.
        return Reply(Value(static_cast<long long>(a[0].toInt() + a[1].toInt())));
    });
    exportMethod("note", [this](const Array& a, const CallContext&) {
        ++calls;
        mLastNote = a.empty() ? Value() : a[0];
        ++mNoteCount;
        // An empty Reply is answered after the note is stored.
        return Reply();
    });
    exportMethod("lastNote", [this](const Array&, const CallContext&) { return Reply(mLastNote); });
    exportMethod("noteCount", [this](const Array&, const CallContext&) { return Reply(Value(mNoteCount)); });
    exportMethod("startTask", [this](const Array& a, const CallContext&) {
        ++calls;
        return Reply(std::make_shared<TestTask>(static_cast<int>(a.at(0).toInt()), static_cast<int>(a.at(1).toInt())));
    });
    exportMethod("liveTasks", [](const Array&, const CallContext&) { return Reply(Value(TestTask::sAlive.load())); });
    exportMethod("bytes", [this](const Array& a, const CallContext&) {
        ++calls;
        Data d(static_cast<std::size_t>(a.at(0).toUInt64()));
        // The pattern repeats every 251 bytes: byte 250 is 250, and byte 251 is 0 again.
        for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i % 251);
        return Reply(Value(std::move(d)));
    });
    exportMethod("size", [this](const Array& a, const CallContext&) {
        ++calls;
        // A non-data argument answers size 0 rather than a failure.
        return Reply(Value(static_cast<unsigned long long>(a.at(0).isData() ? a.at(0).data().size() : 0)));
    });
    exportMethod("readPassed", [](const Array& a, const CallContext& c) {
        if (c.passedFd < 0 || a.empty()) return Reply::failure("no descriptor");
        // The read is capped at 4096 bytes. pread at offset 0 leaves the passed descriptor's file
        // position untouched, and a failed read gives empty data.
        Data bytes(static_cast<std::size_t>(std::min<std::uint64_t>(a.at(0).toUInt64(), 4096)));
        const ssize_t n = ::pread(c.passedFd, bytes.data(), bytes.size(), 0);
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return Reply(Value(std::move(bytes)));
    });
    exportMethod("openDescriptors", [](const Array&, const CallContext&) {
        long long count = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) count += e.path().empty() ? 0 : 1;
        return Reply(Value(count));
    });
    exportMethod("fail", [](const Array&, const CallContext&) { return Reply::failure("asked to fail"); });
    exportMethod("pid", [](const Array&, const CallContext&) { return Reply(Value(static_cast<long long>(::getpid()))); });
    exportMethod("callerUid", [](const Array&, const CallContext& c) {
        // The caller's uid comes from the peer credentials in CallContext, not from the arguments.
        return Reply(Value(static_cast<long long>(c.peer.uid)));
    });
    // Only echo, add, note, startTask, bytes and size increment calls.
    exportMethod("calls", [this](const Array&, const CallContext&) { return Reply(Value(calls.load())); });
}

} // namespace zk::dobjects::testing
