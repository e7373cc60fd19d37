// Entry point of the view tests: a QApplication on Qt's offscreen platform
// (also when the test list is read at build time, where no environment is
// set up), and configuration and cache folders of the run's own, so no test
// touches the user's real settings.

#include "Support/TempDir.hpp"
#include "Support/ThreadSanitizerPool.hpp"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv) {
    fennik::test::keepPoolVisibleToThreadSanitizer();
    static fennik::test::TempDir home("ombrix-view-test-home");
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    const auto runtime = home.path() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
