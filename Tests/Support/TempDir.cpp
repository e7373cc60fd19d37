/*
 * Makes a fresh folder below the temporary folder with mkdtemp and removes it, with its contents,
 * when the object is destroyed.
 */
#include "Support/TempDir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace fennik::test {

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so tmpl then names the folder it created.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form of remove_all reports failure through ec instead of throwing, so the
    // destructor never throws.
    std::filesystem::remove_all(path_, ec);
}

} // namespace fennik::test
