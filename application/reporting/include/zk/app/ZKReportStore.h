// The report store: one SQLite file per user with the records of every run of
// the job queue and every job in it. The file carries a schema version; older
// versions are migrated forward when the store opens, and a file that cannot
// be migrated is refused with a message (the caller then asks to replace it).
//
// Records are loaded into memory when the store opens; inserts, changes and
// deletions are written in one transaction by save(). Main thread only.
#pragma once

#include "zk/Value.h"
#include "zk/app/ZKManagedObject.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;

namespace zk::app {

class ZKReportStore {
public:
    // The version this build writes.
    static constexpr int kCurrentSchemaVersion = 2;

    struct OpenError {
        enum class Kind { None, CannotOpen, NotAStore, NewerVersion, MigrationFailed, UnreadableRecords };
        Kind kind = Kind::None;
        std::string text;
    };

    // Opens (creating when missing) the store at `path`; migrates older
    // versions. nullptr with `error` filled when the file cannot be used;
    // the file is then left as it was.
    static std::unique_ptr<ZKReportStore> open(const std::string& path, OpenError* error = nullptr);

    ~ZKReportStore();
    ZKReportStore(const ZKReportStore&) = delete;
    ZKReportStore& operator=(const ZKReportStore&) = delete;

    const std::string& path() const { return mPath; }
    // Version the file had before this open migrated it (equal to the
    // current one for new and current files).
    int openedSchemaVersion() const { return mOpenedVersion; }

    // A new record of an entity of the model; nullptr for an unknown entity.
    ZKManagedObjectPtr insertNewObject(const std::string& entity);
    // Marks a record for deletion; deleting a Run deletes its jobs as well.
    void deleteObject(const ZKManagedObjectPtr& object);

    // Every live record of the entity and of the entities derived from it,
    // in insertion order.
    std::vector<ZKManagedObjectPtr> fetchAll(const std::string& entity) const;
    std::vector<ZKManagedObjectPtr> fetch(const std::string& entity,
                                          const std::function<bool(const ZKManagedObject&)>& predicate) const;
    // Fetch templates of the model: "canceledJobs" (no variables) and
    // "fetchLastRun" (variable "lastRunTime": the run's start date).
    // An unknown template answers an empty list and sets `ok` false.
    std::vector<ZKManagedObjectPtr> fetchTemplate(const std::string& name,
                                                  const zk::Value& variables = {},
                                                  bool* ok = nullptr) const;

    // At quit: deletes the records of cancelled jobs and saves. Runs even
    // when nothing is pending, since every job's record was already saved
    // when the job completed.
    bool deleteCanceledJobsAndSave(std::string* error = nullptr);

    bool hasChanges() const;
    // Writes every change in one transaction. On failure nothing is written,
    // the changes stay pending and `error` says why.
    bool save(std::string* error = nullptr);

private:
    friend class ZKManagedObject;
    ZKReportStore(std::string path, sqlite3* db);
    bool loadRecords(std::string* error);
    void noteChange() { mHasChanges = true; }

    std::string mPath;
    sqlite3* mDB;
    int mOpenedVersion = kCurrentSchemaVersion;
    bool mHasChanges = false;
    std::vector<ZKManagedObjectPtr> mObjects;  // live and pending-deleted records
};

} // namespace zk::app
