// ZKSecurityService: starts a privileged tool of the application as root.
//
// On Linux the tool is started through pkexec, whose polkit action for the
// tool ("com.orvantis.shared.right", see resources/polkit) asks the user for
// the right, or directly when the caller already runs as root. The service
// makes a fresh 32-byte session token (the external form of its
// authorization) and writes it on the tool's standard input, then closes
// that pipe: the tool serves only clients that present the same token.
#pragma once

#include "zk/Value.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zk {

// The shared right of the device server.
inline constexpr const char* kZKSharedRightName = "com.orvantis.shared.right";
// The administrator right of the original platform (no polkit action of its own here).
inline constexpr const char* kZKAdminRightName = "system.privilege.admin";
// Length of the session token (the authorization's external form).
inline constexpr std::size_t kZKExternalFormLength = 32;

class ZKSecurityService {
public:
    // Launch results.
    enum : int { kLaunched = 0, kLaunchFailed = 1, kAdminRefused = 2 };

    ZKSecurityService();
    ~ZKSecurityService();
    ZKSecurityService(const ZKSecurityService&) = delete;
    ZKSecurityService& operator=(const ZKSecurityService&) = delete;

    // The shared service; each time it is handed out it starts again with a
    // fresh token and no tool (earlier ones are forgotten, not stopped).
    static ZKSecurityService& defaultSecurityService();

    // Starts the tool under the right. 0 launched, 1 failure (the tool could
    // not be started, pkexec is missing for a caller who is not root, no
    // token), 2 never (no administrator repair on Linux: pkexec replaces
    // the setuid bit), or the status of prequalifyHelper / preauthorizeWith.
    // A tool named "Unwarden" is waited for (blocking in waitpid).
    int launchHelperTool(const std::string& toolPath, const std::vector<std::string>* arguments,
                         const std::string& rightName);
    int authenticateUnixTool(const std::string& toolPath, const std::vector<std::string>* arguments,
                             const char* rightName);

    // Forgets the token (wiped).
    void deauthenticate();
    // 0 when the right can be asked for: the caller is root, or pkexec exists
    // to ask polkit for it; 1 otherwise. Makes a token when none is held.
    int preauthorizeWith(const std::string& rightName);
    // The 32-byte session token, or nullopt when none is held.
    std::optional<Data> authorizationAsExternalData() const;
    // 0 when the tool exists and is executable (nothing to repair: pkexec
    // replaces the setuid bit), 1 otherwise.
    int prequalifyHelper(const std::string& toolPath);

    // The launched tool: its pid (-1 when none), and its exit status when it
    // has already ended (checked without waiting; -1 while it runs, 128 +
    // signal for a signal). A launch through pkexec has pkexec's pid: its
    // status is the tool's own, or 126/127 when authorization failed.
    pid_t helperPid() const { return mHelperPid; }
    std::optional<int> helperExitStatus();
    // Stops the launched tool (SIGTERM) and reaps it.
    void terminateHelper();

    // Startup-media check of the launcher (maker's startup media present).
    static bool isStartupMediaRun();

    // Where pkexec is looked for (SystemPaths-prefixed "/usr/bin/pkexec").
    static std::string pkexecPath();

private:
    int spawnTool(const std::string& toolPath, const std::vector<std::string>& args, bool writeToken);
    void reset();

    std::optional<Data> mAuthorizationRef;  // the session token
    std::string mHelperToolPath;
    pid_t mHelperPid = -1;
    std::optional<int> mHelperStatus;
};

} // namespace zk
