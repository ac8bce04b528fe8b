#pragma once
// What the site database's queues hold: a job, and the deadline by which it must have started.
#include <chrono>
#include <cstddef>
#include <functional>

class TCDDB;

using TDatabaseJob = std::function<void(TCDDB& DB)>;

// By At the job must have started; otherwise it is taken out of its queue unrun and Expired is called
// instead (on the queue's watch thread), which answers whoever waits for it. A job whose deadline
// BoundsRun (a host's request) must also be done by then: its statements stop RunMargin before At
// (JobTimeUp), and one still waiting on the server then is cancelled and, should the cancel not end
// it, its connection is cut; a connect to the server, and a wait for another writer of the embedded
// file, take only the time left until then. Any other job that has started runs to its end: its result
// is the answer.
struct TJobDeadline {
    using Clock = std::chrono::steady_clock;
    Clock::time_point At = Clock::time_point::max();
    std::function<void()> Expired;
    bool BoundsRun = false;

    bool Passed(Clock::time_point Now) const { return At != Clock::time_point::max() && Now >= At; }
    // The time by which a started job must be done: max when the deadline does not bound the run.
    Clock::time_point RunBound() const;
    // Outside every lock: tells the waiter that the job will not run (an error of that is traced).
    void Answer() const;
};

// What a bounded job keeps back from its deadline, for its answer to go out.
constexpr std::chrono::milliseconds RunMargin{1000};

// The run bound of the job that runs on this thread (max when it has none), set by the thread that
// runs it for the job's time.
TJobDeadline::Clock::time_point JobRunBound();
// True when the job that runs on this thread is past its run bound: it starts no further statement.
bool JobTimeUp();

class TJobRunScope {
public:
    explicit TJobRunScope(TJobDeadline::Clock::time_point Bound);
    ~TJobRunScope();
    TJobRunScope(const TJobRunScope&) = delete;
    TJobRunScope& operator=(const TJobRunScope&) = delete;

private:
    TJobDeadline::Clock::time_point previous;
};

// Jobs one queue holds at most. A host's commands wait their turn on its connection, so only a flood
// of connections comes near it; past it a job is refused (and its host answered FAILED).
constexpr std::size_t MaxQueuedDatabaseJobs = 4096;
