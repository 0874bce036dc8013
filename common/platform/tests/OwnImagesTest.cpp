// The list of images this system attached: what the writers put in it is
// what the device registry reads back; stale entries go, planted links are
// neither followed nor read, and concurrent writers lose no entry.
#include "TempTree.h"

#include "zk/DeviceRegistry.h"
#include "zk/OwnImages.h"
#include "zk/SafeFile.h"
#include "zk/SystemPaths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

using namespace zk;
using namespace zk::test;
namespace fs = std::filesystem;

namespace {

class OwnImagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        SystemPaths::setRootForTesting(tree.path());
        SystemPaths::setSysRootForTesting(tree.mkdirs("sys"));
    }
    void TearDown() override {
        SystemPaths::setRootForTesting("/");
        SystemPaths::setSysRootForTesting("");
    }
    // A loop device of the recorded sysfs holding an image.
    void loop(const std::string& name, const std::string& image) {
        tree.write("sys/class/block/" + name + "/loop/backing_file", image + "\n");
    }
    std::string listText() { return safefile::readFile(tree / "run/corvane-images").value_or("<none>"); }
    static bool ownImage(const std::string& whole, const std::string& image) {
        BlockDeviceFacts f;
        f.name = f.wholeDisk = whole;
        f.loopBackingFile = image;
        return DeviceRegistry::listedAsOwnImage(f);
    }
    TempTree tree;
};

TEST_F(OwnImagesTest, WhatTheAttacherWritesTheRegistryReads) {
    EXPECT_FALSE(ownImage("loop3", "/img/a.img")); // no list at all
    loop("loop3", "/img/a.img");
    loop("loop4", "/img/b c.img");
    ASSERT_TRUE(ownimages::add({"loop3", "/img/a.img"}));
    ASSERT_TRUE(ownimages::add({"loop4", "/img/b c.img"}));
    EXPECT_EQ(listText(), "loop3\t/img/a.img\nloop4\t/img/b c.img\n");
    struct stat st {};
    ASSERT_EQ(stat((tree / "run/corvane-images").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u); // the application reads it as a user
    EXPECT_FALSE(fs::exists(tree / "run/.corvane-images.new"));

    struct Case {
        const char* whole;
        const char* image;
        bool own;
    } cases[] = {{"loop3", "/img/a.img", true},
                 {"loop4", "/img/b c.img", true},
                 {"loop5", "/img/a.img", false}, // the same image attached by someone else
                 {"loop3", "/img/b c.img", false},
                 {"loop3", "", false}};
    for (const Case& c : cases)
        EXPECT_EQ(ownImage(c.whole, c.image), c.own) << c.whole << " " << c.image;

    // A device let go behind our back drops out at the next write; detach
    // removes its own entry; a device reused for another image replaces it.
    loop("loop4", "/img/other.img");
    loop("loop6", "/img/c.img");
    ASSERT_TRUE(ownimages::add({"loop6", "/img/c.img"}));
    EXPECT_EQ(listText(), "loop3\t/img/a.img\nloop6\t/img/c.img\n");
    ASSERT_TRUE(ownimages::remove("loop3"));
    EXPECT_EQ(listText(), "loop6\t/img/c.img\n");
    loop("loop6", "/img/d.img");
    ASSERT_TRUE(ownimages::add({"loop6", "/img/d.img"}));
    EXPECT_EQ(listText(), "loop6\t/img/d.img\n");
}

TEST_F(OwnImagesTest, RefusesWhatIsNotAnEntryAndFollowsNoLink) {
    std::string why;
    for (const OwnImage& bad : {OwnImage{"", "/a.img"}, OwnImage{"loop1", "a.img"}, OwnImage{"../loop1", "/a.img"},
                                OwnImage{"loop1", "/a\n.img"}}) {
        EXPECT_FALSE(ownimages::add(bad, &why)) << bad.device << " " << bad.image;
        EXPECT_FALSE(why.empty());
    }
    EXPECT_EQ(ownimages::parse("loop1\t/a.img\njunk\nloop2\trelative\n\t/b.img\nloop3\t/c.img"),
              (std::vector<OwnImage>{{"loop1", "/a.img"}, {"loop3", "/c.img"}}));

    // A link at the list is not read, and a link at the temporary name is
    // replaced, never written through.
    const std::string victim = tree.write("victim", "loop1\t/a.img\n");
    tree.mkdirs("run");
    tree.symlink("run/corvane-images", victim);
    EXPECT_TRUE(ownimages::read().empty());
    tree.symlink("run/.corvane-images.new", victim);
    loop("loop2", "/b.img");
    ASSERT_TRUE(ownimages::add({"loop2", "/b.img"}));
    EXPECT_EQ(safefile::readFile(victim).value_or(""), "loop1\t/a.img\n");
    EXPECT_FALSE(fs::is_symlink(tree / "run/corvane-images"));
    EXPECT_EQ(listText(), "loop2\t/b.img\n");
}

TEST_F(OwnImagesTest, ConcurrentWritersLoseNoEntry) {
    constexpr int kThreads = 4, kEach = 12;
    for (int i = 0; i < kThreads * kEach; ++i)
        loop("loop" + std::to_string(i), "/img/" + std::to_string(i));
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            for (int i = t * kEach; i < (t + 1) * kEach; ++i)
                ownimages::add({"loop" + std::to_string(i), "/img/" + std::to_string(i)});
        });
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(ownimages::read().size(), static_cast<std::size_t>(kThreads * kEach));
}

} // namespace
