// Runs the outside tools the machine facts need ("/usr/sbin/system_profiler"
// through the tool map, dmidecode) as child processes with a bounded wait:
// the output is read to its end or until the time limit, after which the
// child is killed. A replaceable runner lets tests answer with recorded output.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zk {

struct ZKToolResult {
    bool started = false;   // the program could be started
    bool timedOut = false;  // killed at the time limit
    int exitStatus = -1;    // exit status, -1 when it did not exit normally
    std::string output;     // standard output (at most kMaxOutput bytes)
    bool ok() const { return started && !timedOut && exitStatus == 0; }
};

using ZKToolRunner = std::function<ZKToolResult(const std::string& tool,
                                                const std::vector<std::string>& args,
                                                std::chrono::milliseconds limit)>;

class ZKMachineTools {
public:
    static constexpr std::size_t kMaxOutput = 32u << 20;

    // Runs the tool through the current runner: an original tool path
    // ("/usr/sbin/system_profiler") through the tool map, a plain name as that
    // program.
    static ZKToolResult run(const std::string& tool, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit);
    // Replaces the runner (an empty function restores the real one).
    static void setRunnerForTesting(ZKToolRunner runner);
};

} // namespace zk
