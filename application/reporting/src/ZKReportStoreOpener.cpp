/*
 * Opens the report store file inside a folder that is first made private, and offers to replace
 * the file when it exists but cannot be used. open returns null if the folder is refused or the
 * file cannot be reached, and otherwise asks through the UI. Declining the replacement, or failing
 * to delete the old file, presents the migration error and calls the exit hook. After the old file
 * and its SQLite side files are deleted, a fresh store is opened. mLastError keeps the text of the
 * latest failure.
 */
#include "zk/app/ZKReportStoreOpener.h"

#include "zk/app/ZKPrivateFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <unistd.h>

namespace zk::app {

// Appends .reports to the name, and falls back to a fixed default when the process name is empty.
std::string ZKReportStoreFileName(const std::string& processName) {
    return (processName.empty() ? std::string("Corvane Pro 6") : processName) + ".reports";
}

ZKReportStoreOpener::ZKReportStoreOpener(ZKReportStoreMigrationUI& ui, std::function<void(int)> exitProcess)
    : mUI(ui), mExit(std::move(exitProcess)) {
    // A null hook is replaced here, so presentMigrationErrorDetails can always call mExit. The
    // tests pass a hook that throws instead.
    if (!mExit) mExit = [](int status) { std::exit(status); };
}

void ZKReportStoreOpener::presentMigrationErrorDetails(const std::string& text) {
    mUI.presentError(kZKMigrationErrorDomain, kZKMigrationErrorCode, kZKMigrationErrorDescription, text);
    mExit(1);
    std::abort();  // the exit hook must not return
}

std::unique_ptr<ZKReportStore> ZKReportStoreOpener::open(const std::string& folder, const std::string& fileName) {
    std::string err;
    if (!ZKEnsurePrivateFolder(folder, &err)) {
        mLastError = err;
        std::cerr << "Report store folder refused: " << err << "\n";
        return nullptr;
    }
    const std::string path = folder + "/" + fileName;
    ZKReportStore::OpenError openError;
    if (auto store = ZKReportStore::open(path, &openError)) return store;
    mLastError = openError.text;
    std::cerr << "Report store " << path << " cannot be opened: " << openError.text << "\n";
    // CannotOpen covers files that cannot be reached, such as a file locked by another connection,
    // so nothing is asked and the file is kept.
    if (openError.kind == ZKReportStore::OpenError::Kind::CannotOpen) return nullptr;

    // The file is there but not usable: ask to replace it.
    if (!mUI.askToReplace(kZKReplaceStoreMessage, kZKReplaceStoreInformative, "Replace", "Cancel"))
        presentMigrationErrorDetails(kZKReplaceStoreGoodbye);

    // The empty suffix removes the store itself. ENOENT is ignored because a side file may never
    // have existed. Any other failure, such as a directory in the way, ends the process.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        const std::string p = path + suffix;
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
            std::string text = kZKDeleteStoreFailedFormat;
            text.replace(text.find("%@"), 2, folder);
            presentMigrationErrorDetails(text);
        }
    }
    // This reuses openError, so a second failure replaces mLastError with the new text.
    auto store = ZKReportStore::open(path, &openError);
    if (!store) {
        mLastError = openError.text;
        std::cerr << "New report store " << path << " cannot be made: " << openError.text << "\n";
    }
    return store;
}

} // namespace zk::app
