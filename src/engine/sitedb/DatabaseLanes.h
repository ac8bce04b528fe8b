#pragma once
// Ticket lanes of a database server: threads with a connection each, so that the ticket requests of
// several hosts run side by side. A request goes to any lane that is free, except that the requests
// of one key (one ticket, or tickets a rule sets against each other) never run at the same time and
// run in arrival order. The lane that went idle last is woken first, so that a lone host's requests
// keep to one warm thread and connection.
#include "engine/sitedb/DatabaseJob.h"
#include "engine/sitedb/EngineClock.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TCDDB;
class TReceiptRule;

class TDatabaseLanes {
public:
    using TJob = TDatabaseJob;

    // Starts Count threads; each sets its connection up for Address, sharing Rule and dating by Clock,
    // without connecting.
    TDatabaseLanes(const std::string& Address, const std::shared_ptr<TReceiptRule>& Rule, int Count,
                   const TEngineClock& Clock);
    // Stop(0 ms) unless stopped before.
    ~TDatabaseLanes();
    TDatabaseLanes(const TDatabaseLanes&) = delete;
    TDatabaseLanes& operator=(const TDatabaseLanes&) = delete;

    // Queues Job under Key; any thread. An exception a job lets out is traced and the lane goes on.
    // False, with a trace, when it was refused (the queue is full, or the lanes stop).
    bool Post(const std::string& Key, TJob Job, TJobDeadline Deadline = {});
    // Takes the queued jobs whose deadline has passed by Now out of the queue, into Out as calls that
    // answer their waiters (Expired); each job goes with its call.
    void TakeExpired(TJobDeadline::Clock::time_point Now, std::vector<std::function<void()>>& Out);
    // The earliest deadline of the queued jobs (max when none has one).
    TJobDeadline::Clock::time_point Earliest() const;
    int Count() const { return count; }
    // Jobs queued or running.
    std::size_t Pending() const;
    // Ends the threads once their jobs have finished; queued jobs are dropped. True when all ended by
    // Until; those still running are left to end with the process, keeping what they hold.
    bool Stop(std::chrono::steady_clock::time_point Until);

    struct TState;

private:
    std::shared_ptr<TState> state;
    int count;
};
