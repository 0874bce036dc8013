// ZKSecurityAgent: the device server's check of its start. The server must
// run as root (started by pkexec under the shared right's polkit action, or
// directly by root), and its standard input must carry the 32-byte session
// token that every client presents.
#pragma once

#include "zk/Value.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace devkeep {

class ZKSecurityAgent {
public:
    enum : std::int32_t {
        kGranted = 0,
        kDenied = -60005,         // no right named, or not started as root
        kInvalidForm = -60001,    // fewer than 32 bytes of token
    };

    static ZKSecurityAgent& defaultSecurityAgent();

    // Reads the token from the descriptor (to end of file, at most a few KiB)
    // and checks how the server was started.
    std::int32_t confirmSecurityClearanceForRight(const char* right, int inputFd = 0);

    const std::optional<zk::Data>& token() const { return mAuthorizationRef; }
    // The user the server serves: pkexec's caller (PKEXEC_UID), else root.
    static std::optional<uid_t> clientUid();

private:
    std::optional<zk::Data> mAuthorizationRef;
};

} // namespace devkeep
