#pragma once
// The site database's own thread. It makes and owns the engine's TCDDB (a Qt Sql connection belongs
// to the thread that made it) and runs the jobs handed to it one at a time, in arrival order, so that
// the event thread never waits on the database. A job answers its host itself (the host connection is
// a shared handle) or hands what is left back to the event thread (PostToEventThread).
//
// On a database server ticket requests take lanes instead (DatabaseLanes.h), so that several hosts'
// tickets are served side by side. The embedded database takes one writer at a time: there it has
// no lanes, and ticket requests run on this thread.
//
// A job may carry a deadline (DatabaseJob.h): a watch thread takes a job that has not started by then
// out of its queue, here or on a lane, and calls its Expired instead.
#include "engine/sitedb/DatabaseJob.h"
#include "engine/sitedb/EngineClock.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class TCDDB;
class TDatabaseLanes;

class TDatabaseThread {
public:
    using TJob = TDatabaseJob;

    // Starts the thread, which sets the connection up for Address without connecting, and Lanes ticket
    // lanes (DefaultLanes when negative); every connection dates by Clock.
    explicit TDatabaseThread(const std::string& Address, int Lanes = -1, TEngineClock Clock = {});
    // Stop(StopWait) unless stopped before.
    ~TDatabaseThread();
    TDatabaseThread(const TDatabaseThread&) = delete;
    TDatabaseThread& operator=(const TDatabaseThread&) = delete;

    // Queues Job; any thread. An exception a job lets out is traced and the thread goes on. False, with
    // a trace, when the job was refused (the queue is full, or the thread stops): it will not run.
    bool Post(TJob Job, TJobDeadline Deadline = {});
    // Queues a ticket request on a lane under Key (see DatabaseLanes.h), or on this thread when there
    // are no lanes: there the ticket requests queued side by side commit together (DatabaseBatch.h).
    // A lane connects at its first statement.
    bool PostFor(const std::string& Key, TJob Job, TJobDeadline Deadline = {});
    int Lanes() const;
    // None for the embedded database; otherwise one per processor, 2 to 8.
    static int DefaultLanes(const std::string& Address);
    // Queues Job and waits up to StartWait for it to start; a job that has not started by then is taken
    // out unrun and the result is false. A job that has started is waited for to its end (the database
    // layer bounds each statement) and the result is true. For worker threads, which may wait; on the
    // event thread (tests) events go on being processed meanwhile.
    bool Run(TJob Job, std::chrono::milliseconds StartWait);

    // Jobs queued or running, lanes included, and jobs run so far on this thread.
    std::size_t Pending() const;
    std::size_t Finished() const;

    // Called by a job: waits up to Ms on the database thread (the pause between start-up attempts);
    // false, at once, when the thread is stopping. Elsewhere it returns true at once.
    static bool PauseHere(int Ms);

    // Ends the thread and the lanes once the jobs that run, if any, have finished; queued jobs are
    // dropped. True when all ended within Wait; otherwise it is left to end with the process (a connect or
    // statement that hangs), keeping what it holds.
    bool Stop(std::chrono::milliseconds Wait);

    static constexpr std::chrono::milliseconds StopWait{2000};

    // Shared by the object and its threads, so that a thread left behind keeps what it uses.
    struct TState;
    struct TRunTrack;

private:
    bool enqueue(TJob Job, TJobDeadline Deadline, const std::shared_ptr<TRunTrack>& Track, bool Groupable,
                 const std::string& Key);
    // Wakes the watch thread when a job queued on a lane is due before it would look next.
    void pokeWatch(TJobDeadline::Clock::time_point Due);

    std::shared_ptr<TState> state;
    std::thread thread;
    std::thread watch;
    std::shared_ptr<TDatabaseLanes> lanes;
};
