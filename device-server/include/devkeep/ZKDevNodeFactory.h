// ZKDevNodeFactory: the device server's one vended factory. It hands out one
// accessor per device (canonical path and device number), never a whole disk
// and one of its partitions at the same time, runs tools of the tool map and
// ends the server when its owning client goes (or on "exit"): tasks
// terminated, devices closed, attached images detached.
#pragma once

#include "zk/DOObjectReceiver.h"

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace devkeep {

class ZKDevNodeAccessor;

// What the server knows about whom it serves.
struct ServerSettings {
    uid_t clientUid = 0;     // the user the server serves (root always may)
    bool readOnly = false;   // "--read_only_device": every accessor refuses writes
};
ServerSettings& serverSettings();

class ZKDevNodeFactory : public zk::DOObjectReceiver {
public:
    ZKDevNodeFactory();
    ~ZKDevNodeFactory() override;

    // Vends the shared factory under the factory name (nullptr when the name
    // is taken); getFactory answers it afterwards.
    static std::shared_ptr<ZKDevNodeFactory> createAndVend();
    static std::shared_ptr<ZKDevNodeFactory> getFactory();

    // The accessor name for the device, or nullopt when the path is no block
    // device, the device (or its disk or one of its partitions) is held, or
    // its accessor is still starting.
    std::optional<std::string> createThreadAccessorForDevNode(const std::string& devPath);
    std::int32_t executeTaskSync(const std::string& tool, const zk::Value& args);
    // Cleans up and ends the server with status 0.
    void exit();

    // From the accessor's thread once it is vended: replaces the placeholder.
    void setDevObject(const std::shared_ptr<ZKDevNodeAccessor>& accessor, dev_t device);

    // Holder bookkeeping of the accessors, under the factory's lock.
    bool admitCall(ZKDevNodeAccessor& accessor, std::uint64_t& holder, std::uint64_t linkId);
    void releaseAccessor(ZKDevNodeAccessor& accessor, std::uint64_t& holder);
    // True when another busy accessor holds this device, its disk or one of
    // its partitions.
    bool heldElsewhere(const std::string& devName, const ZKDevNodeAccessor* self);

    zk::dobjects::Reply dispatch(const std::string& method, const zk::Array& args,
                                 const zk::dobjects::CallContext& context) override;

    // How the process ends (tests replace it); default: _exit(status).
    static void setExitHandler(std::function<void(int)> handler);
    // Ends everything the server started and calls the exit handler.
    void shutdown(int status);

private:
    struct Entry {
        std::string name;     // accessor name
        std::string devName;  // kernel name
        std::shared_ptr<ZKDevNodeAccessor> accessor;  // nullptr while starting
    };
    void connectionDied(const zk::dobjects::PeerInfo& peer);
    bool conflictsLocked(const std::string& devName, const ZKDevNodeAccessor* self) const;

    std::mutex mLock;
    std::map<dev_t, Entry> mDevNodeList;
    std::uint64_t mOwnerLink = 0;
    bool mShuttingDown = false;
};

} // namespace devkeep
