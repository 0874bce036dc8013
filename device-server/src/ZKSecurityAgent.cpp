// Start check of the device server.
#include "devkeep/ZKSecurityAgent.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace devkeep {

ZKSecurityAgent& ZKSecurityAgent::defaultSecurityAgent() {
    static ZKSecurityAgent agent;
    return agent;
}

std::optional<uid_t> ZKSecurityAgent::clientUid() {
    if (geteuid() != 0 || getuid() != 0) return std::nullopt;
    const char* pk = std::getenv("PKEXEC_UID");
    if (!pk || !*pk) return 0;  // started directly by root
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(pk, &end, 10);
    if (errno != 0 || *end != '\0' || v > 0x7fffffffUL) return std::nullopt;
    return static_cast<uid_t>(v);
}

std::int32_t ZKSecurityAgent::confirmSecurityClearanceForRight(const char* right, int inputFd) {
    if (!right || !*right) return kDenied;
    zk::Data input;
    std::uint8_t buf[512];
    // The launcher writes the token and closes the pipe; more than a few KiB
    // is not a launcher talking.
    while (input.size() < 4096) {
        ssize_t n = read(inputFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        input.insert(input.end(), buf, buf + n);
    }
    if (input.size() < 32) return kInvalidForm;
    if (!clientUid()) return kDenied;
    mAuthorizationRef = zk::Data(input.begin(), input.begin() + 32);
    explicit_bzero(input.data(), input.size());
    return kGranted;
}

} // namespace devkeep
