// Opening the report store the way the application does it at first use:
// open (migrating older versions); when the file cannot be used, ask whether
// to replace it; when the user declines or the old file cannot be deleted,
// present the migration error and end the process with exit status 1.
#pragma once

#include "zk/app/ZKReportStore.h"

#include <functional>
#include <memory>
#include <string>

namespace zk::app {

// The questions and messages of opening, answered by the window (or by a
// test). Texts arrive exactly as they are to be shown.
class ZKReportStoreMigrationUI {
public:
    virtual ~ZKReportStoreMigrationUI() = default;
    // A critical alert with the two buttons in this order; true for the first.
    virtual bool askToReplace(const std::string& message, const std::string& informative,
                              const std::string& replaceButton, const std::string& cancelButton) = 0;
    // Presents an error (domain, code, description, recovery suggestion).
    virtual void presentError(const std::string& domain, int code, const std::string& description,
                              const std::string& recoverySuggestion) = 0;
};

// Texts and codes of a failed migration.
inline constexpr const char* kZKMigrationErrorDomain = "com.Orvantis.CorvanePro.MigrationErrorDomain";
inline constexpr int kZKMigrationErrorCode = 10;
inline constexpr const char* kZKMigrationErrorDescription = "There was an error migrating the report data.";
inline constexpr const char* kZKReplaceStoreMessage = "The old reports database is not compatible with this version of Corvane Pro";
inline constexpr const char* kZKReplaceStoreInformative =
    "Would you like to replace the old version with the new one?  All of the reports from the old  database will be lost.";
inline constexpr const char* kZKReplaceStoreGoodbye =
    "Corvane Pro needs a compatible version of the report database to run.  Goodbye.";
inline constexpr const char* kZKDeleteStoreFailedFormat =
    "We could not delete the old report database, try removing it manually by going to the folder '%@' and deleting the file 'Corvane Pro 6.reports'.";

class ZKReportStoreOpener {
public:
    // `exitProcess` ends the process; it defaults to std::exit and must not return.
    ZKReportStoreOpener(ZKReportStoreMigrationUI& ui, std::function<void(int)> exitProcess = {});

    // Opens "<folder>/<fileName>"; the folder is made private first. Answers
    // nullptr (after telling the UI) only when the folder or a new store
    // cannot be made; the application then runs without records.
    std::unique_ptr<ZKReportStore> open(const std::string& folder, const std::string& fileName);

    // Presents the migration error with `text` as its suggestion and ends the process.
    [[noreturn]] void presentMigrationErrorDetails(const std::string& text);

    // The last reason a store could not be opened (for the log).
    const std::string& lastError() const { return mLastError; }

private:
    ZKReportStoreMigrationUI& mUI;
    std::function<void(int)> mExit;
    std::string mLastError;
};

// The store's file name: the process name with ".reports".
std::string ZKReportStoreFileName(const std::string& processName);

} // namespace zk::app
