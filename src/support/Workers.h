#pragma once
// Every worker thread a program starts runs through here: it is counted from its start until it has
// ended and freed what it held, and the program's stop waits for the count to drop to zero before it
// frees anything a worker uses.
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace Workers {

class TJob {
public:
    virtual ~TJob() = default;
    virtual void Run() = 0;
};

// The calling thread's id as the system gives it: the one id by which trace lines name a thread.
std::uint64_t ThreadID();

// Runs Job on a new detached thread, counted under Kind (a name for the trace and for waiting on one
// kind) until Job has run and been destroyed, and returns the new thread's ThreadID() once the thread
// runs. An exception leaving Job is caught and traced. Throws std::system_error when no thread can be
// made; nothing is counted then and Job is destroyed.
std::uint64_t StartJob(const char* Kind, std::unique_ptr<TJob> Job);

template <class F> std::uint64_t Start(const char* Kind, F&& Body) {
    struct TBody : TJob {
        explicit TBody(F&& f) : body(std::forward<F>(f)) {}
        void Run() override { body(); }
        std::decay_t<F> body;
    };
    return StartJob(Kind, std::make_unique<TBody>(std::forward<F>(Body)));
}

// Workers running now: of one Kind, or of every kind when Kind is null.
int Running(const char* Kind = nullptr);

// Waits until no worker (of Kind, or of any kind when Kind is null) runs, at most TimeoutMs (no bound
// when negative). On the event thread it keeps processing events meanwhile, since a worker may be
// waiting for the event thread. True when none is left.
bool WaitForAll(int TimeoutMs, const char* Kind = nullptr);

} // namespace Workers
