/*
 * Delivers block-device and mount changes to one handler. LinuxDeviceEvents opens the kernel's
 * uevent netlink socket and the process mount table, and a background thread polls both along with
 * a wake pipe. Each kernel message about a block device becomes Added, Removed or Changed, each
 * mount table change becomes MountsChanged, and the handler is called on that thread. stop() wakes
 * and joins the thread before closing descriptors, and start() calls it first. ManualDeviceEvents
 * keeps only a handler, which emit() calls with events the caller supplies.
 */
#include "zk/DeviceEvents.h"

#include "zk/SystemPaths.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace zk {

LinuxDeviceEvents::~LinuxDeviceEvents() { stop(); }

bool LinuxDeviceEvents::parseUevent(const char* data, std::size_t size, DeviceEvent* event) {
    // Payloads are NUL-separated KEY=VALUE fields, and the leading header field matches no key and
    // is skipped. Empty payloads and those over 64 KiB are refused.
    if (!data || size == 0 || size > 64 * 1024)
        return false;
    std::string_view all(data, size);
    // Messages of udev itself start with "libudev"; only the kernel's count.
    if (all.rfind("libudev", 0) == 0)
        return false;
    std::string action, subsystem, devname, devtype;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t end = all.find('\0', pos);
        if (end == std::string_view::npos)
            end = all.size();
        std::string_view field = all.substr(pos, end - pos);
        auto take = [&](std::string_view key, std::string& into) {
            if (field.rfind(key, 0) == 0)
                into = std::string(field.substr(key.size()));
        };
        take("ACTION=", action);
        take("SUBSYSTEM=", subsystem);
        take("DEVNAME=", devname);
        take("DEVTYPE=", devtype);
        pos = end + 1;
    }
    if (subsystem != "block" || devname.empty())
        return false;
    // DEVNAME=/dev/sdb1 and DEVNAME=sdb1 both give the name sdb1, while mapper/x is refused, so
    // the name is always a single entry of the device folder.
    if (devname.rfind("/dev/", 0) == 0)
        devname = devname.substr(5);
    if (devname.find('/') != std::string::npos || devname == "." || devname == "..")
        return false;
    event->name = devname;
    // Only these actions map to a kind; any other action returns false.
    if (action == "add")
        event->kind = DeviceEvent::Kind::Added;
    else if (action == "remove")
        event->kind = DeviceEvent::Kind::Removed;
    else if (action == "change" || action == "move" || action == "online" || action == "offline")
        event->kind = DeviceEvent::Kind::Changed;
    else
        return false;
    return true;
}

bool LinuxDeviceEvents::start(Handler handler) {
    // Stops any earlier thread first, so calling start twice leaves a single watcher.
    stop();
    mHandler = std::move(handler);
    mNetlink = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (mNetlink >= 0) {
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = 1; // the kernel's own messages
        // If binding fails, the socket is closed and the watcher carries on with the mount table
        // alone. start fails only when neither source opened.
        if (bind(mNetlink, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(mNetlink);
            mNetlink = -1;
        }
    }
    const std::string mountinfo = SystemPaths::procRoot() + "/self/mountinfo";
    mMountinfo = open(mountinfo.c_str(), O_RDONLY | O_CLOEXEC);
    if (mNetlink < 0 && mMountinfo < 0)
        return false;
    // The pipe is the thread's only way out of its blocking poll; stop() writes one byte to it.
    if (pipe2(mWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        stop();
        return false;
    }
    mThread = std::thread([this] { run(); });
    return true;
}

void LinuxDeviceEvents::stop() {
    if (mThread.joinable()) {
        char c = 1;
        // Any readiness on the pipe ends run(), so the write's result is not needed.
        [[maybe_unused]] auto n = write(mWake[1], &c, 1);
        mThread.join();
    }
    // Every descriptor is reset to -1, so a second stop() closes nothing.
    for (int* fd : {&mNetlink, &mMountinfo, &mWake[0], &mWake[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void LinuxDeviceEvents::run() {
    // The mount table signals a change with POLLPRI|POLLERR after a read of
    // it; read it once so the first change is seen.
    char scratch[4096];
    auto drainMountinfo = [&] {
        lseek(mMountinfo, 0, SEEK_SET);
        // Reads to the end of the file, in at most 4096 chunks, which rearms the change notice.
        for (int i = 0; i < 4096 && read(mMountinfo, scratch, sizeof scratch) > 0; ++i) {
        }
    };
    if (mMountinfo >= 0)
        drainMountinfo();
    for (;;) {
        // A source that failed to open is -1, which poll ignores, so the other source is still
        // watched.
        pollfd fds[3] = {{mWake[0], POLLIN, 0}, {mNetlink, POLLIN, 0}, {mMountinfo, POLLPRI, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
            return;
        if (fds[1].revents & POLLIN) {
            char buf[8192];
            // Takes up to 256 messages per wake-up, then lets the mount table and wake pipe be
            // checked.
            for (int i = 0; i < 256; ++i) {
                ssize_t n = recv(mNetlink, buf, sizeof buf, MSG_DONTWAIT);
                if (n < 0 && errno == ENOBUFS) {
                    // The kernel dropped messages the socket had no room
                    // for (a burst of partitions, say): which devices they
                    // named is lost, so the whole list is looked at again.
                    if (mHandler)
                        mHandler(DeviceEvent{DeviceEvent::Kind::Changed, {}});
                    continue;
                }
                if (n <= 0)
                    break;
                DeviceEvent e;
                if (parseUevent(buf, static_cast<std::size_t>(n), &e) && mHandler)
                    mHandler(e);
            }
        }
        if (fds[2].revents & (POLLPRI | POLLERR)) {
            drainMountinfo();
            if (mHandler)
                mHandler(DeviceEvent{DeviceEvent::Kind::MountsChanged, {}});
        }
    }
}

bool ManualDeviceEvents::start(Handler handler) {
    std::lock_guard g(mLock);
    mHandler = std::move(handler);
    return true;
}

void ManualDeviceEvents::stop() {
    std::lock_guard g(mLock);
    mHandler = nullptr;
}

void ManualDeviceEvents::emit(const DeviceEvent& event) {
    Handler h;
    {
        std::lock_guard g(mLock);
        // The handler is copied under the lock and called after the lock is released, so the
        // handler may call start or stop on this object.
        h = mHandler;
    }
    if (h)
        h(event);
}

} // namespace zk
