/*
 * A method table for a server-side object: handlers are registered by name and looked up under a
 * mutex when a call is dispatched. An unknown name, or an exception thrown by a handler, becomes a
 * failure reply instead of propagating.
 */
#include "zk/dobjects/RemoteObject.h"

#include <exception>

namespace zk::dobjects {

void RemoteObject::exportMethod(const std::string& name, Handler handler) {
    std::lock_guard g(mMethodsLock);
    // Exporting a name again replaces its handler.
    mMethods[name] = std::move(handler);
}

bool RemoteObject::hasMethod(const std::string& name) const {
    std::lock_guard g(mMethodsLock);
    return mMethods.find(name) != mMethods.end();
}

Reply RemoteObject::dispatch(const std::string& method, const Array& args, const CallContext& context) {
    Handler handler;
    {
        std::lock_guard g(mMethodsLock);
        auto it = mMethods.find(method);
        if (it == mMethods.end()) return Reply::failure("unknown method " + method);
        // The handler is copied and run after the lock is released, so it may export methods
        // itself, and a replacement made meanwhile does not affect the running call.
        handler = it->second;
    }
    try {
        return handler(args, context);
    } catch (const std::exception& e) {
        return Reply::failure(std::string("method ") + method + " failed: " + e.what());
    } catch (...) {
        return Reply::failure(std::string("method ") + method + " failed");
    }
}

} // namespace zk::dobjects
