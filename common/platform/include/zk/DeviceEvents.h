// Change events of the device registry: kernel uevents of the block
// subsystem (a netlink socket; no running udev needed) and changes of the
// mount table (/proc/self/mountinfo signals POLLPRI; mounts raise no
// uevent). A source calls its handler on its own thread; handlers must be
// quick (the trackers only post a rescan to the main thread).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zk {

struct DeviceEvent {
    enum class Kind { Added, Removed, Changed, MountsChanged };
    Kind kind = Kind::Changed;
    // Kernel name; "" for MountsChanged, and for a Changed event after lost
    // uevents (an overflowing socket), when any device may have changed.
    std::string name;
};

class DeviceEventSource {
public:
    using Handler = std::function<void(const DeviceEvent&)>;
    virtual ~DeviceEventSource() = default;
    // Starts delivering events; false when the source cannot be opened.
    virtual bool start(Handler handler) = 0;
    // After it returns no handler call runs or follows.
    virtual void stop() = 0;
};

// The kernel's sources: a NETLINK_KOBJECT_UEVENT socket and the mount
// table's POLLPRI, watched by one thread. start() succeeds when at least
// one of the two can be opened.
class LinuxDeviceEvents : public DeviceEventSource {
public:
    LinuxDeviceEvents() = default;
    ~LinuxDeviceEvents() override;
    bool start(Handler handler) override;
    void stop() override;

    // Parses one uevent message ("add@/devices/...\0ACTION=add\0SUBSYSTEM=block\0DEVNAME=sdb\0...").
    // Answers false for messages of other subsystems and malformed ones.
    static bool parseUevent(const char* data, std::size_t size, DeviceEvent* event);

private:
    void run();
    Handler mHandler;
    std::thread mThread;
    int mNetlink = -1, mMountinfo = -1, mWake[2] = {-1, -1};
};

// A recorded source for tests: emit() delivers an event at once on the
// calling thread while started.
class ManualDeviceEvents : public DeviceEventSource {
public:
    bool start(Handler handler) override;
    void stop() override;
    void emit(const DeviceEvent& event);

private:
    std::mutex mLock;
    Handler mHandler;
};

} // namespace zk
