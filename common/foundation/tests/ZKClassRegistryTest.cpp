/*
 * Tests ZKClassRegistry, which creates objects from a class name for a requested base type and
 * constructor signature. Two unrelated bases are registered: handlers with default constructors,
 * and a report class that takes a Value. A lookup succeeds only when the name, base and argument
 * types all match the registration. The tests also check that the first registration of a name
 * holds, that factories can be added and removed at run time, and that a class in a static library
 * registers only when ZK_LINK_CLASS names it.
 */
#include "zk/ZKClassRegistry.h"

#include "registry/RegistryFixtures.h"
#include "zk/Value.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zk::test {

// Two unrelated class families in the one registry.
struct TestHandler {
    // TestHandler and TestReport share nothing, so asking for a name under the wrong base must
    // fail.
    virtual ~TestHandler() = default;
    virtual std::string name() const = 0;
};
struct TestReport {
    explicit TestReport(const zk::Value& record) : mRecord(record) {}
    virtual ~TestReport() = default;
    zk::Value mRecord;
};

class ZKAlphaHandler : public TestHandler {
public:
    std::string name() const override { return "alpha"; }
};
ZK_REGISTER_CLASS(ZKAlphaHandler, TestHandler)

class ZKBetaHandler : public TestHandler {
public:
    std::string name() const override { return "beta"; }
};
ZK_REGISTER_CLASS(ZKBetaHandler, TestHandler)

class ZKRecordReport : public TestReport {
public:
    using TestReport::TestReport;
};
// Registered with a const zk::Value& constructor argument, so create and containsFor must name
// that argument type too.
ZK_REGISTER_CLASS_WITH_ARGS(ZKRecordReport, TestReport, const zk::Value&)

} // namespace zk::test

// The test program names the library class it needs.
namespace zk::test {
// Naming the class here makes the linker keep its object file, and with it the class's
// registration.
ZK_LINK_CLASS(ZKLinkedFixture)
}

using namespace zk::test;

TEST(ZKClassRegistry, CreatesByNameAcrossBaseTypes) {
    auto& registry = ZKClassRegistry::shared();
    auto a = registry.create<TestHandler>("ZKAlphaHandler");
    auto b = registry.create<TestHandler>("ZKBetaHandler");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->name(), "alpha");
    EXPECT_EQ(b->name(), "beta");

    const zk::Value record = zk::Value::dictionary({{"reporter", "ZKRecordReport"}});
    // The explicit template arguments select the signature the class was registered with.
    auto report = registry.create<TestReport, const zk::Value&>("ZKRecordReport", record);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->mRecord, record);
    EXPECT_TRUE((registry.containsFor<TestReport, const zk::Value&>("ZKRecordReport")));
}

TEST(ZKClassRegistry, WrongNamesBasesAndArgumentsAnswerNothing) {
    auto& registry = ZKClassRegistry::shared();
    EXPECT_EQ(registry.create<TestHandler>("ZKNoSuchClass"), nullptr);
    EXPECT_EQ(registry.create<TestHandler>(""), nullptr);
    // Registered with another base, or with constructor arguments.
    EXPECT_EQ(registry.create<TestReport>("ZKAlphaHandler"), nullptr);
    // Without the Value argument the signature differs, so nothing is created, even though
    // contains, which checks the name alone, is true.
    EXPECT_EQ(registry.create<TestReport>("ZKRecordReport"), nullptr);
    EXPECT_TRUE(registry.contains("ZKRecordReport"));
    EXPECT_FALSE(registry.containsFor<TestHandler>("ZKRecordReport"));
}

TEST(ZKClassRegistry, FirstRegistrationHolds) {
    auto& registry = ZKClassRegistry::shared();
    // Same signature again: accepted, the first factory stays.
    EXPECT_TRUE((registry.registerClass<TestHandler, ZKBetaHandler>("ZKAlphaHandler")));
    EXPECT_EQ(registry.create<TestHandler>("ZKAlphaHandler")->name(), "alpha");
    // Another signature under a taken name: refused.
    EXPECT_FALSE((registry.registerClass<TestReport, ZKRecordReport, const zk::Value&>("ZKAlphaHandler")));

    // A factory given as a lambda registers too; unregisterClass succeeds once and then reports
    // false.
    EXPECT_TRUE((registry.registerFactory<TestHandler>("ZKTemporary", [] { return std::make_unique<ZKBetaHandler>(); })));
    EXPECT_EQ(registry.create<TestHandler>("ZKTemporary")->name(), "beta");
    EXPECT_TRUE(registry.unregisterClass("ZKTemporary"));
    EXPECT_FALSE(registry.unregisterClass("ZKTemporary"));
    EXPECT_EQ(registry.create<TestHandler>("ZKTemporary"), nullptr);
}

TEST(ZKClassRegistry, StaticLibraryClassesNeedToBeNamed) {
    auto& registry = ZKClassRegistry::shared();
    auto linked = registry.create<FixtureShape>("ZKLinkedFixture");
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->kind(), "linked");
    // Nothing in the program names this one, so its object file (and with it
    // the registration) never made it into the program.
    EXPECT_FALSE(registry.contains("ZKUnlinkedFixture"));
    const auto names = registry.names();
    // names() comes back sorted.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}
