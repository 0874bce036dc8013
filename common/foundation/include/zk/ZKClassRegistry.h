// ZKClassRegistry: classes created by name at run time (coordinators,
// handlers, stagehands, reviewers, reports, worker classes). Each class
// registers a factory under its name, next to its definition:
//
//     class ZKFooHandler : public ZKJobHandler { ... };
//     ZK_REGISTER_CLASS(ZKFooHandler, ZKJobHandler)
//
// and is made by name:  auto h = ZKClassRegistry::shared().create<ZKJobHandler>("ZKFooHandler");
//
// Factories are typed by their base class (and constructor arguments), so
// classes of unrelated bases share the one registry; asking for a name with
// another base than it was registered with answers nothing.
//
// Classes that take constructor arguments register with
//     ZK_REGISTER_CLASS_WITH_ARGS(ZKFooReport, ZKJobReport, const zk::Value&)
// and are made with  create<ZKJobReport, const zk::Value&>("ZKFooReport", record).
//
// Static libraries: the linker drops an object file that nothing refers to,
// and its registration with it. A program that creates classes of a static
// library by name must pull them in, in one of two ways:
//   - name each class once at namespace scope in a file of the program (or
//     in a registration file of the library that the program calls into):
//         ZK_LINK_CLASS(ZKFooHandler)
//   - or link the whole library:
//         target_link_libraries(app PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,zk_jobs>")
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

class ZKClassRegistry {
public:
    template <class Base, class... Args>
    using Factory = std::function<std::unique_ptr<Base>(Args...)>;

    static ZKClassRegistry& shared();

    // Registers a factory under the name. The first registration of a name
    // holds: a second one with the same signature is ignored (true), one
    // with another signature is refused (false).
    template <class Base, class... Args>
    bool registerFactory(std::string name, std::type_identity_t<Factory<Base, Args...>> factory) {
        std::lock_guard lock(mMutex);
        auto it = mEntries.find(name);
        if (it != mEntries.end()) return it->second.signature == typeid(Factory<Base, Args...>);
        mEntries.emplace(std::move(name), Entry{typeid(Factory<Base, Args...>), std::move(factory)});
        return true;
    }

    // Registers T (derived from Base, constructible from Args) under the name.
    template <class Base, class T, class... Args>
    bool registerClass(std::string name) {
        static_assert(std::is_base_of_v<Base, T> || std::is_same_v<Base, T>, "T must derive from Base");
        return registerFactory<Base, Args...>(std::move(name), Factory<Base, Args...>([](Args... args) {
            return std::unique_ptr<Base>(new T(std::forward<Args>(args)...));
        }));
    }

    // A new instance of the class registered under the name; nothing when no
    // class has that name or it was registered with another base or arguments.
    template <class Base, class... Args>
    std::unique_ptr<Base> create(std::string_view name, Args... args) const {
        Factory<Base, Args...> factory;
        {
            std::lock_guard lock(mMutex);
            auto it = mEntries.find(name);
            if (it == mEntries.end() || it->second.signature != typeid(Factory<Base, Args...>)) return nullptr;
            factory = std::any_cast<const Factory<Base, Args...>&>(it->second.factory);
        }
        return factory ? factory(std::forward<Args>(args)...) : nullptr;
    }

    // True when a class of the name is registered (with any base).
    bool contains(std::string_view name) const;
    // True when the name can be made as create<Base, Args...>.
    template <class Base, class... Args>
    bool containsFor(std::string_view name) const {
        std::lock_guard lock(mMutex);
        auto it = mEntries.find(name);
        return it != mEntries.end() && it->second.signature == typeid(Factory<Base, Args...>);
    }
    // All registered names, sorted.
    std::vector<std::string> names() const;
    // Removes a registration (for tests); true when there was one.
    bool unregisterClass(std::string_view name);

private:
    struct Entry {
        std::type_index signature;
        std::any factory;
    };
    mutable std::mutex mMutex;
    std::map<std::string, Entry, std::less<>> mEntries;
};

#define ZK_CLASS_REGISTRATION_CONCAT_(a, b) a##b
#define ZK_CLASS_REGISTRATION_CONCAT(a, b) ZK_CLASS_REGISTRATION_CONCAT_(a, b)

// Registers the class Name (an unqualified class name visible at the point of
// use) as a Base made with the given constructor arguments. Defines the
// function zkClassRegistration_<Name>() that ZK_LINK_CLASS refers to; the
// registration also runs when the program starts.
#define ZK_REGISTER_CLASS_WITH_ARGS(Name, Base, ...)                                                  \
    extern "C" void zkClassRegistration_##Name() {                                                    \
        ::ZKClassRegistry::shared().registerClass<Base, Name __VA_OPT__(, ) __VA_ARGS__>(#Name);     \
    }                                                                                                 \
    namespace {                                                                                       \
    [[maybe_unused]] const bool ZK_CLASS_REGISTRATION_CONCAT(zkClassRegistered_, Name) =             \
        (zkClassRegistration_##Name(), true);                                                         \
    }

#define ZK_REGISTER_CLASS(Name, Base) ZK_REGISTER_CLASS_WITH_ARGS(Name, Base)

// Refers to the registration of Name so that the linker keeps it (and runs
// it) even when Name lives in a static library. Use at namespace scope.
#define ZK_LINK_CLASS(Name)                                                                           \
    extern "C" void zkClassRegistration_##Name();                                                     \
    namespace {                                                                                       \
    [[maybe_unused]] const bool ZK_CLASS_REGISTRATION_CONCAT(zkClassLinked_, Name) =                 \
        (zkClassRegistration_##Name(), true);                                                         \
    }
