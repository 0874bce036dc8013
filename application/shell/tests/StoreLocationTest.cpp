/*
 * Tests where report stores are placed, with the data home and the system root both redirected
 * into a per-test temporary folder. Normally the store folder sits under the data home. The
 * startup-media folder sits under the test root and is created owner-only by the opener. A
 * pre-existing media folder owned by someone else is refused. NoQuestions turns any question or
 * error from the opener into a test failure.
 */
#include "zk/SystemPaths.h"
#include "zk/app/ZKReportStoreLocation.h"
#include "zk/app/ZKReportStoreOpener.h"

#include "../../reporting/tests/TestFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace zk::app;

namespace {

class NoQuestions : public ZKReportStoreMigrationUI {
public:
    bool askToReplace(const std::string&, const std::string&, const std::string&, const std::string&) override {
        ADD_FAILURE() << "no question expected";
        return false;
    }
    void presentError(const std::string&, int, const std::string&, const std::string&) override {
        ADD_FAILURE() << "no error expected";
    }
};

class StoreLocation : public testing::Test {
protected:
    void SetUp() override {
        // Whether the variable was set is kept apart from its value, so TearDown can unset it
        // rather than leave it set to an empty string.
        const char* old = std::getenv("XDG_DATA_HOME");
        mOldDataHome = old ? old : "";
        mHadDataHome = old != nullptr;
        ::setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
        zk::SystemPaths::setRootForTesting(dir.file("root"));
    }
    void TearDown() override {
        zk::SystemPaths::setRootForTesting("");
        if (mHadDataHome) ::setenv("XDG_DATA_HOME", mOldDataHome.c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    }
    TestFolder dir;

private:
    std::string mOldDataHome;
    bool mHadDataHome = false;
};

} // namespace

TEST_F(StoreLocation, UserDataFolderNormallyAndAPrivateExchangeFolderFromStartupMedia) {
    EXPECT_EQ(ZKApplicationSupportFolder("Corvane Pro 6", false), dir.file("data") + "/Corvane Pro 6");
    const std::string media = ZKApplicationSupportFolder("Corvane Pro 6", true);
    ASSERT_FALSE(media.empty());
    // rfind with position 0 only matches at the start, so this checks that the media path begins
    // with the test root.
    EXPECT_EQ(media.rfind(dir.file("root"), 0), 0u) << media;
    EXPECT_EQ(std::filesystem::path(media).filename(), "Corvane Pro 6");
    // A name containing ".." gets no folder at all.
    EXPECT_TRUE(ZKApplicationSupportFolder("../x", false).empty());

    NoQuestions ui;
    auto store = ZKReportStoreOpener(ui).open(media, ZKReportStoreFileName("Corvane Pro 6"));
    ASSERT_TRUE(store);
    struct stat st{};
    ASSERT_EQ(::stat(media.c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits; 0700 means owner read, write and search
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StoreLocation, AStartupMediaFolderPlantedByAnotherUserIsNotUsed) {
    // chown to another owner needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a folder of another user";
    const std::string media = ZKApplicationSupportFolder("Corvane Pro 6", true);
    ASSERT_FALSE(media.empty());
    ASSERT_EQ(::mkdir(media.c_str(), 0777), 0);
    ASSERT_EQ(::chown(media.c_str(), 65534, 65534), 0);
    NoQuestions ui;
    ZKReportStoreOpener opener(ui);
    EXPECT_FALSE(opener.open(media, ZKReportStoreFileName("Corvane Pro 6")));
    EXPECT_NE(opener.lastError().find("another user"), std::string::npos) << opener.lastError();
    // The refusal must happen before anything is written into the folder.
    EXPECT_FALSE(std::filesystem::exists(media + "/Corvane Pro 6.reports"));
}
