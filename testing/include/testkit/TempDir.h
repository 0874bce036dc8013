// A private temporary folder for one test, removed with everything in it.
#pragma once

#include <string>

namespace testkit {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "zk-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return mPath; }
    std::string file(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

} // namespace testkit
