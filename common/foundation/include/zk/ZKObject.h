// ZKObject: base of objects whose methods can be called by selector name
// (the object category's performSelectorReturningBOOL). A class lists its
// callable methods in a ZKMethodTable:
//
//     class ZKFoo : public zk::ZKObject {
//     public:
//         bool isReady() const;
//         bool acceptsItem(const zk::Value& item);
//         const Method* methodForSelector(std::string_view s) const override {
//             static const zk::ZKMethodTable table = zk::ZKMethodTable()
//                 .add("isReady", &ZKFoo::isReady)
//                 .add("acceptsItem:", &ZKFoo::acceptsItem);
//             return table.find(s);
//         }
//     };
#pragma once

#include "zk/Value.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

namespace zk {

class ZKObject {
public:
    virtual ~ZKObject() = default;

    struct Method {
        std::size_t returnSize = 0;     // bytes of the result (0: none)
        std::size_t argumentCount = 0;  // arguments after the receiver (0 or 1)
        // Set only for one-byte results: calls the method and answers its byte.
        std::function<std::uint8_t(ZKObject&, const Value*)> callReturningByte;
    };

    // The method callable under the selector, or nullptr.
    virtual const Method* methodForSelector(std::string_view) const { return nullptr; }
};

class ZKMethodTable {
public:
    template <class T, class R>
    ZKMethodTable& add(std::string selector, R (T::*method)()) {
        return put<T, R>(std::move(selector), 0, [method](T& t, const Value*) { return (t.*method)(); });
    }
    template <class T, class R>
    ZKMethodTable& add(std::string selector, R (T::*method)() const) {
        return put<T, R>(std::move(selector), 0, [method](T& t, const Value*) { return (t.*method)(); });
    }
    template <class T, class R, class A>
    ZKMethodTable& add(std::string selector, R (T::*method)(A)) {
        static_assert(std::is_constructible_v<A, const Value&>, "the argument must be a zk::Value");
        return put<T, R>(std::move(selector), 1, [method](T& t, const Value* a) { return (t.*method)(*a); });
    }
    template <class T, class R, class A>
    ZKMethodTable& add(std::string selector, R (T::*method)(A) const) {
        static_assert(std::is_constructible_v<A, const Value&>, "the argument must be a zk::Value");
        return put<T, R>(std::move(selector), 1, [method](T& t, const Value* a) { return (t.*method)(*a); });
    }

    const ZKObject::Method* find(std::string_view selector) const {
        auto it = mMethods.find(selector);
        return it == mMethods.end() ? nullptr : &it->second;
    }

private:
    template <class T, class R, class Call>
    ZKMethodTable& put(std::string selector, std::size_t arguments, Call call) {
        ZKObject::Method m;
        m.argumentCount = arguments;
        if constexpr (std::is_void_v<R>) {
            m.returnSize = 0;
        } else {
            m.returnSize = sizeof(R);
            if constexpr (sizeof(R) == 1 && std::is_integral_v<R>) {
                m.callReturningByte = [call](ZKObject& o, const Value* a) -> std::uint8_t {
                    T* t = dynamic_cast<T*>(&o);
                    return t ? static_cast<std::uint8_t>(call(*t, a)) : 0;
                };
            }
        }
        mMethods.insert_or_assign(std::move(selector), std::move(m));
        return *this;
    }

    std::map<std::string, ZKObject::Method, std::less<>> mMethods;
};

} // namespace zk
