// The error registry: registrations, domain contexts, posts, and the log
// lines every registry writes for the posts it receives.
#include "PeerProcess.h"

#include "zk/ZKCommonErrors.h"
#include "zk/dobjects/RunLoop.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

using namespace zk;
using namespace zk::dobjects;
using namespace zk::dobjects::testing;
using namespace std::chrono_literals;

namespace {

class ZKCommonErrorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZKCommonErrors::setLogSinkForTesting([this](const std::string& line) { lines.push_back(line); });
        errors().resetForTesting();
        // Domains of the table of cases: A {-1, -11}, B {-2}, C {-3, -33}, D {-4}.
        errors().registerErrorInDomain(domain("A"), -1, "A one");
        errors().registerErrorInDomain(domain("A"), -11, "A eleven");
        errors().registerErrorInDomain(domain("B"), -2, "B two");
        errors().registerErrorInDomain(domain("C"), -3, "C three");
        errors().registerErrorInDomain(domain("C"), -33, "C thirty-three");
        errors().registerErrorInDomain(domain("D"), -4, "D four");
    }
    void TearDown() override {
        ZKCommonErrors::setLogSinkForTesting({});
        errors().resetForTesting();
    }
    static ZKCommonErrors& errors() { return ZKCommonErrors::sharedErrors(); }
    // Domains unique to this test process, so that registries of other
    // processes never know them.
    std::string domain(const std::string& d) const { return "Test" + d + "." + std::to_string(::getpid()); }

    // Waits for a log line that contains the text.
    std::string waitForLine(const std::string& text) {
        std::string found;
        RunLoop::current()->runUntil(
            [&] {
                for (const auto& l : lines)
                    if (l.find(text) != std::string::npos) found = l;
                return !found.empty();
            },
            5000ms);
        return found;
    }

    std::vector<std::string> lines;
};

} // namespace

TEST_F(ZKCommonErrorsTest, RegistrationKeepsTheFirstAndNeedsADescription) {
    EXPECT_TRUE(errors().errorExistsWithCode(-1, domain("A")));
    EXPECT_FALSE(errors().errorExistsWithCode(-2, domain("A")));
    errors().registerErrorInDomain(domain("A"), -1, "replaced?");
    errors().registerErrorInDomain(domain("E"), 1, nullptr);
    errors().registerErrorInDomain(domain("E"), 2, Value::dictionary({{"other", "x"}}));
    errors().registerErrorInDomain("", 3, "no domain");
    EXPECT_FALSE(errors().errorExistsWithCode(1, domain("E")));
    EXPECT_FALSE(errors().errorExistsWithCode(2, domain("E")));
    EXPECT_FALSE(errors().errorExistsWithCode(3, ""));
    // The first registration stays.
    EXPECT_TRUE(errors().postErrorInDomain(domain("A"), -1, "K", "m", 1));
    EXPECT_NE(waitForLine("\"A one\" (-1)"), "");
    // An unregistered code posts nothing.
    EXPECT_FALSE(errors().postErrorInDomain(domain("A"), -99, "K", "m", 1));
}

TEST_F(ZKCommonErrorsTest, PostInContextFollowsMethodClassThread) {
    errors().setDomainContextToDomain(domain("A"));
    errors().setDomainContextForClass("K", domain("B"));
    errors().setDomainContextForClass("K", domain("B"));  // kept once

    // No method context: the class context knows -2.
    EXPECT_EQ(errors().postErrorInContextWithCode(-2, "K", "m", 10), 0);
    const std::string line = waitForLine("(-2)");
    const std::regex shape(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000\] ERROR at \[K m\], line 10: "B two" \(-2\))");
    EXPECT_TRUE(std::regex_match(line, shape)) << line;

    // A method context of n holds C.
    errors().setDomainContextForMethod("n", "K", domain("C"));
    EXPECT_EQ(errors().postErrorInContextWithCode(-33, "K", "n", 11, "disk %s", "disk2"), 0);
    EXPECT_NE(waitForLine("ERROR at [K n], line 11: \"disk disk2\" (-33)"), "");

    // -4 is known to no level: the thread context {A} answers 3.
    EXPECT_EQ(errors().postErrorInContextWithCode(-4, "K", "m", 12), 3);
    errors().setDomainContextForMethod("m", "K", domain("D"));
    EXPECT_EQ(errors().postErrorInContextWithCode(-4, "K", "m", 13), 0);
    EXPECT_NE(waitForLine("line 13: \"D four\" (-4)"), "");

    // The thread context alone.
    EXPECT_EQ(errors().postErrorInContextWithCode(-11, "", "", 14), 0);
    EXPECT_NE(waitForLine("ERROR at [- -], line 14: \"A eleven\" (-11)"), "");

    // Another thread has no contexts at all.
    int result = -1;
    std::thread([&] { result = errors().postErrorInContextWithCode(-2, "K", "m", 15); }).join();
    EXPECT_EQ(result, 2);
    // The context key names the thread.
    std::string otherKey;
    std::thread([&] { otherKey = ZKCommonErrors::contextKey("K", "m"); }).join();
    EXPECT_NE(otherKey, ZKCommonErrors::contextKey("K", "m"));
    EXPECT_EQ(ZKCommonErrors::contextKey("K", "m").rfind("K_m_0x", 0), 0u);
}

TEST_F(ZKCommonErrorsTest, DescriptionsAreFormattedOnceAndPostsMayOverrideThem) {
    errors().registerErrorInDomain(domain("F"), 5, "value %d%%", 5);
    EXPECT_TRUE(errors().postErrorInDomain(domain("F"), 5, "K", "m", 20));
    EXPECT_NE(waitForLine("line 20: \"value 5%\" (5)"), "");
    EXPECT_TRUE(errors().postErrorInDomain(domain("F"), 5, "K", "m", 21, "own text %s", "here"));
    EXPECT_NE(waitForLine("line 21: \"own text here\" (5)"), "");
}

TEST_F(ZKCommonErrorsTest, OneOffErrorsAreLoggedByEveryRegistry) {
    PeerProcess peer({"errors", "2"});
    ASSERT_TRUE(peer.waitFor("READY"));
    // The peer knows "Peer" -7 with its own description; -8 only here.
    errors().registerErrorInDomain("Peer", -7, "described here");
    errors().registerErrorInDomain("Peer", -8, "only here");
    EXPECT_TRUE(errors().postErrorInDomain("Peer", -8, "K", "m", 1));
    EXPECT_FALSE(errors().postOneOffErrorFromClass("K", "m", 325, nullptr));
    EXPECT_TRUE(errors().postOneOffErrorFromClass("K", "m", 325, "lost %d files", 3));
    EXPECT_TRUE(errors().postErrorInDomain("Peer", -7, "", "", 2));

    const std::string oneOff = peer.readLine().value_or("");
    EXPECT_TRUE(std::regex_match(
        oneOff, std::regex(R"(LOG \[[^\]]+\] ONE-OFF ERROR at \[K m\], line 325: "lost 3 files")")))
        << oneOff;
    const std::string known = peer.readLine().value_or("");
    EXPECT_NE(known.find("ERROR at [- -], line 2: \"peer error 7\" (-7)"), std::string::npos) << known;
    EXPECT_EQ(peer.wait(), 0);
    // This process logged all three; the peer never logged -8.
    EXPECT_NE(waitForLine("ONE-OFF ERROR at [K m], line 325: \"lost 3 files\""), "");
    EXPECT_NE(waitForLine("\"only here\" (-8)"), "");
    EXPECT_NE(waitForLine("ERROR at [- -], line 2: \"described here\" (-7)"), "");
}

TEST_F(ZKCommonErrorsTest, WorkerThreadsRegisterAndPostWhileTheMainThreadLogs) {
    const std::string d = domain("W");
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            errors().setDomainContextToDomain(d);
            for (int i = 0; i < 50; ++i) {
                const int code = 1000 + t * 100 + i;
                errors().registerErrorInDomain(d, code, "worker %d error %d", t, i);
                errors().postErrorInContextWithCode(code, "Worker", "run", i);
            }
        });
    }
    // The main thread logs the posts as they arrive.
    RunLoop::current()->runUntil([&] { return lines.size() >= 200; }, 10000ms);
    for (auto& w : workers) w.join();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(errors().errorExistsWithCode(1000 + t * 100 + i, d));
    EXPECT_FALSE(lines.empty());
}
