#include "DatabaseThread.h"

#include "DBFuncs.h"
#include "DatabaseLanes.h"
#include "EventThread.h"
#include "TraceStuff.h"

#include <QCoreApplication>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

struct TDatabaseThread::TState {
    std::mutex lock;
    std::condition_variable wake;     // a job arrived, or stop
    std::condition_variable changed;  // a job finished, or the thread ended
    std::deque<TJob> jobs;
    bool running = false;  // a job runs
    bool stopping = false;
    bool ended = false;
    std::size_t posted = 0;    // jobs queued so far
    std::size_t finished = 0;  // jobs run so far
};

namespace {

void body(const std::shared_ptr<TDatabaseThread::TState>& shared, const std::string& address,
          const std::shared_ptr<TReceiptRule>& rule);

// The state of the database thread that runs on this thread, if any.
thread_local TDatabaseThread::TState* current = nullptr;

}  // namespace

TDatabaseThread::TDatabaseThread(const std::string& Address, int Lanes) : state(std::make_shared<TState>()) {
    // The unique-receipt rule read on one connection applies to the lookups of all.
    auto rule = std::make_shared<TReceiptRule>();
    std::shared_ptr<TState> s = state;
    thread = std::thread([s, Address, rule] { body(s, Address, rule); });
    const int count = Lanes < 0 ? DefaultLanes(Address) : Lanes;
    if (count > 0)
        lanes = std::make_unique<TDatabaseLanes>(Address, rule, count);
}

TDatabaseThread::~TDatabaseThread() { Stop(StopWait); }

int TDatabaseThread::DefaultLanes(const std::string& Address) {
    if (Address.empty())
        return 0;
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
}

int TDatabaseThread::Lanes() const { return lanes ? lanes->Count() : 0; }

void TDatabaseThread::PostFor(const std::string& Key, TJob Job) {
    if (lanes)
        lanes->Post(Key, std::move(Job));
    else
        Post(std::move(Job));
}

namespace {

void body(const std::shared_ptr<TDatabaseThread::TState>& s, const std::string& address,
          const std::shared_ptr<TReceiptRule>& rule) {
    // The thread's own copy of the state keeps it alive should the engine leave the thread behind.
    current = s.get();
    std::unique_ptr<TCDDB> db;
    try {
        db = std::make_unique<TCDDB>(address, rule);
    } catch (const std::exception& e) {
        TraceWrite(std::string("***Exception setting the database up: ") + e.what());
    }
    for (;;) {
        TDatabaseThread::TJob job;
        {
            std::unique_lock<std::mutex> lock(s->lock);
            s->wake.wait(lock, [&] { return s->stopping || !s->jobs.empty(); });
            if (s->stopping)
                break;
            job = std::move(s->jobs.front());
            s->jobs.pop_front();
            s->running = true;
        }
        if (db) {
            try {
                job(*db);
            } catch (const std::exception& e) {
                TraceWrite(std::string("***Exception in a database request: ") + e.what());
            } catch (...) {
                TraceWrite("***Exception in a database request");
            }
        }
        job = nullptr;  // what the job holds goes before it counts as finished
        {
            std::lock_guard<std::mutex> lock(s->lock);
            s->running = false;
            ++s->finished;
        }
        s->changed.notify_all();
    }
    db.reset();
    {
        std::lock_guard<std::mutex> lock(s->lock);
        s->jobs.clear();
        s->ended = true;
    }
    s->changed.notify_all();
}

}  // namespace

std::size_t TDatabaseThread::enqueue(TJob Job) {
    std::size_t number = 0;
    {
        std::lock_guard<std::mutex> lock(state->lock);
        if (state->stopping)
            return 0;
        state->jobs.push_back(std::move(Job));
        number = ++state->posted;
    }
    state->wake.notify_one();
    return number;
}

void TDatabaseThread::Post(TJob Job) { enqueue(std::move(Job)); }

bool TDatabaseThread::Run(TJob Job, std::chrono::milliseconds Wait) {
    // Jobs run in arrival order, so this one has run once as many jobs have finished as were posted
    // up to it.
    const std::size_t number = enqueue(std::move(Job));
    if (number == 0)
        return false;
    const auto until = std::chrono::steady_clock::now() + Wait;
    auto ran = [&] { return state->finished >= number; };
    // A stop drops the jobs still queued: this one will not run then.
    auto over = [&] { return ran() || state->ended || (state->stopping && !state->running); };
    std::unique_lock<std::mutex> lock(state->lock);
    if (!OnEventThread() || !QCoreApplication::instance()) {
        state->changed.wait_until(lock, until, over);
        return ran();
    }
    // On the event thread the job may hand work back to it: keep serving events while waiting.
    while (!over() && std::chrono::steady_clock::now() < until) {
        lock.unlock();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        lock.lock();
        state->changed.wait_for(lock, std::chrono::milliseconds(5), over);
    }
    return ran();
}

std::size_t TDatabaseThread::Pending() const {
    std::size_t pending = lanes ? lanes->Pending() : 0;
    std::lock_guard<std::mutex> lock(state->lock);
    return pending + state->jobs.size() + (state->running ? 1 : 0);
}

std::size_t TDatabaseThread::Finished() const {
    std::lock_guard<std::mutex> lock(state->lock);
    return state->finished;
}

bool TDatabaseThread::PauseHere(int Ms) {
    TState* s = current;
    if (!s)
        return true;
    std::unique_lock<std::mutex> lock(s->lock);
    return !s->changed.wait_for(lock, std::chrono::milliseconds(Ms), [&] { return s->stopping; });
}

bool TDatabaseThread::Stop(std::chrono::milliseconds Wait) {
    const auto until = std::chrono::steady_clock::now() + Wait;
    if (thread.joinable()) {
        std::lock_guard<std::mutex> lock(state->lock);
        state->stopping = true;
    }
    state->wake.notify_all();
    state->changed.notify_all();
    const bool lanesEnded = !lanes || lanes->Stop(until);
    bool ended = true;
    if (thread.joinable()) {
        {
            std::unique_lock<std::mutex> lock(state->lock);
            ended = state->changed.wait_until(lock, until, [&] { return state->ended; });
        }
        if (ended)
            thread.join();
        else
            thread.detach();
    }
    if (!ended || !lanesEnded)
        TraceWrite("The database thread is still waiting on the database; it is left to end with the program.");
    return ended && lanesEnded;
}
