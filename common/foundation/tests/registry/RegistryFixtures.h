/*
 * Abstract base shared by the linked and unlinked static-library fixtures.
 */
#pragma once

#include "zk/ZKClassRegistry.h"

#include <string>

namespace zk::test {
struct FixtureShape {
    virtual ~FixtureShape() = default;
    virtual std::string kind() const = 0;
};
} // namespace zk::test
