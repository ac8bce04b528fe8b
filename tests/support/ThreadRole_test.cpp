// The thread checks of functions that run on one thread only: a call on the right thread passes, a call
// on any other aborts and names the function and the thread it needs.
#include "support/ThreadRole.h"

#include <gtest/gtest.h>
#include <thread>

namespace {

void eventThreadStep() {
    ExpectThread(TThreadRole::Event);
}

void databaseStep() {
    ExpectThread(TThreadRole::Database);
}

// Runs Fn on a thread of its own and waits for it.
template <class Fn> void onOtherThread(Fn&& fn, bool markedDatabase = false) {
    std::thread t([&] {
        if (markedDatabase)
            MarkDatabaseThread();
        fn();
    });
    t.join();
}

class ThreadRoleTest : public ::testing::Test {
protected:
    // The child of a death test runs the test again alone, so the other threads of this program do not
    // matter.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

} // namespace

TEST_F(ThreadRoleTest, TheChecksAreOnInTheBuildTheTestsRun) {
#ifndef KIOVAHUB_THREAD_CHECKS
    FAIL() << "the tests are built without the thread checks";
#endif
}

TEST_F(ThreadRoleTest, EachRolePassesOnItsOwnThread) {
    EXPECT_TRUE(OnThreadOf(TThreadRole::Event));
    EXPECT_FALSE(OnThreadOf(TThreadRole::Database));
    eventThreadStep();
    bool database = false, event = true;
    onOtherThread(
        [&] {
            database = OnThreadOf(TThreadRole::Database);
            event = OnThreadOf(TThreadRole::Event);
            databaseStep();
        },
        true);
    EXPECT_TRUE(database);
    EXPECT_FALSE(event);
}

TEST_F(ThreadRoleTest, AnEventThreadStepOnAnotherThreadAborts) {
    EXPECT_DEATH(onOtherThread(eventThreadStep),
                 "Thread check: .*eventThreadStep.* runs only on the event thread");
    EXPECT_DEATH(onOtherThread(eventThreadStep, true), "runs only on the event thread");
}

TEST_F(ThreadRoleTest, ADatabaseStepOffTheDatabaseThreadsAborts) {
    EXPECT_DEATH(databaseStep(),
                 "Thread check: .*databaseStep.* runs only on a thread or lane of the site database");
    EXPECT_DEATH(onOtherThread(databaseStep), "runs only on a thread or lane of the site database");
}
