/*
 * Tests ZKReportStore end to end against SQLite files. The covered cases are records that survive
 * a reopen, fetch templates, deletes that take related rows along, an older schema migrated on
 * open, and unusable files refused unchanged with a classified OpenError. The helpers build files
 * directly through the sqlite3 API and query them read-only, so the checks see what is on disk
 * rather than the store's objects. Further tests cover the reporter factory found through the
 * class registry, a lock held by another connection that must not look like a foreign file,
 * deleting saved cancelled jobs, and keeping changes after a failed save.
 */
#include "zk/ZKClassRegistry.h"
#include "zk/app/ZKReport.h"
#include "zk/app/ZKReportStore.h"

#include "TestFolder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>

using namespace zk::app;

namespace {

// Lets tests give times in seconds since the epoch; fractional seconds such as 1001.5 are expected
// to survive a save.
zk::Date at(double unixSeconds) { return zk::Date::fromUnix(unixSeconds); }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds a store file from SQL text with SQLite itself.
void writeStoreFromSQL(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* msg = nullptr;
    // On failure the SQLite error message is printed, or an empty string when SQLite set none.
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_close(db);
}

// Returns the first column of the first row as text, and SQL NULL as the string NULL. It returns
// an empty string if the file, the statement or the row is missing. Read-only mode keeps the check
// from creating or changing the file.
std::string queryOne(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string result;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(s, 0);
            result = t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return result;
}

} // namespace

TEST(ReportStore, RecordsRoundTripThroughTheFile) {
    TestFolder dir;
    const std::string path = dir.file("Corvane Pro 6.reports");
    {
        auto store = ZKReportStore::open(path);
        ASSERT_TRUE(store);
        EXPECT_FALSE(store->hasChanges());
        auto machine = store->insertNewObject("Machine");
        machine->setValue("name", "lab");
        auto run = store->insertNewObject("Run");
        run->setValue("timeStarted", at(1000));
        run->setToOne("machine", machine);
        auto job = store->insertNewObject("SMART");
        ASSERT_TRUE(job);
        EXPECT_TRUE(job->isKindOf("Job"));
        EXPECT_TRUE(job->setValue("name", "SMART Check"));
        EXPECT_TRUE(job->setValue("status", kZKJobStatusPending));
        EXPECT_TRUE(job->setValue("timeStarted", at(1001.5)));
        EXPECT_TRUE(job->setValue("deviceName", "sda"));
        // A non-ASCII UTF-8 value, compared byte for byte after reopening.
        EXPECT_TRUE(job->setValue("modelName", std::string("Disk \xC3\xA9")));
        EXPECT_FALSE(job->setValue("noSuchAttribute", 1)) << "attributes outside the entity are refused";
        EXPECT_FALSE(job->setValue("deviceName", zk::Value::array({1}))) << "containers are refused";
        EXPECT_TRUE(job->setToOne("run", run));
        // The SMART job takes a run but has no machine relationship, so this link is refused.
        EXPECT_FALSE(job->setToOne("machine", machine));
        EXPECT_TRUE(store->hasChanges());
        ASSERT_TRUE(store->save());
        EXPECT_FALSE(store->hasChanges());
        // A positive objectID appears only after a successful save; the failed-save test below
        // expects 0 before a commit.
        EXPECT_GT(job->objectID(), 0);

        // A second save updates rows that were already written.
        job->setValue("status", kZKJobStatusPassed);
        job->setValue("timeStopped", at(1010));
        run->setValue("timeStopped", at(1011));
        ASSERT_TRUE(store->save());
    }
    auto store = ZKReportStore::open(path);
    ASSERT_TRUE(store);
    // Fetching Job also returns records of subentities such as SMART, each keeping its own
    // entityName.
    auto jobs = store->fetchAll("Job");
    ASSERT_EQ(jobs.size(), 1u);
    const auto& job = jobs[0];
    EXPECT_EQ(job->entityName(), "SMART");
    EXPECT_EQ(job->stringForKey("status"), "Passed");
    EXPECT_EQ(job->valueForKey("timeStarted"), zk::Value(at(1001.5)));
    EXPECT_EQ(job->valueForKey("timeStopped"), zk::Value(at(1010)));
    EXPECT_EQ(job->stringForKey("deviceName"), "sda");
    EXPECT_EQ(job->stringForKey("modelName"), "Disk \xC3\xA9");
    ASSERT_TRUE(job->toOne("run"));
    EXPECT_EQ(job->toOne("run")->valueForKey("timeStopped"), zk::Value(at(1011)));
    ASSERT_TRUE(job->toOne("run")->toOne("machine"));
    EXPECT_EQ(job->toOne("run")->toOne("machine")->stringForKey("name"), "lab");
    // SurfaceScan is a different subentity, so the SMART job is not among its records.
    EXPECT_TRUE(store->fetchAll("SurfaceScan").empty());
    EXPECT_EQ(store->fetchAll("SMART").size(), 1u);
}

TEST(ReportStore, FetchTemplatesAndDeletion) {
    TestFolder dir;
    const std::string path = dir.file("s.reports");
    auto store = ZKReportStore::open(path);
    ASSERT_TRUE(store);
    auto run1 = store->insertNewObject("Run");
    run1->setValue("timeStarted", at(100));
    auto run2 = store->insertNewObject("Run");
    run2->setValue("timeStarted", at(200));
    // Inserts a job of the given entity with a status and links it to a run.
    auto addJob = [&](const std::string& entity, const char* status, const ZKManagedObjectPtr& run) {
        auto j = store->insertNewObject(entity);
        j->setValue("status", status);
        j->setToOne("run", run);
        return j;
    };
    addJob("Job", "Passed", run1);
    auto canceled1 = addJob("SurfaceScan", "Canceled", run1);
    addJob("VolumeRebuild", "Failed", run2);
    addJob("Job", "Canceled", run2);
    ASSERT_TRUE(store->save());

    bool ok = false;
    // Two jobs are Canceled, one on each run; ok is set because the template exists.
    EXPECT_EQ(store->fetchTemplate("canceledJobs", {}, &ok).size(), 2u);
    EXPECT_TRUE(ok);
    // Only run2 starts at 200, so its two jobs come back, with VolumeRebuild first.
    auto last = store->fetchTemplate("fetchLastRun", zk::Value::dictionary({{"lastRunTime", at(200)}}));
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0]->entityName(), "VolumeRebuild");
    EXPECT_TRUE(store->fetchTemplate("fetchLastRun").empty()) << "no variable, no records";
    EXPECT_TRUE(store->fetchTemplate("noSuchTemplate", {}, &ok).empty());
    EXPECT_FALSE(ok);

    // Quitting deletes the cancelled jobs; deleting a run takes its jobs along.
    for (auto& j : store->fetchTemplate("canceledJobs")) store->deleteObject(j);
    // Once deleted, an object refuses changes even before the save.
    EXPECT_FALSE(canceled1->setValue("status", "Passed"));
    ASSERT_TRUE(store->save());
    EXPECT_EQ(queryOne(path, "SELECT count(*) FROM Job"), "2");
    // run2 still has its VolumeRebuild job, which goes with it, so Job drops from 2 to 1 and only
    // the Passed job stays.
    store->deleteObject(run2);
    ASSERT_TRUE(store->save());
    EXPECT_EQ(queryOne(path, "SELECT count(*) FROM Job"), "1");
    EXPECT_EQ(queryOne(path, "SELECT count(*) FROM Run"), "1");
    EXPECT_EQ(queryOne(path, "SELECT status FROM Job"), "Passed");
}

TEST(ReportStore, OlderSchemaIsMigratedOnOpen) {
    TestFolder dir;
    const std::string path = dir.file("old.reports");
    // Builds the version 1 file from SQL text in the test data folder.
    writeStoreFromSQL(path, readFile(std::string(ZK_REPORTING_TEST_DATA) + "/report-store-v1.sql"));

    auto store = ZKReportStore::open(path);
    ASSERT_TRUE(store);
    // openedSchemaVersion reports the version found on disk, while the file itself now records
    // kCurrentSchemaVersion.
    EXPECT_EQ(store->openedSchemaVersion(), 1);
    EXPECT_EQ(queryOne(path, "SELECT version FROM SchemaVersion"), std::to_string(ZKReportStore::kCurrentSchemaVersion));
    // After migration, timeStarted is stored as a real number rather than in its older form.
    EXPECT_EQ(queryOne(path, "SELECT typeof(timeStarted) FROM Job WHERE id = 1"), "real");

    auto jobs = store->fetchAll("Job");
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]->entityName(), "SurfaceScan");
    EXPECT_EQ(jobs[0]->stringForKey("resultText"), "No bad blocks");
    // 2012-03-04 10:00:01 UTC
    EXPECT_EQ(jobs[0]->valueForKey("timeStarted"), zk::Value(at(1330855201)));
    EXPECT_EQ(jobs[1]->entityName(), "Job") << "an empty entity means Job";
    ASSERT_TRUE(jobs[1]->toOne("run"));
    EXPECT_EQ(jobs[1]->toOne("run")->toOne("machine")->stringForKey("name"), "bench-mac");
    // The migrated records are found by the same template that new records use.
    EXPECT_EQ(store->fetchTemplate("fetchLastRun", zk::Value::dictionary({{"lastRunTime", at(1330855200)}})).size(), 2u);

    // The migrated store takes the records of this version.
    jobs[0]->setValue("deviceName", "sdb");
    jobs[0]->setValue("category", "Test");
    ASSERT_TRUE(store->save());
    store.reset();
    store = ZKReportStore::open(path);
    ASSERT_TRUE(store);
    // The second open needs no migration, so the version found on disk is the current one.
    EXPECT_EQ(store->openedSchemaVersion(), ZKReportStore::kCurrentSchemaVersion);
    EXPECT_EQ(store->fetchAll("SurfaceScan")[0]->stringForKey("deviceName"), "sdb");
}

TEST(ReportStore, UnusableFilesAreRefusedAndLeftAsTheyWere) {
    // Each case builds its file from SQL or writes raw bytes, and names the error kind that open
    // must report.
    struct Case {
        const char* name;
        std::string sql;      // SQL that builds the file, or
        std::string content;  // raw bytes
        ZKReportStore::OpenError::Kind kind;
    };
    const std::string v1 = readFile(std::string(ZK_REPORTING_TEST_DATA) + "/report-store-v1.sql");
    // Covers a file SQLite cannot read, a version newer than the code, a missing or duplicated
    // version row, and a version 1 file whose migration fails.
    const Case cases[] = {
        {"not a database", "", std::string(4096, 'x'), ZKReportStore::OpenError::Kind::NotAStore},
        {"newer version", "CREATE TABLE SchemaVersion (version INTEGER); INSERT INTO SchemaVersion VALUES (99);", "",
         ZKReportStore::OpenError::Kind::NewerVersion},
        {"no version table", "CREATE TABLE ZJOB (Z_PK INTEGER PRIMARY KEY);", "", ZKReportStore::OpenError::Kind::NotAStore},
        {"two version rows", "CREATE TABLE SchemaVersion (version INTEGER); INSERT INTO SchemaVersion VALUES (1), (2);",
         "", ZKReportStore::OpenError::Kind::NotAStore},
        {"version 1 without its Job table", v1 + "DROP TABLE Job;", "", ZKReportStore::OpenError::Kind::MigrationFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder dir;
        const std::string path = dir.file("bad.reports");
        if (!c.sql.empty()) {
            writeStoreFromSQL(path, c.sql);
        } else {
            std::ofstream(path, std::ios::binary) << c.content;
        }
        const std::string before = readFile(path);
        ZKReportStore::OpenError error;
        EXPECT_FALSE(ZKReportStore::open(path, &error));
        EXPECT_EQ(error.kind, c.kind) << error.text;
        EXPECT_FALSE(error.text.empty());
        // Comparing the bytes shows that every refusal, including a failed migration, leaves the
        // file untouched.
        EXPECT_EQ(readFile(path), before) << "a refused store is not changed";
    }
}

namespace {
// The registered class that the factory is expected to create for a SMART object.
class ZKSMARTReport : public ZKReport {};
} // namespace
ZK_REGISTER_CLASS(ZKSMARTReport, ZKReport)

TEST(ReportStore, ReportFactoryCreatesTheEntitysReporter) {
    TestFolder dir;
    auto store = ZKReportStore::open(dir.file("r.reports"));
    ASSERT_TRUE(store);
    auto smart = store->insertNewObject("SMART");
    // The returned report is expected to hold the managed object it was made for, as the job check
    // below shows.
    auto report = jobReporterForManagedObject(smart);
    ASSERT_TRUE(report);
    EXPECT_TRUE(dynamic_cast<ZKSMARTReport*>(report.get()));
    EXPECT_EQ(report->job(), smart);
    EXPECT_FALSE(jobReporterForManagedObject(store->insertNewObject("WipeData"))) << "no class of that name";
    EXPECT_FALSE(jobReporterForManagedObject(store->insertNewObject("Machine"))) << "entity names no reporter";
    EXPECT_FALSE(jobReporterForManagedObject(nullptr));
}

TEST(ReportStore, ABusyStoreIsNotTakenForAForeignFile) {
    TestFolder dir;
    const std::string path = dir.file("busy.reports");
    // The first store is destroyed at the end of this statement, leaving a valid file on disk.
    ASSERT_TRUE(ZKReportStore::open(path));
    // Another process holds the file exclusively.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // An exclusive lock must make open report CannotOpen, not NotAStore, so the opener never
    // offers to replace a file that is only busy.
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    ZKReportStore::OpenError error;
    EXPECT_FALSE(ZKReportStore::open(path, &error));
    EXPECT_EQ(error.kind, ZKReportStore::OpenError::Kind::CannotOpen) << error.text;
    // Releases the lock so TestFolder can remove the file afterwards.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
}

TEST(ReportStore, QuitRemovesCancelledJobsThatWereAlreadySaved) {
    TestFolder dir;
    const std::string path = dir.file("q.reports");
    {
        auto store = ZKReportStore::open(path);
        ASSERT_TRUE(store);
        auto run = store->insertNewObject("Run");
        for (const char* status : {"Canceled", "Passed"}) {
            auto j = store->insertNewObject("Job");
            j->setValue("status", status);
            j->setToOne("run", run);
        }
        ASSERT_TRUE(store->save());  // as at each job's completion
        EXPECT_FALSE(store->hasChanges());
        // Removes cancelled jobs that are already on disk, not only unsaved ones, and then saves.
        ASSERT_TRUE(store->deleteCanceledJobsAndSave());
    }
    EXPECT_EQ(queryOne(path, "SELECT group_concat(status) FROM Job"), "Passed");
}

TEST(ReportStore, AFailedSaveKeepsEveryChangeForTheNextOne) {
    TestFolder dir;
    const std::string path = dir.file("f.reports");
    auto store = ZKReportStore::open(path);
    ASSERT_TRUE(store);
    auto run = store->insertNewObject("Run");
    auto job = store->insertNewObject("Job");
    job->setValue("status", "Passed");
    EXPECT_FALSE(job->setValue("deviceName", "sda")) << "not an attribute of Job";
    job->setToOne("run", run);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // An exclusive transaction in another connection makes the store's save fail.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::string error;
    EXPECT_FALSE(store->save(&error));
    EXPECT_FALSE(error.empty());
    // The failed save keeps every pending change, so nothing has to be redone.
    EXPECT_TRUE(store->hasChanges());
    EXPECT_EQ(job->objectID(), 0) << "no row id from a transaction that did not commit";
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    // Once the lock is released, the same pending changes save, including the job's link to its
    // run.
    ASSERT_TRUE(store->save(&error)) << error;
    EXPECT_GT(job->objectID(), 0);
    EXPECT_EQ(queryOne(path, "SELECT count(*) FROM Job"), "1");
    // The job's run column points at the single saved run, so the link was written along with the
    // row.
    EXPECT_EQ(queryOne(path, "SELECT count(*) FROM Job WHERE run = (SELECT id FROM Run)"), "1");
}
