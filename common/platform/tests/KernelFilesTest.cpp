/*
 * Exercises the kernel-file readers: whole-text, trimmed-value, first-line and integer reads of
 * small files, bounded and non-blocking reads, sorted folder listing and natural name order. Each
 * case writes a file into a temporary tree and asks every reader about it, so one table shows how
 * they differ on the same contents.
 */
#include "zk/KernelFiles.h"

#include "TempTree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

namespace kf = zk::kernelfiles;
using zk::test::TempTree;

TEST(KernelFiles, ValuesLinesAndIntegers) {
    TempTree tree;
    struct Case {
        const char* contents;
        std::optional<std::string> value, line;
        std::optional<std::int64_t> integer;
    };
    // readValue trims surrounding whitespace but keeps inner newlines, and readLine stops at the
    // first newline. readInteger accepts a leading sign but rejects units, hex, overflow and a
    // second line. An empty file still gives empty strings, not a missing value.
    const Case cases[] = {
        {"  42\n", "42", "42", 42},
        {"-7\n", "-7", "-7", -7},
        {"+3", "+3", "+3", 3},
        {"4 GB\n", "4 GB", "4 GB", std::nullopt},
        {"0x10\n", "0x10", "0x10", std::nullopt},
        {"99999999999999999999\n", "99999999999999999999", "99999999999999999999", std::nullopt},
        {"1\n2\n", "1\n2", "1", std::nullopt},
        {"\n", "", "", std::nullopt},
        {"", "", "", std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = tree.write("f" + std::to_string(n++), c.contents);
        EXPECT_EQ(kf::readValue(path), c.value) << c.contents;
        EXPECT_EQ(kf::readLine(path), c.line) << c.contents;
        EXPECT_EQ(kf::readInteger(path), c.integer) << c.contents;
    }
    // A missing path and a folder both give no value, unlike an empty file.
    for (const std::string& unreadable : {tree / "missing", tree.mkdirs("folder")}) {
        EXPECT_EQ(kf::readText(unreadable), std::nullopt) << unreadable;
        EXPECT_EQ(kf::readValue(unreadable), std::nullopt) << unreadable;
        EXPECT_EQ(kf::readInteger(unreadable), std::nullopt) << unreadable;
    }
}

TEST(KernelFiles, ReadsStopAtTheirLimitAndNeverBlock) {
    TempTree tree;
    const std::string big = tree.write("big", std::string(10000, 'x') + "\n");
    EXPECT_EQ(kf::readText(big, 100), std::string(100, 'x'));
    EXPECT_EQ(kf::readText(big)->size(), 10001u);
    // readValue stops at 4096 bytes, so the 10001-byte file is cut before its newline.
    EXPECT_EQ(kf::readValue(big)->size(), 4096u);

    // A FIFO without a writer reads as empty at once instead of waiting.
    const std::string fifo = tree / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(kf::readText(fifo), "");

    // procfs files claim size 0 and still have contents.
    auto stat = kf::readLine("/proc/self/stat");
    ASSERT_TRUE(stat);
    EXPECT_FALSE(stat->empty());
}

TEST(KernelFiles, FoldersAreListedSortedAndBounded) {
    TempTree tree;
    for (const char* name : {"sdb", "sda1", "sda", "loop10", "loop2"})
        tree.write(std::string("block/") + name, "");
    // The order is plain byte order, not natural order: "loop10" sorts before "loop2".
    EXPECT_EQ(kf::listFolder(tree / "block"), (std::vector<std::string>{"loop10", "loop2", "sda", "sda1", "sdb"}));
    const auto three = kf::listFolder(tree / "block", 3);
    EXPECT_EQ(three.size(), 3u);
    EXPECT_TRUE(std::is_sorted(three.begin(), three.end()));
    EXPECT_TRUE(kf::listFolder(tree / "none").empty());
    EXPECT_TRUE(kf::listFolder(tree / "block/sda").empty()); // a file, not a folder
}

TEST(KernelFiles, NaturalOrder) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    const Case cases[] = {
        {"card2", "card10", true}, {"card10", "card2", false}, {"cpu9", "cpu10", true},
        {"1-1.2", "1-1.10", true}, {"sda", "sdab", true},      {"sdab", "sda", false},
        {"card02", "card2", false}, {"card2", "card02", false}, {"BAT0", "BAT1", true},
        {"AC", "BAT0", true},      {"", "a", true},            {"a", "a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kf::naturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}
