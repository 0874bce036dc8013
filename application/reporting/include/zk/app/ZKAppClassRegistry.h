// Creation of the application's classes by name (handlers, workers,
// stagehands, reports ...): each class registers a factory under its name
// next to its definition; callers create by name through the base they need.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zk::app {

template <class Base>
class ZKAppClassRegistry {
public:
    using Factory = std::function<std::shared_ptr<Base>()>;

    static bool registerClass(const std::string& name, Factory factory) {
        std::lock_guard lock(mutex());
        return table().insert_or_assign(name, std::move(factory)).second;
    }
    static bool unregisterClass(const std::string& name) {
        std::lock_guard lock(mutex());
        return table().erase(name) > 0;
    }
    static bool hasClass(const std::string& name) {
        std::lock_guard lock(mutex());
        return table().count(name) > 0;
    }
    // nullptr for an unknown name or a factory that answers nothing.
    static std::shared_ptr<Base> create(const std::string& name) {
        Factory f;
        {
            std::lock_guard lock(mutex());
            auto it = table().find(name);
            if (it == table().end()) return nullptr;
            f = it->second;
        }
        return f ? f() : nullptr;
    }

private:
    static std::map<std::string, Factory>& table() {
        static std::map<std::string, Factory> t;
        return t;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
};

} // namespace zk::app

// Registers `Class` under its own name as a kind of `Base`.
#define ZK_APP_REGISTER_CLASS(Base, Class)                                                     \
    static const bool zkAppRegistered_##Class = ::zk::app::ZKAppClassRegistry<Base>::registerClass( \
        #Class, [] { return std::static_pointer_cast<Base>(std::make_shared<Class>()); })
