/*
 * Checks the file helpers against planted links and special files. Exclusive creation fails on any
 * existing link, even a dangling one, and writeNewFile replaces a link with a fresh regular file.
 * openExisting refuses links, folders and FIFOs, readFile enforces a size cap, and the owner check
 * rejects another user's file. Refusals are checked through errno as well as the result.
 */
#include "zk/SafeFile.h"

#include "TempTree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zk;
using zk::test::TempTree;

TEST(SafeFile, CreateExclusiveNeverWritesThroughALink) {
    TempTree tree;
    std::string victim = tree.write("victim", "keep");
    std::string link = tree.symlink("exchange.in", victim);
    UniqueFd fd = safefile::createExclusive(link);
    EXPECT_FALSE(fd);
    EXPECT_EQ(errno, EEXIST);
    // The link's target still reads "keep", so nothing was written through the link.
    EXPECT_EQ(*safefile::readFile(victim), "keep");

    // A dangling link is not followed either: nothing appears at its target.
    std::string dangling = tree.symlink("dangling", tree / "made-by-link");
    EXPECT_FALSE(safefile::createExclusive(dangling));
    EXPECT_NE(access((tree / "made-by-link").c_str(), F_OK), 0);
}

TEST(SafeFile, CreateFreshReplacesTheLinkItselfNotItsTarget) {
    TempTree tree;
    std::string victim = tree.write("victim", "keep");
    std::string link = tree.symlink("exchange.in", victim);
    ASSERT_TRUE(safefile::writeNewFile(link, "new", 0600));
    EXPECT_EQ(*safefile::readFile(victim), "keep");
    EXPECT_EQ(*safefile::readFile(link), "new");
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SafeFile, OpenExistingRefusesLinksAndSpecialFiles) {
    TempTree tree;
    std::string file = tree.write("plain", "abc");
    std::string link = tree.symlink("link", file);
    EXPECT_TRUE(safefile::openExisting(file));
    EXPECT_FALSE(safefile::openExisting(link));
    EXPECT_EQ(errno, ELOOP);
    std::string dir = tree.mkdirs("folder");
    EXPECT_FALSE(safefile::openExisting(dir));
    std::string fifo = tree / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(safefile::openExisting(fifo)); // and it does not hang
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(safefile::openExisting(""));
}

TEST(SafeFile, ReadFileIsBounded) {
    TempTree tree;
    std::string file = tree.write("big", std::string(1000, 'x'));
    // The cap is inclusive: a 1000-byte file fits a 1000-byte cap and fails with EFBIG at 999.
    EXPECT_TRUE(safefile::readFile(file, 1000));
    EXPECT_FALSE(safefile::readFile(file, 999));
    EXPECT_EQ(errno, EFBIG);
}

TEST(SafeFile, OwnerCheck) {
    TempTree tree;
    std::string file = tree.write("mine", "x");
    EXPECT_TRUE(safefile::openExisting(file, O_RDONLY, true));
    // Only root can hand the file to another owner, so the refusing half runs only as root. Once
    // the owner has changed, the check fails with EPERM.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(safefile::openExisting(file, O_RDONLY, true));
        EXPECT_EQ(errno, EPERM);
    }
}
