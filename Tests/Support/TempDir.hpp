#pragma once
// A fresh folder below the system's temporary folder, removed with its
// contents when the object goes away.

#include <filesystem>
#include <string>

namespace fennik::test {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "ombrix-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

} // namespace fennik::test
