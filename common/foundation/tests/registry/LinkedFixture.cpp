// A class in a static library, pulled into the test program by ZK_LINK_CLASS.
#include "RegistryFixtures.h"

namespace zk::test {
class ZKLinkedFixture : public FixtureShape {
public:
    std::string kind() const override { return "linked"; }
};
ZK_REGISTER_CLASS(ZKLinkedFixture, FixtureShape)
} // namespace zk::test
