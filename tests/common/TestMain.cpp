// Test main shared by every test program: an application object on the offscreen platform (so the
// event thread, Qt Sql and forms work as in the programs), then GoogleTest.
#include <QApplication>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // For the whole program and every program it starts, unless the run names a platform of its own.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
