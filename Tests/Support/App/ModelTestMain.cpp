// Entry point of the model tests: a QCoreApplication for the model's event
// loop (queued posts, timers), and configuration and cache folders of the
// run's own, so no test touches the user's real settings.

#include "Support/TempDir.hpp"
#include "Support/ThreadSanitizerPool.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    fennik::test::keepPoolVisibleToThreadSanitizer();
    static fennik::test::TempDir home("ombrix-model-test-home");
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
