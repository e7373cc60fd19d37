// Test entry point: every run gets its own configuration and cache folders,
// so no test ever reads or writes the user's real settings.

#include "Support/PrivateHome.hpp"
#include "Support/ThreadSanitizerPool.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    fennik::test::keepPoolVisibleToThreadSanitizer();
    fennik::test::usePrivateHome("ombrix-test-home");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
