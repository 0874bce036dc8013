// A class in a static library that nothing names: the linker leaves it out.
#include "RegistryFixtures.h"

namespace zk::test {
class ZKUnlinkedFixture : public FixtureShape {
public:
    std::string kind() const override { return "unlinked"; }
};
ZK_REGISTER_CLASS(ZKUnlinkedFixture, FixtureShape)
} // namespace zk::test
