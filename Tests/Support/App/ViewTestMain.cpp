// Entry point of the view tests: a QApplication on Qt's offscreen platform
// (also when the test list is read at build time, where no environment is
// set up), and configuration and cache folders of the run's own, so no test
// touches the user's real settings.

#include "Support/PrivateHome.hpp"
#include "Support/ThreadSanitizerPool.hpp"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv) {
    fennik::test::keepPoolVisibleToThreadSanitizer();
    fennik::test::usePrivateHome("ombrix-view-test-home", true);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
