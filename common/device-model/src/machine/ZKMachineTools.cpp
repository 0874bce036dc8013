#include "ZKMachineTools.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zk {

namespace {

std::mutex gRunnerLock;
ZKToolRunner gRunner;

bool isExecutable(const std::string& p) {
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string selfDir() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string p(buf, static_cast<std::size_t>(n));
    auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

} // namespace

ZKToolResult ZKMachineTools::run(const std::string& tool, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit) {
    ZKToolRunner runner;
    {
        std::lock_guard<std::mutex> g(gRunnerLock);
        runner = gRunner;
    }
    if (runner) return runner(tool, args, limit);
    return runProgram(resolve(tool), args, limit);
}

void ZKMachineTools::setRunnerForTesting(ZKToolRunner runner) {
    std::lock_guard<std::mutex> g(gRunnerLock);
    gRunner = std::move(runner);
}

std::string ZKMachineTools::resolve(const std::string& tool) {
    if (tool == "/usr/sbin/system_profiler") {
        if (const char* env = std::getenv("ZK_SYSTEM_PROFILER"); env && *env) return env;
        // The stand-in is built into tools/stand-ins/system_profiler/ of the
        // build tree and installed next to the programs that use it.
        std::string dir = selfDir();
        for (const std::string& candidate :
             {dir + "/system_profiler", dir + "/../tools/stand-ins/system_profiler/system_profiler",
              dir + "/../../tools/stand-ins/system_profiler/system_profiler",
              dir + "/../../../tools/stand-ins/system_profiler/system_profiler"}) {
            if (isExecutable(candidate)) return candidate;
        }
        return "system_profiler";
    }
    return tool;
}

ZKToolResult ZKMachineTools::runProgram(const std::string& program, const std::vector<std::string>& args,
                                        std::chrono::milliseconds limit) {
    ZKToolResult result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        return result;
    }
    result.started = true;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        int pr = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (pr == 0) continue;
        ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (n == 0) break;
        std::size_t room = kMaxOutput - result.output.size();
        result.output.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
    ::close(pipeFds[0]);

    if (result.timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    // After end of output the child normally exits at once; give it the rest
    // of the limit, then kill it so the wait is bounded.
    for (;;) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return result;
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        ::usleep(2000);
    }
    if (!result.timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

} // namespace zk
