// zk::dobjects::RemoteObject: an object that answers calls from other
// processes. A server makes one the root object of a registered name
// (Connection::setRootObject) or hands one back as the answer of a call
// (Reply with an object), in which case the client gets a Proxy handle to it
// and the object stays in the server while that client holds the handle
// (at most until the client's link ends).
//
// Calls carry a method name and an array of zk::Values and answer a
// zk::Value or an object. Every call to an object served by a connection
// runs on the connection's thread, one at a time.
#pragma once

#include "zk/Value.h"
#include "zk/dobjects/LinkSecurity.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zk::dobjects {

class Connection;
class RemoteObject;

// What a method answers: a value, an object handed out by reference, or a
// failure (the client then sees its failure value; the text is for logs).
struct Reply {
    Value value;
    std::shared_ptr<RemoteObject> object;
    bool failed = false;
    std::string error;

    Reply() = default;
    Reply(Value v) : value(std::move(v)) {}
    Reply(std::shared_ptr<RemoteObject> o) : object(std::move(o)) {}
    template <class T>
    Reply(std::shared_ptr<T> o) : object(std::static_pointer_cast<RemoteObject>(std::move(o))) {}
    static Reply failure(std::string why) {
        Reply r;
        r.failed = true;
        r.error = std::move(why);
        return r;
    }
};

// What a method knows about its caller.
struct CallContext {
    PeerInfo peer;                       // the client's credentials and link id
    Connection* connection = nullptr;    // the connection that serves the call
    bool oneWay = false;                 // the caller does not wait for an answer
    int passedFd = -1;                   // descriptor the call passed (borrowed: dup it to keep it)
};

class RemoteObject : public std::enable_shared_from_this<RemoteObject> {
public:
    using Handler = std::function<Reply(const Array& args, const CallContext& context)>;

    RemoteObject() = default;
    virtual ~RemoteObject() = default;
    RemoteObject(const RemoteObject&) = delete;
    RemoteObject& operator=(const RemoteObject&) = delete;

    // Makes a method callable from other processes (replaces one of the same
    // name). Usually called from the constructor of a subclass.
    void exportMethod(const std::string& name, Handler handler);
    bool hasMethod(const std::string& name) const;

    // Runs one call. The default looks the method up among the exported ones;
    // an unknown method, or a handler that throws, answers a failure. Never
    // throws.
    virtual Reply dispatch(const std::string& method, const Array& args, const CallContext& context);

private:
    mutable std::mutex mMethodsLock;
    std::map<std::string, Handler, std::less<>> mMethods;
};

} // namespace zk::dobjects
