/*
 * Tests ZKReportStoreOpener and ZKEnsurePrivateFolder against real folders made by TestFolder.
 * RecordingUI implements the migration UI for tests: it logs each question and error as one string
 * joined with '|', and answers the replace question with a fixed choice. Tests that reach the exit
 * path pass a hook that throws ExitCalled, so the test gets control back and can inspect what was
 * presented. One death test instead lets the real std::exit run in a child process. The
 * private-folder test checks mode tightening and the refusal of links, plain files, relative paths
 * and, when run as root, another user's folder.
 */
#include "zk/app/ZKPrivateFolder.h"
#include "zk/app/ZKReportStoreOpener.h"

#include "TestFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

using namespace zk::app;

namespace {

// Carries the exit status out of the throwing hook, so nothing after the exit call runs and the
// test can check the status.
struct ExitCalled {
    int status;
};

class RecordingUI : public ZKReportStoreMigrationUI {
public:
    explicit RecordingUI(bool replace) : mReplace(replace) {}
    bool askToReplace(const std::string& message, const std::string& informative, const std::string& replaceButton,
                      const std::string& cancelButton) override {
        // Joining the four arguments lets a test compare the whole call with a single string, as
        // it does with kQuestion.
        questions.push_back(message + "|" + informative + "|" + replaceButton + "|" + cancelButton);
        return mReplace;
    }
    void presentError(const std::string& domain, int code, const std::string& description,
                      const std::string& suggestion) override {
        errors.push_back(domain + "|" + std::to_string(code) + "|" + description + "|" + suggestion);
        // The death test's EXPECT_EXIT matches this stderr text, because the child's recorded
        // vectors are lost when it exits.
        std::cerr << description << " " << suggestion << "\n";
    }
    std::vector<std::string> questions, errors;

private:
    bool mReplace;
};

void writeGarbage(const std::string& path) { std::ofstream(path, std::ios::binary) << std::string(2048, 'g'); }

// lstat reports on a link itself rather than its target, and the mask keeps the permission, set-id
// and sticky bits.
mode_t modeOf(const std::string& path) {
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// The expected record of the one replace question: the message, the informative text and both
// button titles, in askToReplace order.
const std::string kQuestion = std::string(kZKReplaceStoreMessage) +
                              "|Would you like to replace the old version with the new one?  All of the reports "
                              "from the old  database will be lost.|Replace|Cancel";

} // namespace

TEST(ReportStoreOpener, NewStoreInAPrivateFolder) {
    TestFolder dir;
    RecordingUI ui(true);
    const std::string folder = dir.file("data/Corvane Pro 6");
    auto store = ZKReportStoreOpener(ui).open(folder, ZKReportStoreFileName("Corvane Pro 6"));
    ASSERT_TRUE(store);
    EXPECT_EQ(store->path(), folder + "/Corvane Pro 6.reports");
    // open created the nested folder itself, and ZKEnsurePrivateFolder left it at mode 0700.
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_TRUE(ui.questions.empty());
}

TEST(ReportStoreOpener, ReplaceGivesANewEmptyStore) {
    TestFolder dir;
    writeGarbage(dir.file("Corvane Pro 6.reports"));
    RecordingUI ui(true);
    auto store = ZKReportStoreOpener(ui).open(dir.path(), "Corvane Pro 6.reports");
    ASSERT_TRUE(store);
    ASSERT_EQ(ui.questions.size(), 1u);
    EXPECT_EQ(ui.questions[0], kQuestion);
    EXPECT_TRUE(ui.errors.empty());
    // The garbage file was deleted before reopening, so the new store holds no jobs.
    EXPECT_TRUE(store->fetchAll("Job").empty());
}

TEST(ReportStoreOpener, CancelPresentsTheMigrationErrorAndExitsWithStatus1) {
    TestFolder dir;
    writeGarbage(dir.file("Corvane Pro 6.reports"));
    RecordingUI ui(false);
    ZKReportStoreOpener opener(ui, [](int status) { throw ExitCalled{status}; });
    try {
        opener.open(dir.path(), "Corvane Pro 6.reports");
        FAIL() << "the process should have ended";
    } catch (const ExitCalled& e) {
        EXPECT_EQ(e.status, 1);
    }
    ASSERT_EQ(ui.errors.size(), 1u);
    EXPECT_EQ(ui.errors[0],
              "com.Orvantis.CorvanePro.MigrationErrorDomain|10|There was an error migrating the report data.|"
              "Corvane Pro needs a compatible version of the report database to run.  Goodbye.");
    // Declining leaves the 2048-byte garbage file in place.
    EXPECT_EQ(std::filesystem::file_size(dir.file("Corvane Pro 6.reports")), 2048u) << "the old file stays";
}

// The child of a death test ends in exit(): its own folder goes with it.
static std::string gChildFolder;
// Registered with atexit in the child, so the folder is removed when the exit hook calls
// std::exit(1).
static void removeChildFolder() {
    std::error_code ec;
    std::filesystem::remove_all(gChildFolder, ec);
}

TEST(ReportStoreOpenerDeathTest, DecliningEndsTheRealProcessWithStatus1) {
    // The threadsafe style re-executes the test binary for the child instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestFolder dir;
    writeGarbage(dir.file("Corvane Pro 6.reports"));
    // The regex matches the description and suggestion that RecordingUI prints before the real
    // exit.
    EXPECT_EXIT(
        {
            gChildFolder = dir.path();
            std::atexit(removeChildFolder);
            RecordingUI ui(false);
            ZKReportStoreOpener(ui).open(dir.path(), "Corvane Pro 6.reports");
        },
        testing::ExitedWithCode(1), "There was an error migrating the report data\\. Corvane Pro needs a compatible");
}

TEST(ReportStoreOpener, UndeletableOldStoreNamesItsFolder) {
    TestFolder dir;
    writeGarbage(dir.file("Corvane Pro 6.reports"));
    // A folder in the way of the shared-memory file's name cannot be unlinked.
    std::filesystem::create_directories(dir.file("Corvane Pro 6.reports-shm/x"));
    RecordingUI ui(true);
    ZKReportStoreOpener opener(ui, [](int status) { throw ExitCalled{status}; });
    // Unlinking the -shm directory fails with an error other than ENOENT, so the delete-failure
    // text naming the folder is presented.
    EXPECT_THROW(opener.open(dir.path(), "Corvane Pro 6.reports"), ExitCalled);
    ASSERT_EQ(ui.errors.size(), 1u);
    EXPECT_NE(ui.errors[0].find("We could not delete the old report database, try removing it manually by going to "
                                "the folder '" + dir.path() + "' and deleting the file 'Corvane Pro 6.reports'."),
              std::string::npos)
        << ui.errors[0];
}

TEST(PrivateFolder, ExistingFoldersAreCheckedAndTightened) {
    TestFolder dir;
    const std::string open = dir.file("open");
    ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
    ::chmod(open.c_str(), 0777);
    std::string err;
    EXPECT_TRUE(ZKEnsurePrivateFolder(open, &err)) << err;
    EXPECT_EQ(modeOf(open), 0700u);

    const std::string link = dir.file("link");
    ASSERT_EQ(::symlink(open.c_str(), link.c_str()), 0);
    EXPECT_FALSE(ZKEnsurePrivateFolder(link, &err)) << "a link is never followed";

    const std::string file = dir.file("file");
    std::ofstream(file) << "x";
    EXPECT_FALSE(ZKEnsurePrivateFolder(file, &err));
    // Relative paths are refused.
    EXPECT_FALSE(ZKEnsurePrivateFolder("relative/path", &err));

    // Handing a folder to another user needs root, so this part runs only as root.
    if (::geteuid() == 0) {
        const std::string foreign = dir.file("foreign");
        ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(ZKEnsurePrivateFolder(foreign, &err));
        EXPECT_NE(err.find("another user"), std::string::npos) << err;
        RecordingUI ui(true);
        // open returns null once ZKEnsurePrivateFolder refuses, before any store file is touched.
        EXPECT_FALSE(ZKReportStoreOpener(ui).open(foreign, "x.reports")) << "no store in another user's folder";
    }
}
