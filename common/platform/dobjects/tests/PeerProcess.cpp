/*
 * Runs the peer test binary as a child whose standard output is a pipe, and reads that output line
 * by line under deadlines. The constructor spawns the child. readLine keeps raw reads in mBuffer
 * and splits them at newlines, and waitFor drops lines until one matches a prefix. wait polls for
 * the exit status and sets mReaped, so the destructor neither kills nor reaps the child a second
 * time. uniqueName makes names that differ per process and per call.
 */
#include "PeerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace zk::dobjects::testing {

// If pipe2 fails, mPid and mOut stay -1: started() is false, readLine answers nothing and wait
// answers -1. O_CLOEXEC keeps both pipe ends out of the child except for the copy dup2 puts on its
// stdout.
PeerProcess::PeerProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> all;
    // argv[0] is the peer's own path, followed by the caller's arguments.
    all.push_back(ZK_DOBJECTS_PEER);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // posix_spawn wants mutable char*, so the pointers come from `all`, which must outlive the
    // spawn call.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, ZK_DOBJECTS_PEER, &actions, nullptr, argv.data(), environ) == 0) mPid = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is already closed, so a read sees end-of-file once the child's stdout
    // is gone. Only the read end is kept.
    mOut = fds[0];
}

// A child that is still unreaped is SIGKILLed and waited for, so no zombie is left behind.
PeerProcess::~PeerProcess() {
    if (mPid > 0 && !mReaped) {
        ::kill(mPid, SIGKILL);
        int status;
        ::waitpid(mPid, &status, 0);
    }
    if (mOut >= 0) ::close(mOut);
}

// A complete line already in the buffer is returned before any read. For example, a read of "A\nB"
// answers "A" and keeps "B" for the next call. A trailing partial line is never returned, and
// end-of-file or a read error answers nothing.
std::optional<std::string> PeerProcess::readLine(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto nl = mBuffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = mBuffer.substr(0, nl);
            mBuffer.erase(0, nl + 1);
            return line;
        }
        // The time left is recomputed on every pass, so repeated polls never wait past the one
        // deadline in total.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || mOut < 0) return std::nullopt;
        pollfd p{mOut, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        // A poll interrupted by a signal is retried with whatever time is left.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buffer[4096];
        ssize_t n = ::read(mOut, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        mBuffer.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> PeerProcess::waitFor(const std::string& prefix, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = readLine(static_cast<int>(left.count()));
        if (!line) return std::nullopt;
        // Lines that do not match are consumed and lost, not kept for later readLine calls.
        if (line->rfind(prefix, 0) == 0) return line;
    }
}

void PeerProcess::kill(int signal) {
    if (mPid > 0 && !mReaped) ::kill(mPid, signal);
}

int PeerProcess::wait(int timeoutMs) {
    if (mPid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(mPid, &status, WNOHANG);
        if (r == mPid) {
            mReaped = true;
            // The result is the exit code, or 128 plus the signal number; a SIGKILL with number 9
            // gives 137. On timeout, mReaped stays false and the destructor kills the child.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string uniqueName(const std::string& stem) {
    static std::atomic<int> counter{0};
    // The pid plus a counter keeps names distinct across concurrent test processes and calls, as
    // in "test.dobjects.notice-local.<pid>.1". The counter is atomic so threads can share it.
    return "test.dobjects." + stem + "." + std::to_string(::getpid()) + "." + std::to_string(++counter);
}

} // namespace zk::dobjects::testing
