// One descriptor over a Unix socket (SCM_RIGHTS), for the read descriptor
// that an accessor hands to its client.
#include "zk/ZKDevNodeAccessProtocol.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace zk {

// Sends one data byte carrying fd as SCM_RIGHTS. It does not block on a full socket, and a closed
// peer gives an error rather than SIGPIPE. True only when the byte went out.
bool sendDescriptorOverSocket(int socket, int fd) {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t n;
    do {
        n = sendmsg(socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

// Answers exactly one descriptor or -1, and -1 at once when no message is waiting. Extra
// descriptors, or a truncated control buffer, close all of them and give -1.
int receiveDescriptorFromSocket(int socket) {
    char byte = 0;
    iovec iov{&byte, 1};
    // Room for a few, so that extra descriptors arrive (and are closed)
    // rather than being cut off unseen.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(socket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return -1;
    int kept = -1;
    bool extra = (msg.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The payload length divided by the size of an int gives how many descriptors this header
        // carries.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (kept >= 0) {
                close(fd);
                extra = true;
            } else {
                kept = fd;
            }
        }
    }
    if (extra && kept >= 0) {
        close(kept);
        kept = -1;
    }
    return kept;
}

} // namespace zk
