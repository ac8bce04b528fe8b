// The one registry of worker threads: a worker counts until it has ended and freed what it held, and
// the wait for the workers keeps the event thread serving them.
#include "Gate.h"
#include "TestRoot.h"
#include "support/EventThread.h"
#include "support/Locations.h"
#include "support/TraceStuff.h"
#include "support/Workers.h"

#include <QCoreApplication>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

namespace {

// A generous bound for every wait that must succeed; only the 20 ms wait in the first test is
// meant to time out.
constexpr int WorkerWaitMs = 10000;

} // namespace

TEST(Workers, AWorkerCountsUntilWhatItHeldIsFreed) {
    // Starts from an empty registry, so the counts below come only from the worker started here.
    ASSERT_TRUE(Workers::WaitForAll(WorkerWaitMs));
    auto gate = std::make_shared<Gate>();
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    // held is moved into the lambda, so watch expires only once the worker's callable and its
    // captures have been destroyed.
    Workers::Start("test", [gate, held = std::move(held)] { gate->pass(); });

    EXPECT_EQ(Workers::Running("test"), 1);
    EXPECT_EQ(Workers::Running(), 1);
    EXPECT_EQ(Workers::Running("other"), 0);
    // The worker is blocked in gate->pass() until open(), so a wait limited to "test" must time
    // out.
    EXPECT_FALSE(Workers::WaitForAll(20, "test")) << "a held worker cannot have ended";
    EXPECT_FALSE(watch.expired());

    gate->open();
    ASSERT_TRUE(Workers::WaitForAll(WorkerWaitMs, "test"));
    EXPECT_TRUE(watch.expired()) << "the count dropped while the worker still held its objects";
    EXPECT_EQ(Workers::Running(), 0);
}

TEST(Workers, TheEventThreadServesTheWorkersItWaitsFor) {
    ASSERT_TRUE(OnEventThread());
    std::atomic<int> stepsOnEventThread{0};
    for (int i = 0; i < 4; ++i)
        Workers::Start("test", [&] {
            RunOnEventThread([&] {
                if (OnEventThread())
                    ++stepsOnEventThread;
            });
        });
    // The test itself runs on the event thread, so this wait must keep serving queued event-thread
    // steps, or none of the four could finish.
    ASSERT_TRUE(Workers::WaitForAll(WorkerWaitMs)) << "the wait starved the workers' event-thread steps";
    EXPECT_EQ(stepsOnEventThread.load(), 4);
}

TEST(Workers, AWaitOffTheEventThreadWaitsForTheOthers) {
    auto gate = std::make_shared<Gate>();
    Workers::Start("held", [gate] { gate->pass(); });
    std::atomic<bool> waited{false};
    // The waiter waits for "held" from off the event thread; its result is read only after the
    // outer wait has ended.
    Workers::Start("waiter", [&] { waited = Workers::WaitForAll(WorkerWaitMs, "held"); });
    gate->open();
    ASSERT_TRUE(Workers::WaitForAll(WorkerWaitMs));
    EXPECT_TRUE(waited.load());
}

TEST(Workers, AnExceptionEndsTheWorkerAndIsTraced) {
    TestRoot root;
    StartTrace(Locations::TraceFile("workers.txt"), "");
    // The thrown message must appear in the trace, in an error line that names the "test" worker.
    Workers::Start("test", [] { throw std::runtime_error("device gone"); });
    ASSERT_TRUE(Workers::WaitForAll(WorkerWaitMs));
    EXPECT_NE(root.read("/var/log/kiovahub/workers.txt").find("***Error in a test worker: device gone"),
              std::string::npos);
}
