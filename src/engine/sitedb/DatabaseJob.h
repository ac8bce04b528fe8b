#pragma once
// What the site database's queues hold: a job, and the deadline by which it must have started.
#include <chrono>
#include <cstddef>
#include <functional>

class TCDDB;

using TDatabaseJob = std::function<void(TCDDB& DB)>;

// By At the job must have started; otherwise it is taken out of its queue unrun and Expired is called
// instead (on the queue's watch thread), which answers whoever waits for it. A job that has started
// runs to its end: its result is the answer.
struct TJobDeadline {
    using Clock = std::chrono::steady_clock;
    Clock::time_point At = Clock::time_point::max();
    std::function<void()> Expired;

    bool Passed(Clock::time_point Now) const { return At != Clock::time_point::max() && Now >= At; }
    // Outside every lock: tells the waiter that the job will not run (an error of that is traced).
    void Answer() const;
};

// Jobs one queue holds at most. A host's commands wait their turn on its connection, so only a flood
// of connections comes near it; past it a job is refused (and its host answered FAILED).
constexpr std::size_t MaxQueuedDatabaseJobs = 4096;
