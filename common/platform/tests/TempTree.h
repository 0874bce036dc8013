// Test helpers: a temporary folder removed on destruction, small file
// writers, and a scoped environment variable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zk::test {

class TempTree {
public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& path() const { return mPath; }
    std::string operator/(std::string_view rel) const { return mPath + "/" + std::string(rel); }

    // Creates folders and files below the tree (parents as needed).
    std::string mkdirs(std::string_view rel) const;
    std::string write(std::string_view rel, std::string_view contents) const;
    std::string symlink(std::string_view rel, std::string_view target) const;

private:
    std::string mPath;
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string mName;
    std::optional<std::string> mOld;
};

} // namespace zk::test
