// Test entry point: every run gets its own configuration and cache folders,
// so no test ever reads or writes the user's real settings.

#include "Support/TempDir.hpp"
#include "Support/ThreadSanitizerPool.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    fennik::test::keepPoolVisibleToThreadSanitizer();
    static fennik::test::TempDir home("ombrix-test-home");
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
