/*
 * Runs jobs on detached threads and counts them, per kind and in total, under one mutex. A job is
 * counted from just before its thread is made until it has run and been destroyed. StartJob counts
 * first and hands the job and a promise to RunCounted. RunCounted reports its thread id, runs the
 * job, traces any exception, destroys the job and only then uncounts it, waking every waiter.
 * Running reads the counts. WaitForAll blocks on the condition variable, or on the event thread
 * alternates short waits with processing Qt events, so a worker that waits on that thread can end.
 */
#include "support/Workers.h"

#include "support/EventThread.h"
#include "support/TraceStuff.h"

#include <QCoreApplication>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

namespace Workers {

namespace {

using Clock = std::chrono::steady_clock;
// How long the event thread waits for a worker's end between two rounds of its events.
constexpr auto EventRound = std::chrono::milliseconds(5);

// Never destroyed: a worker may still end while static objects are torn down at exit.
struct TCount {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, int> byKind;
    int total = 0;
};

// The first call creates the counts; a function-local static is initialised once even when threads
// race to it.
TCount& Count() {
    static TCount* count = new TCount;
    return *count;
}

void Begin(const char* Kind) {
    TCount& c = Count();
    std::lock_guard<std::mutex> g(c.lock);
    // A kind seen for the first time gets an entry at zero before the increment, and entries are
    // never erased, so a finished kind stays at zero.
    ++c.byKind[Kind];
    ++c.total;
}

void End(const char* Kind) {
    TCount& c = Count();
    std::lock_guard<std::mutex> g(c.lock);
    --c.byKind[Kind];
    --c.total;
    // notify_all, not notify_one: waiters on different kinds share one condition variable, and
    // each must recheck its own count.
    c.changed.notify_all();
}

// Callers hold c.lock. A null Kind means every kind; a kind never started has no entry and counts
// as zero. Kinds compare by text, since the map key is a std::string.
int RunningLocked(TCount& c, const char* Kind) {
    if (!Kind)
        return c.total;
    auto it = c.byKind.find(Kind);
    return it == c.byKind.end() ? 0 : it->second;
}

void RunCounted(const char* Kind, std::unique_ptr<TJob> Job, std::promise<std::uint64_t> Started) {
    // The id is handed over before the job runs, so StartJob's caller returns without waiting for
    // the job itself.
    Started.set_value(ThreadID());
    try {
        Job->Run();
    } catch (const std::exception& e) {
        TraceWrite(std::string("***Error in a ") + Kind + " worker: " + e.what());
    } catch (...) {
        TraceWrite(std::string("***Error in a ") + Kind + " worker: unknown error");
    }
    // What the worker held goes before it stops counting: the stop frees nothing a worker still uses.
    Job.reset();
    End(Kind);
}

} // namespace

std::uint64_t ThreadID() {
    return static_cast<std::uint64_t>(::gettid());
}

std::uint64_t StartJob(const char* Kind, std::unique_ptr<TJob> Job) {
    std::promise<std::uint64_t> started;
    std::future<std::uint64_t> id = started.get_future();
    // Counted before the thread exists, so a WaitForAll right after StartJob returns already sees
    // this worker; if the thread cannot be made, the count is undone and the exception passes on.
    Begin(Kind);
    try {
        std::thread(RunCounted, Kind, std::move(Job), std::move(started)).detach();
    } catch (...) {
        End(Kind);
        throw;
    }
    // Blocks until the new thread has set its id in RunCounted.
    return id.get();
}

int Running(const char* Kind) {
    TCount& c = Count();
    std::lock_guard<std::mutex> g(c.lock);
    return RunningLocked(c, Kind);
}

bool WaitForAll(int TimeoutMs, const char* Kind) {
    TCount& c = Count();
    auto none = [&] { return RunningLocked(c, Kind) == 0; };
    // Without a QCoreApplication no events can be processed, so even the event thread waits
    // plainly.
    const bool pumping = QCoreApplication::instance() && OnEventThread();
    const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    std::unique_lock<std::mutex> g(c.lock);
    if (!pumping) {
        if (TimeoutMs < 0) {
            c.changed.wait(g, none);
            return true;
        }
        return c.changed.wait_until(g, deadline, none);
    }
    while (!none()) {
        // Checked before any events are processed, so a zero timeout returns false at once while
        // workers run.
        if (TimeoutMs >= 0 && Clock::now() >= deadline)
            return false;
        // The lock is dropped while handlers run, so a worker ending meanwhile can update the
        // count.
        g.unlock();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        g.lock();
        // Each round waits at most EventRound or up to the deadline: with TimeoutMs 12, rounds of
        // 5, 5 and then 2 ms.
        auto until = Clock::now() + EventRound;
        if (TimeoutMs >= 0 && until > deadline)
            until = deadline;
        c.changed.wait_until(g, until, none);
    }
    return true;
}

} // namespace Workers
