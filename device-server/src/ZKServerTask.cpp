// Root tasks of the device server.
#include "devkeep/ZKServerTask.h"

#include "devkeep/ZKDevNodeFactory.h"

#include "zk/DeviceNames.h"
#include "zk/SystemPaths.h"
#include "zk/ToolMap.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The server's own environment, passed to spawned tools unless io.emptyEnvironment is set.
extern char** environ;

namespace devkeep {
namespace {

// Guards gTasks. sweepTasks calls each task's isRunning, which takes that task's mLock, while
// gTasksLock is held.
std::mutex gTasksLock;
// Every task until it has been reaped, also when its client has released
// it: nothing the server started is lost from sight or left a zombie.
std::vector<std::shared_ptr<ZKServerTask>> gTasks;

// Drops reaped tasks (reaping those that ended). Called with gTasksLock held.
void sweepTasks() {
    gTasks.erase(std::remove_if(gTasks.begin(), gTasks.end(), [](const auto& t) { return !t->isRunning(); }),
                 gTasks.end());
}

// image is the resolved path of the image. loopsBefore holds the loop devices that already backed
// that image before the attach; these are never counted as made by the server and never detached
// by it.
struct AttachRecord {
    std::string image;
    std::set<std::string> loopsBefore;
};
std::mutex gAttachLock;
// Guarded by gAttachLock and emptied by detachAttachedImages.
std::vector<AttachRecord> gAttached;

// Returns the text after the last '/', or the whole string if there is none. For example,
// "/usr/bin/hdiutil" gives "hdiutil".
std::string fileName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Loop devices whose backing file is the image.
std::set<std::string> loopsBacking(const std::string& image) {
    // Scans whole-disk names that start with "loop" and reads the first line of each one's sysfs
    // backing_file. The line must match the image path exactly. An unreadable file simply does not
    // match.
    std::set<std::string> out;
    for (const auto& name : zk::DeviceNames::all()) {
        if (name.rfind("loop", 0) != 0 || zk::DeviceNames::isPartition(name)) continue;
        std::ifstream in(zk::SystemPaths::sysRoot() + "/block/" + name + "/loop/backing_file");
        std::string backing;
        if (std::getline(in, backing) && backing == image) out.insert(name);
    }
    return out;
}

// An image attach is recorded (to be detached at shutdown) and allowed only
// for a plain file the client could read itself: root must not hand the
// client a device over a file the client may not see.
bool noteAttach(const std::string& toolPath, const std::vector<std::string>& args) {
    // Only an "attach" by a tool named hdiutil, whatever its folder, is checked and recorded.
    // Every other launch passes unrecorded.
    if (fileName(toolPath) != "hdiutil" || args.empty() || args[0] != "attach") return true;
    std::string image;
    // The image is the last argument that does not start with '-'. For example, "attach -readonly
    // /tmp/a.img" gives "/tmp/a.img".
    for (std::size_t i = 1; i < args.size(); ++i)
        if (!args[i].empty() && args[i][0] != '-') image = args[i];
    char resolved[PATH_MAX];
    if (image.empty() || !realpath(image.c_str(), resolved)) return true;  // the tool reports it
    struct stat st {};
    // A root client (uid 0) skips the read check. For any other client, the owner read bit counts
    // when the client owns the file, and otherwise the other read bit counts. Group bits are not
    // consulted.
    uid_t client = serverSettings().clientUid;
    if (stat(resolved, &st) != 0 || !S_ISREG(st.st_mode) ||
        (client != 0 && !(st.st_uid == client ? (st.st_mode & S_IRUSR) : (st.st_mode & S_IROTH)))) {
        std::fprintf(stderr, "Devkeep: %s is not an image file the client may read; not attached\n", resolved);
        return false;
    }
    std::lock_guard g(gAttachLock);
    // This snapshot is taken before the tool is spawned, because launch calls noteAttach before
    // posix_spawn.
    gAttached.push_back({resolved, loopsBacking(resolved)});
    return true;
}

// Returns the exit code, or 128 plus the signal number, so SIGKILL (9) gives 137. Any other status
// gives -1.
int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

ZKServerTask::ZKServerTask() { exportTaskMethods(); }

ZKServerTask::~ZKServerTask() = default;

void ZKServerTask::exportTaskMethods() {
    using zk::dobjects::CallContext;
    using zk::dobjects::Reply;
    // The call blocks the dispatching thread until the task ends.
    exportMethod(zk::dobjects::kTaskWaitUntilExit, [this](const zk::Array&, const CallContext&) {
        waitUntilExit();
        return Reply(zk::Value(true));
    });
    exportMethod(zk::dobjects::kTaskTerminationStatus, [this](const zk::Array&, const CallContext&) {
        auto s = terminationStatus();
        // -1 while the task still runs.
        return Reply(zk::Value(static_cast<long long>(s ? *s : -1)));
    });
    exportMethod(zk::dobjects::kTaskIsRunning,
                 [this](const zk::Array&, const CallContext&) { return Reply(zk::Value(isRunning())); });
    exportMethod(zk::dobjects::kTaskTerminate,
                 [this](const zk::Array&, const CallContext&) { return Reply(zk::Value(terminate())); });
    exportMethod(zk::dobjects::kTaskProcessIdentifier, [this](const zk::Array&, const CallContext&) {
        return Reply(zk::Value(static_cast<long long>(mPid)));
    });
}

// Only tools that ToolMap resolves are run. argv[0] is the resolved program, not the toolPath the
// caller gave.
std::shared_ptr<ZKServerTask> ZKServerTask::launch(const std::string& toolPath,
                                                   const std::vector<std::string>& args, const TaskIO& io) {
    auto program = zk::ToolMap::resolve(toolPath);
    if (!program) {
        std::fprintf(stderr, "Devkeep: %s is not a tool of the tool map; not run\n", toolPath.c_str());
        return nullptr;
    }
    std::vector<std::string> argv;
    argv.push_back(*program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers point into the strings in argv, so argv must outlive posix_spawn.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    char* emptyEnv[] = {nullptr};

    std::string nullPath = zk::SystemPaths::devRoot() + "/null";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A descriptor that is 0 or more is duplicated onto 0, 1 or 2; otherwise the null device is
    // opened. For stderr only -1 selects the null device, and any other negative value leaves the
    // server's stderr inherited.
    if (io.stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, io.stdinFd, 0);
    else posix_spawn_file_actions_addopen(&actions, 0, nullPath.c_str(), O_RDONLY, 0);
    if (io.stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, io.stdoutFd, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, nullPath.c_str(), O_WRONLY, 0);
    if (io.stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, io.stderrFd, 2);
    else if (io.stderrFd == -1) posix_spawn_file_actions_addopen(&actions, 2, nullPath.c_str(), O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, default signal handling.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // An empty signal mask and default dispositions for all signals mean the child does not
    // inherit the server's ignored SIGPIPE. Process group 0 makes the child's pid its group id,
    // which terminate relies on.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // If the attach is refused, both attribute objects are destroyed before returning.
    if (!noteAttach(toolPath, args)) {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        return nullptr;
    }
    pid_t pid = -1;
    // rc is posix_spawn's error number, not errno, which is why strerror(rc) is used.
    int rc = posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), io.emptyEnvironment ? emptyEnv : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "Devkeep: %s could not be started: %s\n", program->c_str(), std::strerror(rc));
        return nullptr;
    }
    auto task = std::make_shared<ZKServerTask>();
    task->mPid = pid;
    std::lock_guard g(gTasksLock);
    // Sweeping on every launch keeps finished tasks from piling up in gTasks.
    sweepTasks();
    gTasks.push_back(task);
    return task;
}

void ZKServerTask::recordStatus(int rawStatus) { mStatus = decodeStatus(rawStatus); }

// Reaping happens only here, under the lock, so two threads never reap the
// same child.
bool ZKServerTask::isRunning() {
    std::lock_guard g(mLock);
    // A set mStatus means the child has already been reaped, so waitpid is never called for it
    // again.
    if (mStatus || mPid <= 0) return false;
    int status = 0;
    pid_t r = waitpid(mPid, &status, WNOHANG);
    if (r == 0) return true;
    // Any other waitpid result, such as -1, records -1 so the task counts as ended.
    if (r == mPid) recordStatus(status);
    else mStatus = -1;
    return false;
}

int ZKServerTask::waitUntilExit() {
    for (;;) {
        {
            std::lock_guard g(mLock);
            if (mStatus) return *mStatus;
            if (mPid <= 0) return -1;
        }
        // Wait for the end without reaping; isRunning reaps.
        siginfo_t info {};
        // WNOWAIT leaves the child waitable, so the waitpid in isRunning can still reap it and
        // record its status.
        int r = waitid(P_PID, static_cast<id_t>(mPid), &info, WEXITED | WNOWAIT);
        if (r < 0 && errno == EINTR) continue;
        // If the child still runs after a failed waitid that was not EINTR, the result is -1; a
        // successful return that finds it still running loops again.
        if (!isRunning()) {
            std::lock_guard g(mLock);
            return mStatus ? *mStatus : -1;
        }
        if (r < 0) return -1;
    }
}

// Returns nullopt while the task runs. Calling isRunning first also reaps a child that has ended.
std::optional<int> ZKServerTask::terminationStatus() {
    if (isRunning()) return std::nullopt;
    std::lock_guard g(mLock);
    return mStatus;
}

// Signals the whole process group first, falling back to the pid alone. Returns false once the
// task has been reaped.
bool ZKServerTask::terminate(int sig) {
    std::lock_guard g(mLock);
    if (mStatus || mPid <= 0) return false;
    // The group of the task: what it started goes too.
    return kill(-mPid, sig) == 0 || kill(mPid, sig) == 0;
}

std::shared_ptr<ZKServerTask> ZKFoundationCreateAndLaunchTask(const std::string& toolPath,
                                                              const std::vector<std::string>& args) {
    return ZKServerTask::launch(toolPath, args);
}

// -1 means either the launch failed or the caller chose not to wait.
int ZKFoundationLaunchTool(const std::string& toolPath, const std::vector<std::string>& args, bool wait) {
    auto task = ZKFoundationCreateAndLaunchTask(toolPath, args);
    if (!task || !wait) return -1;
    return task->waitUntilExit();
}

// Tasks are copied under the lock, and the signals are sent after it is released.
void terminateAllTasks(int sig) {
    std::vector<std::shared_ptr<ZKServerTask>> live;
    {
        std::lock_guard g(gTasksLock);
        live = gTasks;
    }
    for (auto& t : live) t->terminate(sig);
}

// Reaps finished tasks before answering.
bool anyTaskRunning() {
    std::lock_guard g(gTasksLock);
    sweepTasks();
    return !gTasks.empty();
}

// A partition maps to its whole disk, and only loop disks qualify. The disk must back a recorded
// image now but must not have backed it before that attach.
bool isAttachedByServer(const std::string& devName) {
    std::string disk = zk::DeviceNames::wholeDisk(devName).value_or(zk::DeviceNames::baseName(devName));
    if (disk.rfind("loop", 0) != 0) return false;
    std::vector<AttachRecord> records;
    {
        std::lock_guard g(gAttachLock);
        records = gAttached;
    }
    for (const auto& rec : records)
        if (!rec.loopsBefore.count(disk) && loopsBacking(rec.image).count(disk)) return true;
    return false;
}

void detachAttachedImages() {
    std::vector<AttachRecord> records;
    {
        std::lock_guard g(gAttachLock);
        // Swapping empties the list, so a second call detaches nothing.
        records.swap(gAttached);
    }
    for (const auto& rec : records) {
        for (const auto& loop : loopsBacking(rec.image)) {
            if (rec.loopsBefore.count(loop)) continue;
            // Each loop device the attach added is detached with -force, waiting for each detach
            // in turn. The path still goes through ToolMap.
            auto task = ZKServerTask::launch("/usr/bin/hdiutil", {"detach", "-force", zk::DeviceNames::nodePath(loop)});
            if (task) task->waitUntilExit();
        }
    }
}

} // namespace devkeep
