// Creation by class name through the one class registry, for objects that
// the application shares (handlers, workers, stagehands, reports).
#pragma once

#include "zk/ZKClassRegistry.h"

#include <memory>
#include <string_view>

namespace zk::app {

// A new instance of the class registered under `name` as a Base; nullptr
// when there is none.
template <class Base>
std::shared_ptr<Base> zkCreateShared(std::string_view name) {
    return std::shared_ptr<Base>(ZKClassRegistry::shared().create<Base>(name));
}

} // namespace zk::app
