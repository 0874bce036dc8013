#include "zk/DOObjectReceiver.h"

namespace zk {

DOObjectReceiver::DOObjectReceiver() {
    exportMethod(kCheckVersionNumberMethod, [this](const Array& args, const dobjects::CallContext&) {
        const Value& version = args.empty() ? Value::null() : args[0];
        return dobjects::Reply(Value(version.isInteger() && checkVersionNumber(static_cast<std::int32_t>(version.toInt()))));
    });
}

DOObjectReceiver::~DOObjectReceiver() {
    if (mDOConnection) {
        mDOConnection->setRootObject(nullptr);
        mDOConnection->unregisterName();
    }
    mDOConnection.reset();
}

bool DOObjectReceiver::createAndVendConnectionWithName(const std::string& name) {
    auto self = weak_from_this().lock();  // a receiver is always owned by a shared pointer
    if (!self) return false;
    auto connection = dobjects::Connection::defaultConnection();
    if (!connection) return false;
    // A thread vends one name on its default connection; a second receiver
    // of the same thread gets a connection of its own on the same loop.
    if (!connection->registeredName().empty()) connection = dobjects::Connection::create();
    if (!connection || !connection->registerName(name)) return false;
    connection->setRootObject(std::move(self));
    mDOConnection = std::move(connection);
    return true;
}

} // namespace zk
