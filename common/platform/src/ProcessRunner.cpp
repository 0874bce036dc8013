/*
 * Runs a child program through posix_spawn with stdin, stdout and stderr on pipes, and collects
 * its output and exit status. start builds the pipes, the child's descriptor layout, signal state
 * and process group, and then stores the pid and the parent's pipe ends. wait polls those pipes
 * every 20 ms. It feeds any input, enforces the timeout or cancel flag (SIGTERM, then SIGKILL
 * after killGrace), reaps the child and drains leftover output briefly. mLock guards mPid and
 * mReaped, which kill, pid and the destructor read. runProcess chains start and wait.
 */
#include "zk/ProcessRunner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <tuple>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The calling process's environment, copied by buildEnvironment unless clearEnvironment is set.
extern char** environ;

namespace zk {
namespace {

using Clock = std::chrono::steady_clock;

// Sets fd to -1 after closing, so repeated calls and closePipes after partial closes do nothing.
void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Starts from the inherited environment and lets each entry of o.environment replace any entry
// with the same key. For example, inherited "PATH=/bin" plus added "PATH=/opt" leaves only
// "PATH=/opt". An added entry without '=' uses the whole string as its key.
std::vector<std::string> buildEnvironment(const ProcessOptions& o) {
    std::vector<std::string> env;
    if (!o.clearEnvironment)
        for (char** e = environ; e && *e; ++e)
            env.emplace_back(*e);
    for (const std::string& add : o.environment) {
        std::string_view key = std::string_view(add).substr(0, add.find('='));
        std::erase_if(env, [&](const std::string& e) {
            // The '=' test right after the key keeps "PATHX=1" from matching key "PATH".
            return e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=';
        });
        env.push_back(add);
    }
    return env;
}

// Writes to a pipe without letting SIGPIPE end this process when the
// reader has gone: the signal is blocked in this thread and a pending one
// is taken back.
ssize_t writeNoSigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    ssize_t n = ::write(fd, data, size);
    int saved = errno;
    if (n < 0 && saved == EPIPE) {
        struct timespec zero {};
        // With a zero timeout, each call consumes one pending SIGPIPE, so restoring the mask
        // afterwards delivers none.
        while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // errno is restored because the mask and sigtimedwait calls may change it, and callers test it
    // after a failed write.
    errno = saved;
    return n;
}

} // namespace

// Kills and reaps a child that is still unreaped, so no zombie is left. The check drops mLock
// first because kill takes it again.
Process::~Process() {
    bool running;
    {
        std::lock_guard g(mLock);
        running = mPid > 0 && !mReaped;
    }
    if (running) {
        kill(SIGKILL);
        int status = 0;
        while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    closePipes();
}

void Process::closePipes() {
    closeFd(mIn);
    closeFd(mOut);
    closeFd(mErr);
}

pid_t Process::pid() const {
    std::lock_guard g(mLock);
    // Returns -1 once the child is reaped, since its pid may then belong to another process.
    return mReaped ? -1 : mPid;
}

bool Process::kill(int sig) {
    std::lock_guard g(mLock);
    if (mPid <= 0 || mReaped)
        return false;
    // The child leads its own group; the group reaches what it started too.
    if (::kill(-mPid, sig) == 0)
        return true;
    // If signalling the group fails, the child alone is tried.
    return ::kill(mPid, sig) == 0;
}

// Resets the result on every call and keeps a copy of the options for wait. It refuses to start
// while an earlier child is still unreaped.
bool Process::start(const std::string& program, const std::vector<std::string>& args,
                    const ProcessOptions& options) {
    mOptions = options;
    mResult = ProcessResult{};
    if (program.empty()) {
        mResult.error = "no program given";
        return false;
    }
    {
        std::lock_guard g(mLock);
        if (mPid > 0 && !mReaped) {
            mResult.error = "a process is already running";
            return false;
        }
    }

    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    // Closes every pipe end opened so far (closeFd skips the -1 ones) and records the error. code
    // is passed in because posix_spawn returns its error instead of setting errno.
    auto fail = [&](const char* what, int code) {
        for (int* p : {inPipe, outPipe, errPipe}) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
        mResult.error = std::string(what) + ": " + std::strerror(code);
        return false;
    };
    // O_CLOEXEC keeps the parent's pipe ends out of other programs. The dup2 onto 0, 1 and 2 gives
    // the child descriptors without that flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        return fail("pipe", errno);
    if (options.input && pipe2(inPipe, O_CLOEXEC) != 0)
        return fail("pipe", errno);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Without input, stdin is /dev/null, so the child cannot read the parent's stdin.
    if (options.input)
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // Every descriptor from 3 upward is closed in the child, so only the three standard streams
    // reach it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!options.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());

    // The child starts with no blocked signals and every settable signal at its default action,
    // whatever the parent ignores or blocks. SIGKILL and SIGSTOP are removed because their actions
    // cannot be set.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Process group 0 makes the child the leader of a new group whose id equals its pid, which the
    // kill(-mPid) call depends on.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // argv[0] is the program itself, and argStore owns the strings, so the char pointers stay
    // valid through the spawn.
    std::vector<std::string> argStore;
    argStore.reserve(args.size() + 1);
    argStore.push_back(program);
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = buildEnvironment(options);
    std::vector<char*> envp;
    for (std::string& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // A program containing '/' is used as a path; otherwise posix_spawnp searches PATH.
    int rc = (program.find('/') != std::string::npos)
                 ? posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                 : posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return fail(program.c_str(), rc);

    // The parent closes the child's ends, so EOF on stdout and stderr arrives once the child side
    // has closed them.
    closeFd(inPipe[0]);
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    mIn = inPipe[1];
    mOut = outPipe[0];
    mErr = errPipe[0];
    // Non-blocking ends keep a read or write in wait from stalling the poll loop. mIn is -1 when
    // there is no input and is skipped.
    for (int fd : {mIn, mOut, mErr})
        if (fd >= 0)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    {
        std::lock_guard g(mLock);
        mPid = pid;
        mReaped = false;
    }
    mResult.started = true;
    return true;
}

// Returns the stored error result at once if start failed. Each pass reaps without blocking,
// checks the stop conditions, polls for up to 20 ms, reads up to 64 KiB from each ready stream and
// writes pending input.
ProcessResult Process::wait() {
    if (!mResult.started)
        return mResult;
    const auto begin = Clock::now();
    std::optional<Clock::time_point> killAt;     // when SIGKILL follows a SIGTERM
    std::optional<Clock::time_point> drainUntil; // reading after the child has ended
    std::size_t inputDone = 0;
    bool reaped = false;
    char buf[65536];

    // Stores at most maxOutputBytes per stream, but the callback sees every chunk whole. For
    // example, with a limit of 100, 90 bytes stored and a 30-byte chunk, room is 10, so 10 bytes
    // are appended, truncated is set and the callback gets all 30.
    auto keep = [&](std::string& into, bool& truncated, const std::function<void(std::string_view)>& cb,
                    const char* data, std::size_t n) {
        std::size_t room = mOptions.maxOutputBytes > into.size() ? mOptions.maxOutputBytes - into.size() : 0;
        into.append(data, std::min(n, room));
        if (n > room)
            truncated = true;
        if (cb)
            cb(std::string_view(data, n));
    };
    // Acts only on the first cause. Once killAt is set, a later cancel after a timeout sets no
    // second flag and sends no second SIGTERM.
    auto terminate = [&](bool& flag) {
        if (killAt)
            return;
        flag = true;
        kill(SIGTERM);
        killAt = Clock::now() + mOptions.killGrace;
    };

    while (true) {
        if (!reaped) {
            int status = 0;
            pid_t r = waitpid(mPid, &status, WNOHANG);
            if (r == mPid) {
                reaped = true;
                {
                    std::lock_guard g(mLock);
                    mReaped = true;
                }
                if (WIFEXITED(status))
                    mResult.exitCode = WEXITSTATUS(status);
                else if (WIFSIGNALED(status))
                    mResult.signal = WTERMSIG(status);
                // Programs it left behind may hold the pipes open: read what
                // is there for a short while, then stop.
                drainUntil = Clock::now() + std::chrono::milliseconds(200);
                closeFd(mIn);
            } else if (r < 0 && errno != EINTR) {
                // A waitpid failure other than EINTR stops reaping attempts; exitCode and signal
                // keep their reset values.
                reaped = true;
                std::lock_guard g(mLock);
                mReaped = true;
            }
        }
        // The loop is finished once the child is reaped and both output pipes have reached EOF.
        if (reaped && mOut < 0 && mErr < 0)
            break;
        const auto now = Clock::now();
        if (drainUntil && now >= *drainUntil)
            break;
        if (!reaped) {
            // A timeout of zero or less disables the time limit.
            if (mOptions.timeout.count() > 0 && now - begin >= mOptions.timeout)
                terminate(mResult.timedOut);
            if (mOptions.cancel && mOptions.cancel->load())
                terminate(mResult.cancelled);
            // After killAt passes, SIGKILL is sent again on every pass until the child is reaped.
            if (killAt && now >= *killAt)
                kill(SIGKILL);
        }

        pollfd fds[3];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        if (mOut >= 0) {
            outIdx = n;
            fds[n++] = {mOut, POLLIN, 0};
        }
        if (mErr >= 0) {
            errIdx = n;
            fds[n++] = {mErr, POLLIN, 0};
        }
        if (mIn >= 0) {
            inIdx = n;
            fds[n++] = {mIn, POLLOUT, 0};
        }
        // The 20 ms bound makes the timeout, cancel and reap checks run even when the child writes
        // nothing.
        int pr = poll(fds, static_cast<nfds_t>(n), 20);
        if (pr < 0 && errno != EINTR)
            break;
        if (pr <= 0)
            continue;
        for (auto [idx, fdp, into, trunc, cb] :
             {std::tuple{outIdx, &mOut, &mResult.out, &mResult.outTruncated, &mOptions.onStdout},
              std::tuple{errIdx, &mErr, &mResult.err, &mResult.errTruncated, &mOptions.onStderr}}) {
            // POLLHUP and POLLERR are included so the read returns 0 or an error and the
            // descriptor gets closed.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t got = ::read(*fdp, buf, sizeof buf);
            if (got > 0)
                keep(*into, *trunc, *cb, buf, static_cast<std::size_t>(got));
            else if (got == 0 || (errno != EAGAIN && errno != EINTR))
                closeFd(*fdp);
        }
        // Partial writes advance inputDone. A write to a child that closed its stdin fails with
        // EPIPE, which closes mIn instead of raising a signal.
        if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const std::string& input = *mOptions.input;
            if (inputDone < input.size()) {
                ssize_t w = writeNoSigpipe(mIn, input.data() + inputDone, input.size() - inputDone);
                if (w > 0)
                    inputDone += static_cast<std::size_t>(w);
                else if (w < 0 && errno != EAGAIN && errno != EINTR)
                    closeFd(mIn);
            }
            // Closing mIn after the last byte, including at once for empty input, gives the child
            // EOF on stdin.
            if (inputDone >= input.size())
                closeFd(mIn);
        }
    }
    if (!reaped) {
        // Only reached when poll itself failed: end the child rather than leave it.
        kill(SIGKILL);
        int status = 0;
        while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFSIGNALED(status))
            mResult.signal = WTERMSIG(status);
        std::lock_guard g(mLock);
        mReaped = true;
    }
    closePipes();
    return mResult;
}

// A failed start is not checked here: wait returns the result carrying start's error.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
    Process p;
    p.start(program, args, options);
    return p.wait();
}

} // namespace zk
