// DOObjectReceiver: the serving base class of every vended object of the
// system (the device server's factory and accessors). It vends itself under a
// registered name with a protocol version and answers "checkVersionNumber"
// (DOObjectReceiverBaseProtocol) with YES only for that version.
//
// A receiver is served on the thread that vended it, once that thread runs
// its RunLoop (zk::dobjects::RunLoop::current()->run()).
#pragma once

#include "zk/dobjects/Connection.h"
#include "zk/dobjects/RemoteObject.h"

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>

namespace zk {

// Method names of DOObjectReceiverBaseProtocol.
inline constexpr const char* kCheckVersionNumberMethod = "checkVersionNumber";

class DOObjectReceiver : public dobjects::RemoteObject {
public:
    DOObjectReceiver();
    // Unregisters the name and releases the connection.
    ~DOObjectReceiver() override;

    // Makes an instance of T (default-constructible, derived from
    // DOObjectReceiver), sets its protocol version and vends it under the
    // name. nullptr when the name cannot be registered. The caller owns the
    // instance: the connection keeps only a weak reference.
    template <class T = DOObjectReceiver>
        requires std::derived_from<T, DOObjectReceiver>
    static std::shared_ptr<T> createAndVendDOObjectWithName(const std::string& name, std::int32_t versionNumber) {
        auto object = std::make_shared<T>();
        object->mProtocolVersion = versionNumber;
        if (!object->createAndVendConnectionWithName(name)) return nullptr;
        return object;
    }

    // Takes the calling thread's default connection (a new connection on the
    // same thread when the default one already vends a name), registers the
    // name on it and makes this object its root object. False when the name
    // cannot be registered.
    bool createAndVendConnectionWithName(const std::string& name);

    // YES when the version equals the one this object serves.
    bool checkVersionNumber(std::int32_t version) const { return version == mProtocolVersion; }

    std::int32_t protocolVersion() const { return mProtocolVersion; }
    const std::shared_ptr<dobjects::Connection>& connection() const { return mDOConnection; }

protected:
    std::int32_t mProtocolVersion = 0;
    std::shared_ptr<dobjects::Connection> mDOConnection;
};

} // namespace zk
