#pragma once
// The site database's own thread. It makes and owns the engine's TCDDB (a Qt Sql connection belongs
// to the thread that made it) and runs the jobs handed to it one at a time, in arrival order, so that
// the event thread never waits on the database. A job answers its host itself (the host connection is
// a shared handle) or hands what is left back to the event thread (PostToEventThread).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class TCDDB;

class TDatabaseThread {
public:
    using TJob = std::function<void(TCDDB& DB)>;

    // Starts the thread, which sets the connection up for Address without connecting.
    explicit TDatabaseThread(const std::string& Address);
    // Stop(StopWait) unless stopped before.
    ~TDatabaseThread();
    TDatabaseThread(const TDatabaseThread&) = delete;
    TDatabaseThread& operator=(const TDatabaseThread&) = delete;

    // Queues Job; any thread. An exception a job lets out is traced and the thread goes on.
    void Post(TJob Job);
    // Queues Job and waits up to Wait for it to have run; false when it has not (it may still run
    // later). For worker threads, which may wait; on the event thread (tests) events go on being
    // processed meanwhile.
    bool Run(TJob Job, std::chrono::milliseconds Wait);

    // Jobs queued or running, and jobs run so far.
    std::size_t Pending() const;
    std::size_t Finished() const;

    // Called by a job: waits up to Ms on the database thread (the pause between start-up attempts);
    // false, at once, when the thread is stopping. Elsewhere it returns true at once.
    static bool PauseHere(int Ms);

    // Ends the thread once the job that runs, if any, has finished; queued jobs are dropped. True
    // when it ended within Wait; otherwise it is left to end with the process (a connect or statement
    // that hangs), keeping what it holds.
    bool Stop(std::chrono::milliseconds Wait);

    static constexpr std::chrono::milliseconds StopWait{2000};

    // Shared by the object and its thread, so that a thread left behind keeps what it uses.
    struct TState;

private:
    // Queues Job; its number in arrival order, 0 when the thread is stopping.
    std::size_t enqueue(TJob Job);

    std::shared_ptr<TState> state;
    std::thread thread;
};
