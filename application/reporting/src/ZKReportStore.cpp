/*
 * Keeps every Machine, Run and Job record of one SQLite file in memory. open either writes the
 * schema into an empty file or checks the SchemaVersion row and runs any migrations in one
 * transaction; loadRecords then builds records and links runs to machines and jobs to runs by row
 * id. Records change only in memory, and save writes deletions, then machines, runs and jobs in
 * that order within one transaction, giving new records their row ids only after the commit. Job
 * attributes that have no Job column go to JobAttribute as rows that carry a one-letter kind.
 * Records point back to the store until save drops them as deleted or the store is destroyed.
 */
#include "zk/app/ZKReportStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <unordered_map>

namespace zk::app {

namespace {

// Statement wrapper: finalizes on every path.
class Statement {
public:
    // When prepare fails, mStmt stays null and mRC keeps the error, so ok() is false and every
    // caller stops before stepping. sqlite3_finalize accepts a null statement.
    Statement(sqlite3* db, const char* sql) { mRC = sqlite3_prepare_v2(db, sql, -1, &mStmt, nullptr); }
    ~Statement() { sqlite3_finalize(mStmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return mRC == SQLITE_OK && mStmt; }
    sqlite3_stmt* get() const { return mStmt; }
    int step() { return sqlite3_step(mStmt); }
    // Clearing bindings as well as resetting means a reused statement never carries a value over
    // from the previous record; any parameter left unbound is NULL.
    void reset() { sqlite3_reset(mStmt); sqlite3_clear_bindings(mStmt); }

private:
    sqlite3_stmt* mStmt = nullptr;
    int mRC = SQLITE_ERROR;
};

std::string lastError(sqlite3* db) { return db ? sqlite3_errmsg(db) : "no database"; }

// Prefers the message from sqlite3_exec and falls back to the connection's last error. Callers may
// pass a null error to ignore the text, as the ROLLBACK calls do.
bool exec(sqlite3* db, const char* sql, std::string* error) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    if (error) *error = msg ? msg : lastError(db);
    sqlite3_free(msg);
    return false;
}

// Dates are stored as REAL Unix seconds. Job has one column per shared job attribute, and
// JobAttribute holds every other attribute as one row per job and name with a kind letter.
constexpr const char* kSchemaV2 =
    "CREATE TABLE SchemaVersion (version INTEGER NOT NULL);"
    "CREATE TABLE Machine (id INTEGER PRIMARY KEY, name TEXT);"
    "CREATE TABLE Run (id INTEGER PRIMARY KEY, timeStarted REAL, timeStopped REAL,"
    " machine INTEGER REFERENCES Machine(id));"
    "CREATE TABLE Job (id INTEGER PRIMARY KEY, entity TEXT NOT NULL DEFAULT 'Job', name TEXT,"
    " status TEXT, category TEXT, timeStarted REAL, timeStopped REAL, resultText TEXT,"
    " run INTEGER REFERENCES Run(id));"
    "CREATE INDEX JobRunIndex ON Job(run);"
    "CREATE TABLE JobAttribute (job INTEGER NOT NULL REFERENCES Job(id), name TEXT NOT NULL,"
    " kind TEXT NOT NULL, value, PRIMARY KEY (job, name));";

// Version 1 kept dates as UTC text ("YYYY-MM-DD HH:MM:SS"), had no job
// category and no family attributes. Tables are rebuilt so that the date
// columns get their numeric type.
constexpr const char* kMigrate1To2 =
    "CREATE TABLE Run_v2 (id INTEGER PRIMARY KEY, timeStarted REAL, timeStopped REAL,"
    " machine INTEGER REFERENCES Machine(id));"
    "INSERT INTO Run_v2 (id, timeStarted, timeStopped, machine)"
    " SELECT id, CAST(strftime('%s', timeStarted) AS REAL), CAST(strftime('%s', timeStopped) AS REAL),"
    " machine FROM Run;"
    "DROP TABLE Run;"
    "ALTER TABLE Run_v2 RENAME TO Run;"
    "CREATE TABLE Job_v2 (id INTEGER PRIMARY KEY, entity TEXT NOT NULL DEFAULT 'Job', name TEXT,"
    " status TEXT, category TEXT, timeStarted REAL, timeStopped REAL, resultText TEXT,"
    " run INTEGER REFERENCES Run(id));"
    "INSERT INTO Job_v2 (id, entity, name, status, category, timeStarted, timeStopped, resultText, run)"
    " SELECT id, COALESCE(NULLIF(entity, ''), 'Job'), name, status, NULL,"
    " CAST(strftime('%s', timeStarted) AS REAL), CAST(strftime('%s', timeStopped) AS REAL),"
    " resultText, run FROM Job;"
    "DROP TABLE Job;"
    "ALTER TABLE Job_v2 RENAME TO Job;"
    "CREATE INDEX JobRunIndex ON Job(run);"
    "CREATE TABLE JobAttribute (job INTEGER NOT NULL REFERENCES Job(id), name TEXT NOT NULL,"
    " kind TEXT NOT NULL, value, PRIMARY KEY (job, name));"
    "UPDATE SchemaVersion SET version = 2;";

// Forward migrations: kMigrations[v - 1] takes version v to v + 1.
constexpr const char* kMigrations[] = {kMigrate1To2};
// Each schema step needs exactly one migration, so raising kCurrentSchemaVersion without adding
// its script stops the build.
static_assert(std::size(kMigrations) == ZKReportStore::kCurrentSchemaVersion - 1);

// These keys live in Job's own columns. They are skipped when JobAttribute is read and when it is
// written, so the column is the only copy.
bool isJobColumn(std::string_view key) {
    return key == "name" || key == "status" || key == "category" || key == "timeStarted" ||
           key == "timeStopped" || key == "resultText";
}

// Bool is bound as integer 0 or 1, and a date as Unix seconds. Null and every type without a case
// bind NULL. SQLITE_TRANSIENT makes SQLite copy the text and bytes, because str is a local that
// ends with the case.
void bindValue(sqlite3_stmt* s, int index, const zk::Value& v) {
    switch (v.type()) {
    case zk::Value::Type::String: {
        const std::string str = v.toString();
        sqlite3_bind_text(s, index, str.data(), static_cast<int>(str.size()), SQLITE_TRANSIENT);
        break;
    }
    case zk::Value::Type::Date: sqlite3_bind_double(s, index, v.date().toUnix()); break;
    case zk::Value::Type::Real: sqlite3_bind_double(s, index, v.toDouble()); break;
    case zk::Value::Type::Bool:
    case zk::Value::Type::Integer: sqlite3_bind_int64(s, index, v.toInt()); break;
    case zk::Value::Type::Data:
        sqlite3_bind_blob(s, index, v.data().data(), static_cast<int>(v.data().size()), SQLITE_TRANSIENT);
        break;
    default: sqlite3_bind_null(s, index); break;
    }
}

// The length is taken from sqlite3_column_bytes, so text with embedded NUL bytes is kept whole.
// NULL gives an empty string, which is why columnString and columnDate check the column type
// first.
std::string columnText(sqlite3_stmt* s, int col) {
    const unsigned char* t = sqlite3_column_text(s, col);
    if (!t) return {};
    return std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
}

zk::Value columnDate(sqlite3_stmt* s, int col) {
    if (sqlite3_column_type(s, col) == SQLITE_NULL) return {};
    return zk::Value(zk::Date::fromUnix(sqlite3_column_double(s, col)));
}

zk::Value columnString(sqlite3_stmt* s, int col) {
    if (sqlite3_column_type(s, col) == SQLITE_NULL) return {};
    return zk::Value(columnText(s, col));
}

// One letter per scalar type that JobAttribute stores; attributeValue reads the same letters back.
// nullptr means the value is not written.
const char* kindOf(const zk::Value& v) {
    switch (v.type()) {
    case zk::Value::Type::String: return "s";
    case zk::Value::Type::Integer: return "i";
    case zk::Value::Type::Real: return "r";
    case zk::Value::Type::Bool: return "b";
    case zk::Value::Type::Date: return "d";
    case zk::Value::Type::Data: return "x";
    default: return nullptr;
    }
}

// A NULL value or an unknown kind letter answers null, so the loader skips that row. A negative
// byte count is treated as zero.
zk::Value attributeValue(sqlite3_stmt* s, int kindCol, int valueCol) {
    const std::string kind = columnText(s, kindCol);
    if (sqlite3_column_type(s, valueCol) == SQLITE_NULL) return {};
    if (kind == "s") return zk::Value(columnText(s, valueCol));
    if (kind == "i") return zk::Value(static_cast<long long>(sqlite3_column_int64(s, valueCol)));
    if (kind == "r") return zk::Value(sqlite3_column_double(s, valueCol));
    if (kind == "b") return zk::Value(sqlite3_column_int64(s, valueCol) != 0);
    if (kind == "d") return zk::Value(zk::Date::fromUnix(sqlite3_column_double(s, valueCol)));
    if (kind == "x") {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, valueCol));
        const int n = sqlite3_column_bytes(s, valueCol);
        return zk::Value(zk::Data(p, p + (n > 0 ? n : 0)));
    }
    return {};
}

} // namespace

ZKReportStore::ZKReportStore(std::string path, sqlite3* db) : mPath(std::move(path)), mDB(db) {}

ZKReportStore::~ZKReportStore() {
    // Records may outlive the store; they must not reach back into it.
    for (auto& o : mObjects) o->mStore = nullptr;
    // Every Statement is a local that finalizes itself, so no prepared statement is still open
    // when the connection closes.
    sqlite3_close(mDB);
}

// Once the store object exists, every early return through fail destroys it and closes the
// connection. SQLITE_OPEN_NOFOLLOW refuses a path that is a symbolic link.
std::unique_ptr<ZKReportStore> ZKReportStore::open(const std::string& path, OpenError* error) {
    auto fail = [&](OpenError::Kind kind, std::string text) -> std::unique_ptr<ZKReportStore> {
        if (error) *error = OpenError{kind, std::move(text)};
        return nullptr;
    };
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    // sqlite3_open_v2 can hand back a connection even when it fails. The message is read first,
    // then the connection is closed.
    if (rc != SQLITE_OK) {
        std::string text = lastError(db);
        sqlite3_close(db);
        return fail(OpenError::Kind::CannotOpen, text);
    }
    std::unique_ptr<ZKReportStore> store(new ZKReportStore(path, db));
    // Waits up to 2000 ms for another connection's lock before a statement reports busy.
    sqlite3_busy_timeout(db, 2000);

    std::string err;
    int tables = 0;
    bool hasVersionTable = false;
    {
        // Only a file that SQLite finds foreign or damaged counts as not a
        // store; a busy, locked or unreadable one is never offered for replacement.
        auto unreadable = [&]() {
            // Extended result codes keep the primary code in their low byte, so masking lets the
            // corrupt and not-a-database variants match.
            const int code = sqlite3_errcode(db) & 0xff;
            return fail(code == SQLITE_NOTADB || code == SQLITE_CORRUPT ? OpenError::Kind::NotAStore
                                                                        : OpenError::Kind::CannotOpen,
                        lastError(db));
        };
        // Reading the table list is the first read of the file, so a file that is not a database
        // fails here.
        Statement s(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
        if (!s.ok()) return unreadable();
        int r;
        while ((r = s.step()) == SQLITE_ROW) {
            ++tables;
            if (columnText(s.get(), 0) == "SchemaVersion") hasVersionTable = true;
        }
        if (r != SQLITE_DONE) return unreadable();
    }

    // No tables means a new or empty file.
    if (tables == 0) {
        // A new file: write the current schema.
        if (!exec(db, "BEGIN IMMEDIATE", &err)) return fail(OpenError::Kind::CannotOpen, err);
        if (!exec(db, kSchemaV2, &err) ||
            !exec(db, ("INSERT INTO SchemaVersion (version) VALUES (" +
                       std::to_string(kCurrentSchemaVersion) + ")").c_str(), &err) ||
            !exec(db, "COMMIT", &err)) {
            exec(db, "ROLLBACK", nullptr);
            return fail(OpenError::Kind::CannotOpen, err);
        }
    } else {
        // An SQLite file with tables but no SchemaVersion table is treated as foreign.
        if (!hasVersionTable)
            return fail(OpenError::Kind::NotAStore, "the file holds no report store version");
        int version = 0, rows = 0;
        {
            Statement s(db, "SELECT version FROM SchemaVersion");
            if (!s.ok()) return fail(OpenError::Kind::NotAStore, lastError(db));
            int r;
            // Reads at most two rows; anything other than exactly one row is refused. A
            // non-integer version becomes -1. Values are clamped before the cast to int, so
            // 5000000000 becomes 1048576 and is reported as NewerVersion.
            while ((r = s.step()) == SQLITE_ROW && rows < 2) {
                ++rows;
                version = sqlite3_column_type(s.get(), 0) == SQLITE_INTEGER
                              ? static_cast<int>(std::clamp<sqlite3_int64>(sqlite3_column_int64(s.get(), 0), -1, 1 << 20))
                              : -1;
            }
        }
        if (rows != 1 || version < 1)
            return fail(OpenError::Kind::NotAStore, "the report store version is unreadable");
        if (version > kCurrentSchemaVersion)
            return fail(OpenError::Kind::NewerVersion,
                        "the report store was written by a newer version (schema " + std::to_string(version) + ")");
        // Records the version found before migrating, so callers can tell that an old file was
        // upgraded.
        store->mOpenedVersion = version;
        if (version < kCurrentSchemaVersion) {
            if (!exec(db, "BEGIN IMMEDIATE", &err)) return fail(OpenError::Kind::MigrationFailed, err);
            // Step v runs kMigrations[v - 1], so a version 1 file runs only kMigrate1To2. All
            // steps share one transaction, and a failure rolls the file back to its old version.
            for (int v = version; v < kCurrentSchemaVersion; ++v) {
                if (!exec(db, kMigrations[v - 1], &err)) {
                    exec(db, "ROLLBACK", nullptr);
                    return fail(OpenError::Kind::MigrationFailed,
                                "migration from schema " + std::to_string(v) + " failed: " + err);
                }
            }
            if (!exec(db, "COMMIT", &err)) {
                exec(db, "ROLLBACK", nullptr);
                return fail(OpenError::Kind::MigrationFailed, err);
            }
        }
    }
    // Records are loaded only after migration, so the queries below always meet the current
    // columns.
    if (!store->loadRecords(&err)) return fail(OpenError::Kind::UnreadableRecords, err);
    return store;
}

// Loads machines, then runs, then jobs, then job attributes, so each table can find by id the
// records it links to. A link to an id that was not loaded leaves the relationship unset.
bool ZKReportStore::loadRecords(std::string* error) {
    ZKReportModel& model = ZKReportModel::shared();
    std::unordered_map<std::int64_t, ZKManagedObjectPtr> machines, runs, jobs;
    auto make = [&](const std::string& entity, std::int64_t id) {
        const ZKEntityDescription* e = model.entity(entity);
        // A Job row whose entity is unknown, or does not derive from Job, becomes a plain Job
        // record. update never rewrites the entity column, so the stored family name survives a
        // save.
        if (!e || !model.isKindOf(entity, "Job")) e = model.entity("Job");
        ZKManagedObjectPtr o(new ZKManagedObject(this, e));
        o->mObjectID = id;
        o->mState = ZKManagedObject::State::Clean;
        mObjects.push_back(o);
        return o;
    };
    // Drops the records loaded so far, so a failed load keeps no partial set.
    auto failed = [&](std::string_view what) {
        if (error) *error = std::string(what) + ": " + lastError(mDB);
        mObjects.clear();
        return false;
    };
    {
        Statement s(mDB, "SELECT id, name FROM Machine ORDER BY id");
        if (!s.ok()) return failed("Machine records");
        int r;
        while ((r = s.step()) == SQLITE_ROW) {
            auto id = sqlite3_column_int64(s.get(), 0);
            ZKManagedObjectPtr o(new ZKManagedObject(this, model.entity("Machine")));
            o->mObjectID = id;
            o->mState = ZKManagedObject::State::Clean;
            // Values go straight into mValues rather than through setValue, so loaded records stay
            // Clean and the store notes no change.
            if (auto v = columnString(s.get(), 1); !v.isNull()) o->mValues["name"] = v;
            mObjects.push_back(o);
            machines[id] = o;
        }
        if (r != SQLITE_DONE) return failed("Machine records");
    }
    {
        Statement s(mDB, "SELECT id, timeStarted, timeStopped, machine FROM Run ORDER BY id");
        if (!s.ok()) return failed("Run records");
        int r;
        while ((r = s.step()) == SQLITE_ROW) {
            auto id = sqlite3_column_int64(s.get(), 0);
            ZKManagedObjectPtr o(new ZKManagedObject(this, model.entity("Run")));
            o->mObjectID = id;
            o->mState = ZKManagedObject::State::Clean;
            if (auto v = columnDate(s.get(), 1); !v.isNull()) o->mValues["timeStarted"] = v;
            if (auto v = columnDate(s.get(), 2); !v.isNull()) o->mValues["timeStopped"] = v;
            if (auto it = machines.find(sqlite3_column_int64(s.get(), 3)); it != machines.end())
                o->mToOne["machine"] = it->second;
            mObjects.push_back(o);
            runs[id] = o;
        }
        if (r != SQLITE_DONE) return failed("Run records");
    }
    {
        Statement s(mDB, "SELECT id, entity, name, status, category, timeStarted, timeStopped, resultText, run"
                         " FROM Job ORDER BY id");
        if (!s.ok()) return failed("Job records");
        int r;
        while ((r = s.step()) == SQLITE_ROW) {
            auto id = sqlite3_column_int64(s.get(), 0);
            auto o = make(columnText(s.get(), 1), id);
            // These names match columns 2 to 4 of the query in order.
            const char* names[] = {"name", "status", "category"};
            for (int i = 0; i < 3; ++i)
                if (auto v = columnString(s.get(), 2 + i); !v.isNull()) o->mValues[names[i]] = v;
            if (auto v = columnDate(s.get(), 5); !v.isNull()) o->mValues["timeStarted"] = v;
            if (auto v = columnDate(s.get(), 6); !v.isNull()) o->mValues["timeStopped"] = v;
            if (auto v = columnString(s.get(), 7); !v.isNull()) o->mValues["resultText"] = v;
            if (auto it = runs.find(sqlite3_column_int64(s.get(), 8)); it != runs.end())
                o->mToOne["run"] = it->second;
            jobs[id] = o;
        }
        if (r != SQLITE_DONE) return failed("Job records");
    }
    {
        Statement s(mDB, "SELECT job, name, kind, value FROM JobAttribute");
        if (!s.ok()) return failed("job attributes");
        int r;
        while ((r = s.step()) == SQLITE_ROW) {
            auto it = jobs.find(sqlite3_column_int64(s.get(), 0));
            // Attribute rows of jobs that were not loaded are ignored. Names that are Job columns
            // are skipped, so the column value wins.
            if (it == jobs.end()) continue;
            const std::string name = columnText(s.get(), 1);
            if (isJobColumn(name)) continue;
            zk::Value v = attributeValue(s.get(), 2, 3);
            // Attributes of a family that this build no longer models are kept
            // in the record so that a save does not drop them.
            if (!v.isNull()) it->second->mValues[name] = std::move(v);
        }
        if (r != SQLITE_DONE) return failed("job attributes");
    }
    return true;
}

ZKManagedObjectPtr ZKReportStore::insertNewObject(const std::string& entity) {
    const ZKEntityDescription* e = ZKReportModel::shared().entity(entity);
    if (!e) return nullptr;
    // A new record is Inserted, with object id 0 until a save commits.
    ZKManagedObjectPtr o(new ZKManagedObject(this, e));
    mObjects.push_back(o);
    mHasChanges = true;
    return o;
}

// Records of another store, null records and records already deleted are ignored. Deleting only
// marks records; save removes their rows.
void ZKReportStore::deleteObject(const ZKManagedObjectPtr& object) {
    if (!object || object->mStore != this || object->isDeleted()) return;
    if (object->entityName() == "Run") {
        // The jobs are marked before the run itself, because toOne answers nullptr for a deleted
        // target and would no longer match. A deleted Machine has no such cascade; its runs simply
        // answer nullptr for machine.
        for (auto& o : mObjects)
            if (!o->isDeleted() && o->isKindOf("Job") && o->toOne("run") == object) {
                o->mState = ZKManagedObject::State::Deleted;
            }
    }
    object->mState = ZKManagedObject::State::Deleted;
    mHasChanges = true;
}

std::vector<ZKManagedObjectPtr> ZKReportStore::fetch(
    const std::string& entity, const std::function<bool(const ZKManagedObject&)>& predicate) const {
    std::vector<ZKManagedObjectPtr> result;
    const ZKReportModel& model = ZKReportModel::shared();
    // mObjects order is loaded machines, runs and jobs by id, then records in the order they were
    // inserted. A null predicate accepts every record.
    for (const auto& o : mObjects)
        if (!o->isDeleted() && model.isKindOf(o->entityName(), entity) && (!predicate || predicate(*o)))
            result.push_back(o);
    return result;
}

std::vector<ZKManagedObjectPtr> ZKReportStore::fetchAll(const std::string& entity) const {
    return fetch(entity, nullptr);
}

std::vector<ZKManagedObjectPtr> ZKReportStore::fetchTemplate(const std::string& name, const zk::Value& variables,
                                                             bool* ok) const {
    if (ok) *ok = true;
    if (name == "canceledJobs")
        return fetch("Job", [](const ZKManagedObject& o) { return o.stringForKey("status") == kZKJobStatusCanceled; });
    if (name == "fetchLastRun") {
        // A missing or non-date lastRunTime gives an empty list with ok still true. Matching
        // requires the run's timeStarted to equal the date exactly.
        const zk::Value& when = variables["lastRunTime"];
        if (!when.isDate()) return {};
        return fetch("Job", [&](const ZKManagedObject& o) {
            auto run = o.toOne("run");
            return run && run->valueForKey("timeStarted") == when;
        });
    }
    if (ok) *ok = false;
    return {};
}

bool ZKReportStore::deleteCanceledJobsAndSave(std::string* error) {
    // Every cancelled job is marked first, then all of them are removed in one save.
    for (const auto& job : fetchTemplate("canceledJobs")) deleteObject(job);
    return save(error);
}

bool ZKReportStore::hasChanges() const { return mHasChanges; }

bool ZKReportStore::save(std::string* error) {
    // With nothing pending, no transaction is opened and the file is not touched.
    if (!mHasChanges) return true;
    std::string err;
    if (!exec(mDB, "BEGIN IMMEDIATE", &err)) {
        if (error) *error = err;
        return false;
    }
    // Row ids given by this transaction; applied only after it commits.
    std::unordered_map<const ZKManagedObject*, std::int64_t> newIDs;
    // Answers 0, which binds as NULL, for a missing or deleted target, or for a new target not
    // written yet in this transaction. Writing parents first means a new machine or run already
    // has its id here when its children are written.
    auto idOf = [&](const ZKManagedObjectPtr& o) -> std::int64_t {
        if (!o || o->isDeleted()) return 0;
        if (o->mObjectID) return o->mObjectID;
        auto it = newIDs.find(o.get());
        return it == newIDs.end() ? 0 : it->second;
    };
    auto bindID = [](sqlite3_stmt* s, int index, std::int64_t id) {
        if (id) sqlite3_bind_int64(s, index, id);
        else sqlite3_bind_null(s, index);
    };
    // Rolls back; records keep their ids and states, so a later save tries the same work again.
    auto abort = [&](std::string text) {
        exec(mDB, "ROLLBACK", nullptr);
        if (error) *error = text;
        return false;
    };

    // Deletions.
    {
        Statement delJob(mDB, "DELETE FROM Job WHERE id = ?");
        Statement delJobAttrs(mDB, "DELETE FROM JobAttribute WHERE job = ?");
        Statement delRun(mDB, "DELETE FROM Run WHERE id = ?");
        Statement delRunJobs(mDB, "DELETE FROM Job WHERE run = ?");
        Statement delRunAttrs(mDB, "DELETE FROM JobAttribute WHERE job IN (SELECT id FROM Job WHERE run = ?)");
        Statement delMachine(mDB, "DELETE FROM Machine WHERE id = ?");
        Statement clearMachine(mDB, "UPDATE Run SET machine = NULL WHERE machine = ?");
        if (!delJob.ok() || !delJobAttrs.ok() || !delRun.ok() || !delRunJobs.ok() || !delRunAttrs.ok() ||
            !delMachine.ok() || !clearMachine.ok())
            return abort(lastError(mDB));
        // Deletions run first. Records that were never saved have id 0 and need no SQL; they are
        // simply dropped after the commit. A machine's runs are unlinked before the machine goes,
        // and a run's job attributes go before its jobs, because the attribute subquery finds them
        // through the Job rows.
        for (const auto& o : mObjects) {
            if (!o->isDeleted() || !o->mObjectID) continue;
            std::vector<Statement*> steps;
            if (o->entityName() == "Machine") steps = {&clearMachine, &delMachine};
            else if (o->entityName() == "Run") steps = {&delRunAttrs, &delRunJobs, &delRun};
            else steps = {&delJobAttrs, &delJob};
            for (Statement* st : steps) {
                st->reset();
                sqlite3_bind_int64(st->get(), 1, o->mObjectID);
                if (st->step() != SQLITE_DONE) return abort(lastError(mDB));
            }
        }
    }

    // Inserts and updates, parents before the records that point to them.
    Statement insMachine(mDB, "INSERT INTO Machine (name) VALUES (?)");
    Statement updMachine(mDB, "UPDATE Machine SET name = ? WHERE id = ?");
    Statement insRun(mDB, "INSERT INTO Run (timeStarted, timeStopped, machine) VALUES (?, ?, ?)");
    Statement updRun(mDB, "UPDATE Run SET timeStarted = ?, timeStopped = ?, machine = ? WHERE id = ?");
    Statement insJob(mDB, "INSERT INTO Job (name, status, category, timeStarted, timeStopped, resultText, run, entity)"
                          " VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    Statement updJob(mDB, "UPDATE Job SET name = ?, status = ?, category = ?, timeStarted = ?, timeStopped = ?,"
                          " resultText = ?, run = ? WHERE id = ?");
    Statement clearAttrs(mDB, "DELETE FROM JobAttribute WHERE job = ?");
    Statement insAttr(mDB, "INSERT INTO JobAttribute (job, name, kind, value) VALUES (?, ?, ?, ?)");
    if (!insMachine.ok() || !updMachine.ok() || !insRun.ok() || !updRun.ok() || !insJob.ok() || !updJob.ok() ||
        !clearAttrs.ok() || !insAttr.ok())
        return abort(lastError(mDB));

    // Pass 0 writes machines, pass 1 runs, and pass 2 every other record, which is a job.
    for (int level = 0; level < 3; ++level) {
        for (const auto& o : mObjects) {
            using S = ZKManagedObject::State;
            if (o->mState != S::Inserted && o->mState != S::Updated) continue;
            const bool isMachine = o->entityName() == "Machine", isRun = o->entityName() == "Run";
            const int myLevel = isMachine ? 0 : isRun ? 1 : 2;
            if (myLevel != level) continue;
            const bool insert = o->mState == S::Inserted;
            Statement& st = isMachine ? (insert ? insMachine : updMachine)
                            : isRun   ? (insert ? insRun : updRun)
                                      : (insert ? insJob : updJob);
            st.reset();
            int n = 1;
            if (isMachine) {
                bindValue(st.get(), n++, o->valueForKey("name"));
            } else if (isRun) {
                bindValue(st.get(), n++, o->valueForKey("timeStarted"));
                bindValue(st.get(), n++, o->valueForKey("timeStopped"));
                bindID(st.get(), n++, idOf(o->toOne("machine")));
            } else {
                for (const char* k : {"name", "status", "category", "timeStarted", "timeStopped", "resultText"})
                    bindValue(st.get(), n++, o->valueForKey(k));
                bindID(st.get(), n++, idOf(o->toOne("run")));
                // The entity column is written only on insert, so an update keeps the family name
                // stored for the row.
                if (insert) bindValue(st.get(), n++, zk::Value(o->entityName()));
            }
            // The id goes after the value parameters, into the WHERE id = ? slot: position 2 for a
            // machine, 4 for a run and 8 for a job.
            if (!insert) sqlite3_bind_int64(st.get(), n++, o->mObjectID);
            if (st.step() != SQLITE_DONE) return abort(lastError(mDB));
            const std::int64_t id = insert ? sqlite3_last_insert_rowid(mDB) : o->mObjectID;
            if (insert) newIDs[o.get()] = id;

            // A job's attribute rows are rebuilt whole: all rows are removed, then one is inserted
            // for each stored non-column key with a scalar value. A job holding status and
            // deviceName, for example, ends with a single row for deviceName.
            if (level == 2) {
                clearAttrs.reset();
                sqlite3_bind_int64(clearAttrs.get(), 1, id);
                if (clearAttrs.step() != SQLITE_DONE) return abort(lastError(mDB));
                for (const auto& [key, value] : o->mValues) {
                    const char* kind = kindOf(value);
                    if (isJobColumn(key) || !kind) continue;
                    insAttr.reset();
                    sqlite3_bind_int64(insAttr.get(), 1, id);
                    sqlite3_bind_text(insAttr.get(), 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
                    sqlite3_bind_text(insAttr.get(), 3, kind, -1, SQLITE_STATIC);
                    bindValue(insAttr.get(), 4, value);
                    if (insAttr.step() != SQLITE_DONE) return abort(lastError(mDB));
                }
            }
        }
    }
    // When the commit fails, the work is rolled back and the changes stay pending.
    if (!exec(mDB, "COMMIT", &err)) return abort(err);

    // New ids are applied only after a successful commit, so a rolled-back save never leaves
    // records with ids the file does not have.
    for (auto& [ptr, id] : newIDs) const_cast<ZKManagedObject*>(ptr)->mObjectID = id;
    // Deleted records are removed and detached from the store; every remaining record becomes
    // Clean.
    std::erase_if(mObjects, [](const ZKManagedObjectPtr& o) {
        if (o->isDeleted()) {
            o->mStore = nullptr;
            return true;
        }
        o->mState = ZKManagedObject::State::Clean;
        return false;
    });
    mHasChanges = false;
    return true;
}

} // namespace zk::app
