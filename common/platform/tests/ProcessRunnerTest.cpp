/*
 * Runs real programs through runProcess and Process. The tests check capture of both streams, exit
 * status and signal, argument passing without a shell, feeding standard input, output caps,
 * timeouts, cancellation, escalation to SIGKILL, environment and working folder. Timing checks use
 * loose upper bounds, so they fail only if the runner waits out the child's long sleep.
 */
#include "zk/ProcessRunner.h"

#include "TempTree.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <unistd.h>

using namespace zk;
using namespace std::chrono_literals;
using zk::test::TempTree;

namespace {
auto elapsedSince(std::chrono::steady_clock::time_point t) { return std::chrono::steady_clock::now() - t; }
}

TEST(ProcessRunner, CapturesBothStreamsAndTheExitStatus) {
    auto r = runProcess("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.succeeded());
    // A bare name such as "true" is found without a path, and its exit status 0 counts as
    // succeeded().
    EXPECT_TRUE(runProcess("true", {}).succeeded());
}

TEST(ProcessRunner, ArgumentsAreNeverReadByAShell) {
    TempTree tree;
    const std::string marker = tree / "touched";
    // Each argument holds shell syntax. printf echoes them verbatim and the marker file stays
    // absent, which shows no shell expanded them.
    const std::vector<std::string> args = {"$(touch " + marker + ")", "a b; touch " + marker, "`id`", "*"};
    auto r = runProcess("/usr/bin/printf", {"%s\\n", args[0], args[1], args[2], args[3]});
    ASSERT_TRUE(r.succeeded()) << r.error;
    EXPECT_EQ(r.out, args[0] + "\n" + args[1] + "\n" + args[2] + "\n" + args[3] + "\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(ProcessRunner, FeedsStandardInputWithoutDeadlock) {
    ProcessOptions o;
    // 3 MiB is far more than a pipe holds, so the runner must keep reading output while it writes
    // input, or both sides would stall.
    o.input = std::string(3u << 20, 'z');
    auto r = runProcess("cat", {}, o);
    ASSERT_TRUE(r.succeeded());
    EXPECT_EQ(r.out, *o.input);

    // A reader that stops early must not end this process with SIGPIPE.
    auto early = runProcess("head", {"-c", "10"}, o);
    EXPECT_TRUE(early.succeeded());
    EXPECT_EQ(early.out.size(), 10u);
}

TEST(ProcessRunner, OutputIsBounded) {
    ProcessOptions o;
    // Capture stops at 1000 bytes and sets outTruncated. onStdout still receives all 5,000,000
    // bytes, so the child is read to the end rather than left blocked.
    o.maxOutputBytes = 1000;
    std::size_t streamed = 0;
    o.onStdout = [&](std::string_view chunk) { streamed += chunk.size(); };
    auto r = runProcess("head", {"-c", "5000000", "/dev/zero"}, o);
    ASSERT_TRUE(r.succeeded());
    EXPECT_EQ(r.out.size(), 1000u);
    EXPECT_TRUE(r.outTruncated);
    EXPECT_FALSE(r.errTruncated);
    EXPECT_EQ(streamed, 5000000u);
}

TEST(ProcessRunner, TimeoutEndsTheProcess) {
    ProcessOptions o;
    o.timeout = 200ms;
    auto t = std::chrono::steady_clock::now();
    auto r = runProcess("sleep", {"20"}, o);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_FALSE(r.succeeded());
    EXPECT_LT(elapsedSince(t), 5s);
}

TEST(ProcessRunner, ProcessThatIgnoresTermIsKilled) {
    // Cancelled only once the shell says it ignores SIGTERM, so the test
    // does not depend on how fast the shell starts.
    std::atomic<bool> cancel{false};
    ProcessOptions o;
    o.cancel = &cancel;
    // The shell ignores SIGTERM, so once cancelled the runner must send SIGKILL after the 200 ms
    // grace.
    o.killGrace = 200ms;
    o.onStdout = [&](std::string_view chunk) {
        if (chunk.find("ready") != std::string_view::npos)
            cancel = true;
    };
    auto t = std::chrono::steady_clock::now();
    auto r = runProcess("/bin/sh", {"-c", "trap '' TERM; echo ready; sleep 20"}, o);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_LT(elapsedSince(t), 5s);
}

TEST(ProcessRunner, CancelFlagAndKillFromAnotherThread) {
    std::atomic<bool> cancel{false};
    ProcessOptions o;
    o.cancel = &cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancel = true;
    });
    auto r = runProcess("sleep", {"20"}, o);
    canceller.join();
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.succeeded());

    Process p;
    ASSERT_TRUE(p.start("sleep", {"20"}));
    EXPECT_GT(p.pid(), 0);
    std::thread killer([&] {
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(p.kill(SIGKILL));
    });
    // wait blocks while another thread kills the child. Once the child has been waited for, kill
    // reports false.
    auto k = p.wait();
    killer.join();
    EXPECT_EQ(k.signal, SIGKILL);
    EXPECT_FALSE(p.kill());
}

TEST(ProcessRunner, ProgramLeftBehindDoesNotHoldTheCallerUp) {
    auto t = std::chrono::steady_clock::now();
    // The background sleep keeps the output pipe open after the shell exits. The runner returns in
    // under 2 s, so it does not wait the 3 s for that pipe to close.
    auto r = runProcess("/bin/sh", {"-c", "sleep 3 & echo started"});
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.out, "started\n");
    EXPECT_LT(elapsedSince(t), 2s);
}

TEST(ProcessRunner, MissingProgramDoesNotStart) {
    auto r = runProcess("/nonexistent/program", {"x"});
    EXPECT_FALSE(r.started);
    EXPECT_NE(r.error.find("/nonexistent/program"), std::string::npos);
    EXPECT_FALSE(runProcess("", {}).started);
}

TEST(ProcessRunner, EnvironmentAndWorkingDirectory) {
    TempTree tree;
    ProcessOptions o;
    // A value with a space reaches the child as one variable. Setting clearEnvironment afterwards
    // leaves only the listed entries.
    o.environment = {"ZK_TEST_VALUE=one two"};
    o.workingDirectory = tree.path();
    auto r = runProcess("/bin/sh", {"-c", "printf '%s|' \"$ZK_TEST_VALUE\"; pwd"}, o);
    ASSERT_TRUE(r.succeeded());
    EXPECT_EQ(r.out, "one two|" + tree.path() + "\n");

    o.clearEnvironment = true;
    o.environment = {"ONLY=1"};
    auto e = runProcess("/usr/bin/env", {}, o);
    EXPECT_EQ(e.out, "ONLY=1\n");
}
