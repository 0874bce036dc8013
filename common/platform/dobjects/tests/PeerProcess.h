// A helper process of the link library's tests (dobjects_peer), with its
// standard output read line by line under a time limit.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zk::dobjects::testing {

class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& args);
    ~PeerProcess();  // kills the process if it still runs
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool started() const { return mPid > 0; }
    pid_t pid() const { return mPid; }
    // The next line of output, or nothing when none came within the time.
    std::optional<std::string> readLine(int timeoutMs = 5000);
    // Reads lines until one starts with the prefix; answers that line.
    std::optional<std::string> waitFor(const std::string& prefix, int timeoutMs = 5000);
    void kill(int signal);
    // Waits for the end; answers the exit status (128 + signal when killed),
    // or -1 on timeout.
    int wait(int timeoutMs = 5000);

private:
    pid_t mPid = -1;
    int mOut = -1;
    std::string mBuffer;
    bool mReaped = false;
};

// A unique registered name for one test.
std::string uniqueName(const std::string& stem);

} // namespace zk::dobjects::testing
