// Entry point of the model tests: a QCoreApplication for the model's event
// loop (queued posts, timers), and configuration and cache folders of the
// run's own, so no test touches the user's real settings.

#include "Support/PrivateHome.hpp"
#include "Support/ThreadSanitizerPool.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    fennik::test::keepPoolVisibleToThreadSanitizer();
    fennik::test::usePrivateHome("ombrix-model-test-home");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
