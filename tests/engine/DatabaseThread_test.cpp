// The database thread: one thread, requests in arrival order, and a stop that a hanging request
// does not hold.
#include "DBFuncs.h"
#include "DatabaseThread.h"
#include "TestRoot.h"
#include "TraceStuff.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A gate that a request waits at, as a statement waits on a server that does not answer.
struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false, reached = false;
    void wait() {
        std::unique_lock<std::mutex> l(lock);
        reached = true;
        cv.notify_all();
        cv.wait(l, [&] { return open; });
    }
    bool waitReached(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> l(lock);
        return cv.wait_for(l, limit, [&] { return reached; });
    }
    void mark() {
        std::lock_guard<std::mutex> l(lock);
        reached = true;
        cv.notify_all();
    }
    void release() {
        std::lock_guard<std::mutex> l(lock);
        open = true;
        cv.notify_all();
    }
};

}  // namespace

class DatabaseThreadTest : public ::testing::Test {
protected:
    void SetUp() override { StartTrace(root.at("/trace.txt"), ""); }
    TestRoot root;
};

TEST_F(DatabaseThreadTest, RequestsRunOneAtATimeInArrivalOrderOnTheirOwnThread) {
    TDatabaseThread database("");
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::atomic<int> running{0}, overlap{0};
    for (int i = 0; i < 50; ++i)
        database.Post([&, i](TCDDB&) {
            if (++running > 1)
                ++overlap;
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            --running;
        });
    ASSERT_TRUE(database.Run([](TCDDB&) {}, 60s));
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
    for (const auto& id : threads) {
        EXPECT_EQ(id, threads[0]);
        EXPECT_NE(id, std::this_thread::get_id());
    }
    EXPECT_EQ(overlap, 0);
    EXPECT_EQ(database.Pending(), 0u);
    EXPECT_TRUE(database.Stop(TDatabaseThread::StopWait));
}

TEST_F(DatabaseThreadTest, RequestThatRaisesIsTracedAndTheNextRuns) {
    TDatabaseThread database("");
    database.Post([](TCDDB&) { throw EDBError("server gone"); });
    bool ran = false;
    ASSERT_TRUE(database.Run([&](TCDDB&) { ran = true; }, 60s));
    EXPECT_TRUE(ran);
    EXPECT_NE(ReadWholeFile(root.at("/trace.txt")).find("***Exception in a database request: server gone"),
              std::string::npos);
}

// A request that hangs does not hold the stop; what was queued behind it never runs.
TEST_F(DatabaseThreadTest, HangingRequestDoesNotHoldTheStop) {
    auto gate = std::make_shared<Gate>();
    auto after = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<Gate>();
    {
        TDatabaseThread database("");
        database.Post([gate, ended](TCDDB&) {
            gate->wait();
            ended->mark();
        });
        database.Post([after](TCDDB&) { *after = true; });
        ASSERT_TRUE(gate->waitReached(60s));
        EXPECT_FALSE(database.Stop(200ms));
        EXPECT_EQ(database.Pending(), 2u);
    }
    // The thread left behind ends once its request returns, without running the rest.
    gate->release();
    ASSERT_TRUE(ended->waitReached(60s));
    EXPECT_FALSE(*after);
}

TEST_F(DatabaseThreadTest, PauseEndsAtTheStop) {
    auto paused = std::make_shared<Gate>();
    auto result = std::make_shared<std::atomic<int>>(-1);
    TDatabaseThread database("");
    database.Post([paused, result](TCDDB&) {
        paused->release();
        *result = TDatabaseThread::PauseHere(600000) ? 1 : 0;
    });
    {
        std::unique_lock<std::mutex> l(paused->lock);
        ASSERT_TRUE(paused->cv.wait_for(l, 60s, [&] { return paused->open; }));
    }
    EXPECT_TRUE(database.Stop(60s));
    EXPECT_EQ(*result, 0);
    EXPECT_TRUE(TDatabaseThread::PauseHere(600000));  // not on a database thread: no wait
}
