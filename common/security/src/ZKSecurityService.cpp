// Launcher of privileged tools: pkexec (polkit) or a direct start as root,
// with the session token on the tool's standard input.
#include "zk/ZKSecurityService.h"

#include "zk/SystemPaths.h"
#include "zk/security_media.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Passed to posix_spawn so the tool, or pkexec, inherits the launcher's environment.
extern char** environ;

namespace zk {
namespace {

// An empty path is refused before stat; access checks execute permission with the real user and
// group ids.
bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// Loops until all kZKExternalFormLength (32) bytes are filled, retrying short reads and EINTR; any
// other error, or a zero return, yields nullopt, and callers then report kLaunchFailed.
std::optional<Data> makeToken() {
    Data token(kZKExternalFormLength);
    std::size_t done = 0;
    while (done < token.size()) {
        ssize_t n = getrandom(token.data() + done, token.size() - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return token;
}

std::string fileName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Tools launched earlier whose service was handed out again: reaped once
// they end, so that none stays a zombie.
std::vector<pid_t>& forgottenTools() {
    static std::vector<pid_t> pids;
    return pids;
}

// Never blocks: a pid leaves the list once waitpid reaps it or reports ECHILD; tools still running
// stay listed for the next reset.
void reapForgottenTools() {
    auto& pids = forgottenTools();
    std::erase_if(pids, [](pid_t pid) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
    });
}

// Exit codes pass through, and a signal becomes 128 + its number (SIGTERM, 15, gives 143); any
// other status, such as a stop, gives -1.
int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

// When getrandom fails the service holds no token; the launch paths and preauthorizeWith try
// makeToken again before using one.
ZKSecurityService::ZKSecurityService() { mAuthorizationRef = makeToken(); }

ZKSecurityService::~ZKSecurityService() {
    deauthenticate();
    // A tool still running is left to run (the device server outlives the
    // launcher's object); a tool that has ended is reaped.
    helperExitStatus();
}

// The static is built once, but reset runs on every call, so a second hand-out wipes the token and
// forgets the tool of whoever holds the same reference.
ZKSecurityService& ZKSecurityService::defaultSecurityService() {
    static ZKSecurityService shared;
    shared.reset();
    return shared;
}

// Order matters: the old pid is listed only while helperExitStatus finds it running, and before
// mHelperPid is cleared, so a later reset can still reap it.
void ZKSecurityService::reset() {
    deauthenticate();
    mAuthorizationRef = makeToken();
    mHelperToolPath.clear();
    reapForgottenTools();
    if (mHelperPid > 0 && !helperExitStatus()) forgottenTools().push_back(mHelperPid);
    mHelperPid = -1;
    mHelperStatus.reset();
}

void ZKSecurityService::deauthenticate() {
    if (mAuthorizationRef) {
        // explicit_bzero is not removed by the optimizer, so the token bytes are overwritten
        // before the optional drops them.
        explicit_bzero(mAuthorizationRef->data(), mAuthorizationRef->size());
        mAuthorizationRef.reset();
    }
}

std::string ZKSecurityService::pkexecPath() { return SystemPaths::path("/usr/bin/pkexec"); }

// The right name is not used here; the prompt comes when pkexec starts the tool. When the caller
// is neither root nor has an executable pkexec, the fresh token is wiped again.
int ZKSecurityService::preauthorizeWith(const std::string& /*rightName*/) {
    if (!mAuthorizationRef) mAuthorizationRef = makeToken();
    if (!mAuthorizationRef) return kLaunchFailed;
    if (geteuid() == 0 || isExecutableFile(pkexecPath())) return kLaunched;
    std::fprintf(stderr, "ZKSecurityService: pkexec is not installed; the right cannot be asked for\n");
    deauthenticate();
    return kLaunchFailed;
}

int ZKSecurityService::authenticateUnixTool(const std::string&, const std::vector<std::string>*,
                                            const char* rightName) {
    // A null right name becomes an empty string; the tool path and arguments are not looked at.
    return preauthorizeWith(rightName ? rightName : "");
}

std::optional<Data> ZKSecurityService::authorizationAsExternalData() const { return mAuthorizationRef; }

int ZKSecurityService::prequalifyHelper(const std::string& toolPath) {
    if (!isExecutableFile(toolPath)) return kLaunchFailed;
    mHelperToolPath = toolPath;
    return kLaunched;
}

bool ZKSecurityService::isStartupMediaRun() {
    struct stat st {};
    return stat(SystemPaths::path("/Orvantis Launcher/Orvantis Launcher.app").c_str(), &st) == 0 ||
           stat(SystemPaths::path("/Corvane Sentrel/Corvane Sentrel.app").c_str(), &st) == 0;
}

// For a caller who is not root, argv is [pkexec, tool, args...]; for root it is [tool, args...].
// For example, a user launching /x/Devkeep with {"--a"} runs "pkexec /x/Devkeep --a".
int ZKSecurityService::spawnTool(const std::string& toolPath, const std::vector<std::string>& args,
                                 bool writeToken) {
    std::vector<std::string> argv;
    if (geteuid() != 0) {
        std::string pk = pkexecPath();
        if (!isExecutableFile(pk)) {
            std::fprintf(stderr, "ZKSecurityService: pkexec is not installed; %s cannot be started as root\n",
                         toolPath.c_str());
            return kLaunchFailed;
        }
        argv.push_back(pk);
    }
    argv.push_back(toolPath);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int fds[2] = {-1, -1};
    // O_CLOEXEC keeps the write end out of the child, so the tool sees end of file once the parent
    // closes it; the dup2 onto descriptor 0 makes a copy without that flag.
    if (pipe2(fds, O_CLOEXEC) != 0) return kLaunchFailed;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's read end closed, a tool that has ended leaves no reader, so the write
    // below fails instead of blocking.
    close(fds[0]);
    if (rc != 0) {
        close(fds[1]);
        std::fprintf(stderr, "ZKSecurityService: %s could not be started: %s\n", toolPath.c_str(),
                     std::strerror(rc));
        return kLaunchFailed;
    }
    mHelperPid = pid;
    mHelperStatus.reset();
    bool wrote = true;
    if (writeToken && mAuthorizationRef) {
        // The tool reads exactly the token and then end of file. A tool that
        // has already gone gives EPIPE, not a signal.
        struct sigaction ignore {}, old {};
        ignore.sa_handler = SIG_IGN;
        // SIGPIPE is ignored only for the write and the old action is restored afterwards, so a
        // tool that exits early cannot kill the launcher.
        sigaction(SIGPIPE, &ignore, &old);
        std::size_t done = 0;
        while (done < mAuthorizationRef->size()) {
            ssize_t n = write(fds[1], mAuthorizationRef->data() + done, mAuthorizationRef->size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                wrote = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        sigaction(SIGPIPE, &old, nullptr);
    }
    // Closing the write end is what gives the tool its end of file right after the 32 bytes.
    close(fds[1]);
    if (!wrote) {
        std::fprintf(stderr, "ZKSecurityService: %s ended before it took its session token\n", toolPath.c_str());
        // Reaps the tool if it has already ended; mHelperPid still names it.
        helperExitStatus();
        return kLaunchFailed;
    }
    return kLaunched;
}

int ZKSecurityService::launchHelperTool(const std::string& toolPath, const std::vector<std::string>* arguments,
                                        const std::string& rightName) {
    int rc = kLaunched;
    // Startup media as root passes only --DVD_booted, and a tool on an optical disc or a
    // non-writable volume gets only --read_only_device; the caller's arguments are dropped in both
    // cases. Otherwise the tool is checked, the right preauthorized and the arguments passed on. A
    // path that statvfs cannot reach counts as not writable and takes the second way.
    if (isStartupMediaRun() && geteuid() == 0) {
        // From the maker's startup media, and only for a caller that is root
        // already: no prompt. The server still takes the session token.
        if (!mAuthorizationRef) mAuthorizationRef = makeToken();
        if (!mAuthorizationRef) return kLaunchFailed;
        rc = spawnTool(toolPath, {"--DVD_booted"}, true);
    } else if (security::isOnOpticalDisc(toolPath) || !security::isOnWritableVolume(toolPath)) {
        if (!mAuthorizationRef) mAuthorizationRef = makeToken();
        if (!mAuthorizationRef) return kLaunchFailed;
        rc = spawnTool(toolPath, {"--read_only_device"}, true);
    } else {
        if ((rc = prequalifyHelper(toolPath)) != kLaunched) return rc;
        if ((rc = preauthorizeWith(rightName)) != kLaunched) return rc;
        if (!authorizationAsExternalData()) return kLaunchFailed;
        rc = spawnTool(toolPath, arguments ? *arguments : std::vector<std::string>{}, true);
    }
    if (rc != kLaunched) return rc;
    // Only the file name is compared, so any path ending in /Unwarden blocks here until the tool
    // ends, and its decoded status is cached for helperExitStatus.
    if (fileName(toolPath) == "Unwarden") {
        int status = 0;
        while (waitpid(mHelperPid, &status, 0) < 0) {
            if (errno != EINTR) return kLaunchFailed;
        }
        mHelperStatus = decodeStatus(status);
    }
    return kLaunched;
}

// A cached status is returned without calling waitpid again; ECHILD is recorded as -1, so later
// calls stop polling.
std::optional<int> ZKSecurityService::helperExitStatus() {
    if (mHelperStatus) return mHelperStatus;
    if (mHelperPid <= 0) return std::nullopt;
    int status = 0;
    pid_t r = waitpid(mHelperPid, &status, WNOHANG);
    if (r == mHelperPid) mHelperStatus = decodeStatus(status);
    else if (r < 0 && errno == ECHILD) mHelperStatus = -1;
    return mHelperStatus;
}

void ZKSecurityService::terminateHelper() {
    // Does nothing when there is no tool or it has already ended; after SIGTERM the wait blocks
    // until the tool actually exits.
    if (mHelperPid <= 0 || helperExitStatus()) return;
    kill(mHelperPid, SIGTERM);
    int status = 0;
    while (waitpid(mHelperPid, &status, 0) < 0) {
        if (errno != EINTR) return;
    }
    mHelperStatus = decodeStatus(status);
}

} // namespace zk
