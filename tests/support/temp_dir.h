#pragma once
// Temporary folders for tests, so no test touches a real user's data.

#include <filesystem>

namespace tavrik::test {

// A fresh empty folder, removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A temporary folder that the process uses as the per-user data folder (XDG_DATA_HOME and APPDATA)
// while it lives.
class TempDataHome : public TempDir {
public:
    TempDataHome();
    ~TempDataHome();
};

} // namespace tavrik::test
