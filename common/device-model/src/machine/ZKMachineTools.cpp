/*
 * Runs an external tool under a time limit and an output cap. It uses a runner installed for tests
 * when one is set, and otherwise starts a real process and converts the process result into a
 * ZKToolResult.
 */
#include "ZKMachineTools.h"

#include "zk/ProcessRunner.h"
#include "zk/ToolMap.h"

#include <mutex>

namespace zk {

namespace {

std::mutex gRunnerLock;
ZKToolRunner gRunner;

} // namespace

ZKToolResult ZKMachineTools::run(const std::string& tool, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit) {
    ZKToolRunner runner;
    {
        std::lock_guard<std::mutex> g(gRunnerLock);
        // The runner is copied while the lock is held and called after the lock is released, so a
        // concurrent setRunnerForTesting cannot swap it mid-call and a slow runner never blocks
        // others.
        runner = gRunner;
    }
    if (runner) return runner(tool, args, limit);

    ProcessOptions options;
    options.timeout = limit;
    options.killGrace = std::chrono::milliseconds(500);
    options.maxOutputBytes = kMaxOutput;
    // Absolute paths are sent through ToolMap::run and other names through runProcess; an empty
    // name takes the runProcess branch.
    ProcessResult p = !tool.empty() && tool[0] == '/' ? ToolMap::run(tool, args, options)
                                                       : runProcess(tool, args, options);
    ZKToolResult r;
    r.started = p.started;
    // A cancelled run is reported as timed out, and any run that did not exit normally gets exit
    // status -1.
    r.timedOut = p.timedOut || p.cancelled;
    r.exitStatus = p.exitedNormally() ? p.exitCode : -1;
    r.output = std::move(p.out);
    return r;
}

void ZKMachineTools::setRunnerForTesting(ZKToolRunner runner) {
    std::lock_guard<std::mutex> g(gRunnerLock);
    gRunner = std::move(runner);
}

} // namespace zk
