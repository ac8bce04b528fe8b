#include "engine/sitedb/DatabaseLanes.h"

#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/PgInterrupt.h"
#include "support/EventThread.h"
#include "support/ThreadRole.h"
#include "support/TraceStuff.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using Clock = TJobDeadline::Clock;

struct TLane {
    std::condition_variable wake;
    bool woken = false;
    bool ended = false;
    std::thread thread;
    // The job that runs, when it has a run bound: what is done to its statement past that bound (a
    // cancel, then a cut), and how far the lane has come in that.
    Clock::time_point bound = Clock::time_point::max();
    int step = 0;
    std::shared_ptr<TPgInterrupt> interrupt;

    // When the next step is due; max when none is left.
    Clock::time_point nextStep() const {
        if (bound == Clock::time_point::max() || step >= 2)
            return Clock::time_point::max();
        return step == 0 ? bound : bound + std::chrono::milliseconds(CutAfterBoundMs);
    }
};

struct TQueued {
    std::string Key;
    TDatabaseLanes::TJob Job;
    TJobDeadline Deadline;
};

} // namespace

struct TDatabaseLanes::TState {
    std::mutex lock;
    std::condition_variable ended; // a lane ended
    std::deque<TQueued> jobs;
    std::set<std::string> busyKeys; // keys of the jobs that run
    std::vector<TLane*> idle;       // the lane that went idle last at the back
    std::vector<std::unique_ptr<TLane>> lanes;
    std::size_t running = 0;
    bool stopping = false;

    // The first queued job whose key is not running, taken out of the queue; false when none. Jobs past
    // their deadline that come first go to Late instead, unrun.
    bool takeRunnable(TQueued& Out, std::vector<TQueued>& Late) {
        const auto now = TJobDeadline::Clock::now();
        for (auto it = jobs.begin(); it != jobs.end();) {
            if (it->Deadline.Passed(now)) {
                Late.push_back(std::move(*it));
                it = jobs.erase(it);
                continue;
            }
            if (busyKeys.count(it->Key)) {
                ++it;
                continue;
            }
            Out = std::move(*it);
            jobs.erase(it);
            busyKeys.insert(Out.Key);
            ++running;
            return true;
        }
        return false;
    }
};

namespace {

void laneBody(const std::shared_ptr<TDatabaseLanes::TState>& s, TLane* self, const std::string& address,
              const std::shared_ptr<TReceiptRule>& rule, const TEngineClock& clock) {
    MarkDatabaseThread();
    std::unique_ptr<TCDDB> db;
    try {
        db = std::make_unique<TCDDB>(address, rule, clock);
    } catch (const std::exception& e) {
        TraceWrite(std::string("***Exception setting the database up: ") + e.what());
    }
    std::unique_lock<std::mutex> lock(s->lock);
    std::vector<TQueued> late;
    for (;;) {
        TQueued next;
        if (s->stopping)
            break;
        const bool runnable = s->takeRunnable(next, late);
        if (!late.empty()) {
            // The watch has not come round to them yet: they are answered as it would have.
            lock.unlock();
            for (TQueued& q : late)
                q.Deadline.Answer();
            late.clear();
            lock.lock();
        }
        if (!runnable) {
            if (s->stopping)
                break;
            s->idle.push_back(self);
            self->wake.wait(lock, [&] { return self->woken || s->stopping; });
            self->woken = false;
            continue;
        }
        self->bound = next.Deadline.RunBound();
        self->step = 0;
        self->interrupt = db ? db->Interrupt() : nullptr;
        const bool late = self->bound != Clock::time_point::max() && Clock::now() >= self->bound;
        lock.unlock();
        {
            // What the job hands to the event thread (its reply, and the end of its command's place when
            // the job goes) wakes it once, when the job ends.
            TEventPostBatch posts;
            if (late) {
                // Its time ran out while it waited for its key.
                next.Deadline.Answer();
            } else if (db) {
                TJobRunScope scope(self->bound);
                // The job's lines go out together when it ends, and before anything it sends (AfterCommit).
                TTraceHold hold;
                try {
                    next.Job(*db);
                } catch (const std::exception& e) {
                    TraceWrite(std::string("***Exception in a database request: ") + e.what());
                } catch (...) {
                    TraceWrite("***Exception in a database request");
                }
            }
            next.Job = nullptr; // what the job holds goes before it counts as finished
            next.Deadline.Expired = nullptr;
        }
        lock.lock();
        self->bound = Clock::time_point::max();
        self->interrupt = nullptr;
        s->busyKeys.erase(next.Key);
        --s->running;
    }
    s->idle.erase(std::remove(s->idle.begin(), s->idle.end(), self), s->idle.end());
    lock.unlock();
    db.reset();
    lock.lock();
    self->ended = true;
    s->ended.notify_all();
}

} // namespace

TDatabaseLanes::TDatabaseLanes(const std::string& Address, const std::shared_ptr<TReceiptRule>& Rule,
                               int Count, const TEngineClock& Clock)
    : state(std::make_shared<TState>()), count(Count) {
    std::lock_guard<std::mutex> lock(state->lock);
    for (int i = 0; i < Count; ++i) {
        state->lanes.push_back(std::make_unique<TLane>());
        TLane* lane = state->lanes.back().get();
        std::shared_ptr<TState> s = state;
        lane->thread =
            std::thread([s, lane, Address, Rule, Clock] { laneBody(s, lane, Address, Rule, Clock); });
    }
}

TDatabaseLanes::~TDatabaseLanes() {
    Stop(std::chrono::steady_clock::now());
}

bool TDatabaseLanes::Post(const std::string& Key, TJob Job, TJobDeadline Deadline) {
    std::unique_lock<std::mutex> lock(state->lock);
    if (state->stopping)
        return false;
    if (state->jobs.size() >= MaxQueuedDatabaseJobs) {
        TraceWrite("***Error: " + std::to_string(MaxQueuedDatabaseJobs) +
                   " database requests are waiting for a lane; this one is refused.");
        return false;
    }
    state->jobs.push_back({Key, std::move(Job), std::move(Deadline)});
    // A job whose key runs is taken by that key's lane when it finishes.
    if (state->busyKeys.count(Key) || state->idle.empty())
        return true;
    TLane* lane = state->idle.back();
    state->idle.pop_back();
    lane->woken = true;
    // Woken with the lock held, the lane would only wait for it.
    lock.unlock();
    lane->wake.notify_one();
    return true;
}

void TDatabaseLanes::TakeExpired(TJobDeadline::Clock::time_point Now,
                                 std::vector<std::function<void()>>& Out) {
    std::lock_guard<std::mutex> lock(state->lock);
    for (auto it = state->jobs.begin(); it != state->jobs.end();) {
        if (!it->Deadline.Passed(Now)) {
            ++it;
            continue;
        }
        // The job goes only after its waiter has been answered.
        auto taken = std::make_shared<TQueued>(std::move(*it));
        Out.push_back([taken] { taken->Deadline.Answer(); });
        it = state->jobs.erase(it);
    }
    // A job past its run bound is still waiting on the server: its statement is cancelled, and its
    // connection cut when the cancel has not ended it.
    for (auto& lane : state->lanes) {
        while (lane->interrupt && Now >= lane->nextStep()) {
            std::shared_ptr<TPgInterrupt> interrupt = lane->interrupt;
            if (lane->step++ == 0) {
                TraceWrite("A database request ran past its time; its statement is cancelled.");
                // The cancel request goes over a connection of its own, which a server that does not
                // answer holds: a thread of its own waits for it.
                Out.push_back([interrupt] {
                    if (!interrupt->CancelInBackground())
                        TraceWrite(
                            "Too many cancels wait on the database; this statement waits for its cut.");
                });
            } else {
                // At once, under the lock: the lane is still on this request.
                TraceWrite("The database did not end the request's statement; its connection is cut.");
                interrupt->Cut();
            }
        }
    }
}

TJobDeadline::Clock::time_point TDatabaseLanes::Earliest() const {
    std::lock_guard<std::mutex> lock(state->lock);
    auto first = TJobDeadline::Clock::time_point::max();
    for (const TQueued& q : state->jobs)
        first = std::min({first, q.Deadline.At, q.Deadline.RunBound()});
    for (const auto& lane : state->lanes)
        if (lane->interrupt)
            first = std::min(first, lane->nextStep());
    return first;
}

std::size_t TDatabaseLanes::Pending() const {
    std::lock_guard<std::mutex> lock(state->lock);
    return state->jobs.size() + state->running;
}

bool TDatabaseLanes::Stop(std::chrono::steady_clock::time_point Until) {
    std::unique_lock<std::mutex> lock(state->lock);
    state->stopping = true;
    std::deque<TQueued> dropped;
    dropped.swap(state->jobs);
    for (auto& lane : state->lanes)
        lane->wake.notify_one();
    bool allEnded = true;
    for (auto& lane : state->lanes) {
        if (!lane->thread.joinable())
            continue;
        TLane* l = lane.get();
        if (state->ended.wait_until(lock, Until, [&] { return l->ended; })) {
            lock.unlock();
            l->thread.join();
            lock.lock();
        } else {
            allEnded = false;
            l->thread.detach();
        }
    }
    return allEnded;
}
