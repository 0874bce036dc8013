/*
 * Implements the test helpers: TempTree creates a unique folder with mkdtemp and deletes the whole
 * tree on destruction. ScopedEnv sets or unsets a variable and restores its earlier state.
 */
#include "TempTree.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace zk::test {

TempTree::TempTree() {
    std::string base = fs::temp_directory_path().string() + "/zk-platform-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so the buffer holds the created name afterwards.
    if (!mkdtemp(base.data()))
        throw std::runtime_error("mkdtemp failed");
    mPath = base;
}

TempTree::~TempTree() {
    std::error_code ec;
    // Make folders writable again so that tests of refused modes clean up.
    for (auto it = fs::recursive_directory_iterator(mPath, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Links are skipped so that permissions are never changed outside the tree. The error_code
        // overloads keep the destructor from throwing.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(mPath, ec);
}

std::string TempTree::mkdirs(std::string_view rel) const {
    std::string p = *this / rel;
    fs::create_directories(p);
    return p;
}

std::string TempTree::write(std::string_view rel, std::string_view contents) const {
    std::string p = *this / rel;
    fs::create_directories(fs::path(p).parent_path());
    // An existing file is truncated, and the temporary stream closes at the end of the statement.
    std::ofstream(p, std::ios::binary).write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return p;
}

std::string TempTree::symlink(std::string_view rel, std::string_view target) const {
    std::string p = *this / rel;
    fs::create_directories(fs::path(p).parent_path());
    fs::create_symlink(std::string(target), p);
    return p;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : mName(name) {
    // The old value is copied before setenv can overwrite it.
    if (const char* old = std::getenv(name))
        mOld = old;
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (mOld)
        setenv(mName.c_str(), mOld->c_str(), 1);
    else
        unsetenv(mName.c_str());
}

} // namespace zk::test
