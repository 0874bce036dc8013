// Running programs: argv execution only (posix_spawn, never a shell), with
// standard output and error captured into bounded buffers, an optional
// time limit, cancellation and kill. The child runs in its own process
// group, so a kill reaches the programs it started too.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zk {

struct ProcessOptions {
    // Time limit; zero means none. When it passes the process group gets
    // SIGTERM, and SIGKILL after killGrace.
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds killGrace{2000};
    // Most bytes kept of each output stream; the rest is read and dropped.
    std::size_t maxOutputBytes = 8u << 20;
    // Bytes written to standard input, which is then closed; without it the
    // child reads /dev/null.
    std::optional<std::string> input;
    // "NAME=value" entries added to (or replacing in) the environment; with
    // clearEnvironment they are the whole environment.
    std::vector<std::string> environment;
    bool clearEnvironment = false;
    // Folder the child starts in ("" keeps ours).
    std::string workingDirectory;
    // Called on the waiting thread with each piece of output as it arrives
    // (the output is captured as well).
    std::function<void(std::string_view)> onStdout;
    std::function<void(std::string_view)> onStderr;
    // When this turns true the process group is killed as on a timeout.
    const std::atomic<bool>* cancel = nullptr;
};

struct ProcessResult {
    bool started = false;
    std::string error;      // why the program could not be started
    int exitCode = -1;      // the exit status when it exited by itself
    int signal = 0;         // the signal that ended it, 0 when it exited
    bool timedOut = false;
    bool cancelled = false;
    std::string out;
    std::string err;
    bool outTruncated = false;
    bool errTruncated = false;

    bool exitedNormally() const { return started && signal == 0 && exitCode >= 0; }
    bool succeeded() const { return exitedNormally() && exitCode == 0 && !timedOut && !cancelled; }
};

// One child process. start() spawns it; wait() pumps its pipes until it has
// ended and answers the result; kill() may be called from any thread while
// another waits.
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // `program` is a path (with a "/") or a name looked up in PATH; `args`
    // are the arguments after the program name (argv[0] is the program).
    bool start(const std::string& program, const std::vector<std::string>& args,
               const ProcessOptions& options = {});
    ProcessResult wait();
    // Sends `sig` to the process group; false when nothing runs.
    bool kill(int sig = 15);
    pid_t pid() const;

private:
    void closePipes();

    ProcessOptions mOptions;
    ProcessResult mResult;
    mutable std::mutex mLock;
    pid_t mPid = -1;
    bool mReaped = true;
    int mIn = -1, mOut = -1, mErr = -1;
};

// Starts the program and waits for it.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

} // namespace zk
