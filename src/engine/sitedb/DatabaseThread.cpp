#include "engine/sitedb/DatabaseThread.h"

#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/DatabaseBatch.h"
#include "engine/sitedb/DatabaseBatchRun.h"
#include "engine/sitedb/DatabaseLanes.h"
#include "support/EventThread.h"
#include "support/ThreadRole.h"
#include "support/TraceStuff.h"

#include <QCoreApplication>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <vector>

using Clock = TJobDeadline::Clock;

// What a waiter of Run learns of its job; under the state's lock.
struct TDatabaseThread::TRunTrack {
    bool started = false;
    bool finished = false;
    bool expired = false;
};

namespace {

struct TEntry {
    TDatabaseThread::TJob Job;
    TJobDeadline Deadline;
    std::shared_ptr<TDatabaseThread::TRunTrack> Track;
    bool Groupable = false; // a ticket request, which may commit together with those queued beside it
    std::string Key;
};

// Ticket requests that commit together at most.
constexpr std::size_t MaxCommitGroup = 32;

} // namespace

struct TDatabaseThread::TState {
    std::mutex lock;
    std::condition_variable wake;      // a job arrived, or stop
    std::condition_variable changed;   // a job started, finished or expired, or the thread ended
    std::condition_variable watchWake; // the watch is due sooner, or stop
    std::deque<TEntry> jobs;
    bool running = false; // a job runs
    bool stopping = false;
    bool ended = false;
    // When the watch looks at the queues next: at the earliest deadline it has been told of, max while
    // it waits for none. A job whose deadline is no sooner leaves it asleep (the watch finds the job
    // then), so that a stream of requests does not wake it once each; one that finished meanwhile
    // costs one look.
    Clock::time_point watchAt = Clock::time_point::max();
    std::size_t finished = 0; // jobs run so far

    // Under lock: the watch is to look by Due; true when that is sooner than it would have.
    bool watchBy(Clock::time_point Due) {
        if (Due >= watchAt)
            return false;
        watchAt = Due;
        return true;
    }

    // Under lock: takes the jobs whose deadline has passed out of the queue.
    void takeExpired(Clock::time_point now, std::vector<TEntry>& out) {
        for (auto it = jobs.begin(); it != jobs.end();) {
            if (!it->Deadline.Passed(now)) {
                ++it;
                continue;
            }
            if (it->Track)
                it->Track->expired = true;
            out.push_back(std::move(*it));
            it = jobs.erase(it);
        }
    }
    Clock::time_point earliest() const {
        Clock::time_point first = Clock::time_point::max();
        for (const TEntry& e : jobs)
            first = std::min(first, e.Deadline.At);
        return first;
    }
};

namespace {

// The state of the database thread that runs on this thread, if any.
thread_local TDatabaseThread::TState* runningThread = nullptr;

// Outside every lock: tells the waiters of jobs that will not run, then lets the jobs go.
void expire(std::vector<TEntry>& entries) {
    for (const TEntry& e : entries)
        e.Deadline.Answer();
    entries.clear();
}

void runJob(const TDatabaseThread::TJob& job, TCDDB& db) {
    try {
        job(db);
    } catch (const std::exception& e) {
        TraceWrite(std::string("***Exception in a database request: ") + e.what());
    } catch (...) {
        TraceWrite("***Exception in a database request");
    }
}

// Runs one request alone within its own bound; one whose bound has passed meanwhile (behind a group
// that could not commit) is answered as one that waited too long, unrun.
void runAlone(const TEntry& e, TCDDB& db) {
    const Clock::time_point bound = e.Deadline.RunBound();
    if (bound != Clock::time_point::max() && Clock::now() >= bound) {
        e.Deadline.Answer();
        return;
    }
    TJobRunScope scope(bound);
    runJob(e.Job, db);
}

// Runs the requests of Group in one transaction, a savepoint each, in order; what they send out goes
// once the transaction has committed. A request that gave itself up, and those of its key after it,
// run alone afterwards; when the group cannot commit, nothing of it went out and every request runs
// alone, in order, from its inputs. The group is bounded by its earliest request: its COMMIT goes out
// before that request's bound or not at all, so that no request is answered after its deadline.
void runGroup(std::vector<TEntry>& group, TCDDB& db) {
    if (group.size() == 1) {
        runAlone(group[0], db);
        return;
    }
    Clock::time_point bound = Clock::time_point::max();
    for (const TEntry& e : group)
        bound = std::min(bound, e.Deadline.RunBound());
    TJobRunScope bounded(bound);
    auto runEachAlone = [&] {
        for (TEntry& e : group)
            runAlone(e, db);
    };
    if (!db.BeginGroup()) {
        runEachAlone();
        return;
    }
    std::vector<TCommitGroupEffects> effects(group.size());
    std::vector<bool> alone(group.size(), false);
    std::set<std::string> aloneKeys;
    bool broken = false;
    for (std::size_t i = 0; i < group.size() && !broken; ++i) {
        const int n = static_cast<int>(i);
        if (aloneKeys.count(group[i].Key) || !db.Savepoint(n)) {
            alone[i] = true;
            aloneKeys.insert(group[i].Key);
            continue;
        }
        bool ok = true;
        {
            TCommitGroupScope scope(effects[i]);
            try {
                group[i].Job(db);
            } catch (const TRunAlone&) {
                ok = false;
            } catch (const std::exception& e) {
                TraceWrite(std::string("***Exception in a database request of a commit group: ") + e.what());
                ok = false;
            } catch (...) {
                ok = false;
            }
        }
        if (ok) {
            broken = !db.ReleaseSavepoint(n);
            continue;
        }
        effects[i].clear();
        alone[i] = true;
        aloneKeys.insert(group[i].Key);
        broken = !db.RollbackToSavepoint(n);
    }
    if (!broken && JobTimeUp()) {
        TraceWrite("A commit group of " + std::to_string(group.size()) +
                   " requests ran past the bound of its earliest request; it is rolled back.");
        broken = true;
    }
    if (broken || !db.CommitGroup()) {
        db.RollbackGroup();
        TraceWrite("A commit group of " + std::to_string(group.size()) +
                   " requests did not commit; each runs again alone.");
        runEachAlone();
        return;
    }
    // What the group sends out follows its lines into the trace.
    TraceWriteHeldLines();
    for (std::size_t i = 0; i < group.size(); ++i)
        if (!alone[i])
            for (auto& effect : effects[i])
                effect();
    for (std::size_t i = 0; i < group.size(); ++i)
        if (alone[i])
            runAlone(group[i], db);
}

void body(const std::shared_ptr<TDatabaseThread::TState>& s, const std::string& address,
          const std::shared_ptr<TReceiptRule>& rule, const TEngineClock& clock) {
    MarkDatabaseThread();
    // The thread's own copy of the state keeps it alive should the engine leave the thread behind.
    runningThread = s.get();
    std::unique_ptr<TCDDB> db;
    try {
        db = std::make_unique<TCDDB>(address, rule, clock);
    } catch (const std::exception& e) {
        TraceWrite(std::string("***Exception setting the database up: ") + e.what());
    }
    for (;;) {
        std::vector<TEntry> group;
        std::vector<TEntry> late;
        {
            std::unique_lock<std::mutex> lock(s->lock);
            s->wake.wait(lock, [&] { return s->stopping || !s->jobs.empty(); });
            if (s->stopping)
                break;
            // The request at the front, and the ticket requests right behind a ticket request.
            const auto now = Clock::now();
            do {
                TEntry entry = std::move(s->jobs.front());
                s->jobs.pop_front();
                if (entry.Deadline.Passed(now)) {
                    // The watch has not come round to it yet: it is answered as it would have been.
                    if (entry.Track)
                        entry.Track->expired = true;
                    late.push_back(std::move(entry));
                    continue;
                }
                if (entry.Track)
                    entry.Track->started = true;
                group.push_back(std::move(entry));
            } while (!s->jobs.empty() && group.size() < MaxCommitGroup &&
                     (group.empty() || (group.front().Groupable && s->jobs.front().Groupable)));
            s->running = !group.empty();
        }
        s->changed.notify_all();
        expire(late);
        if (group.empty())
            continue;
        const std::size_t ran = group.size();
        std::vector<std::shared_ptr<TDatabaseThread::TRunTrack>> tracks;
        for (TEntry& e : group)
            if (e.Track)
                tracks.push_back(e.Track);
        {
            // What the turn's requests hand to the event thread (their replies, and the end of their
            // commands' places when the jobs go) wakes it once, when the turn ends.
            TEventPostBatch posts;
            if (db) {
                // The lines of the turn's requests go out together when they end, each with its own
                // stamp, and before anything a request sends (AfterCommit).
                TTraceHold hold;
                runGroup(group, *db);
            }
            group.clear(); // what the jobs hold goes before they count as finished
        }
        {
            std::lock_guard<std::mutex> lock(s->lock);
            s->running = false;
            s->finished += ran;
            for (auto& t : tracks)
                t->finished = true;
        }
        s->changed.notify_all();
    }
    db.reset();
    std::deque<TEntry> dropped;
    {
        std::lock_guard<std::mutex> lock(s->lock);
        dropped.swap(s->jobs);
        s->ended = true;
    }
    dropped.clear();
    s->changed.notify_all();
}

// Answers the jobs of this thread and of the lanes that did not start by their deadline.
void watchBody(const std::shared_ptr<TDatabaseThread::TState>& s,
               const std::shared_ptr<TDatabaseLanes>& lanes) {
    std::vector<TEntry> expired;
    std::vector<std::function<void()>> laneExpired;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(s->lock);
            for (;;) {
                if (s->stopping)
                    return;
                if (Clock::now() >= s->watchAt)
                    break;
                if (s->watchAt == Clock::time_point::max())
                    s->watchWake.wait(lock);
                else
                    s->watchWake.wait_until(lock, s->watchAt);
            }
            // A job queued from here on lowers it again.
            s->watchAt = Clock::time_point::max();
        }
        const Clock::time_point now = Clock::now();
        Clock::time_point next;
        {
            std::lock_guard<std::mutex> lock(s->lock);
            s->takeExpired(now, expired);
            next = s->earliest();
        }
        if (lanes) {
            lanes->TakeExpired(now, laneExpired);
            next = std::min(next, lanes->Earliest());
        }
        if (!expired.empty())
            s->changed.notify_all();
        expire(expired);
        for (auto& answer : laneExpired)
            answer();
        laneExpired.clear();

        std::lock_guard<std::mutex> lock(s->lock);
        s->watchBy(next);
    }
}

} // namespace

TDatabaseThread::TDatabaseThread(const std::string& Address, int Lanes, TEngineClock Clock)
    : state(std::make_shared<TState>()) {
    // The unique-receipt rule read on one connection applies to the lookups of all.
    auto rule = std::make_shared<TReceiptRule>();
    std::shared_ptr<TState> s = state;
    thread = std::thread([s, Address, rule, Clock] { body(s, Address, rule, Clock); });
    const int count = Lanes < 0 ? DefaultLanes(Address) : Lanes;
    if (count > 0)
        lanes = std::make_shared<TDatabaseLanes>(Address, rule, count, Clock);
    watch = std::thread([s, l = lanes] { watchBody(s, l); });
}

TDatabaseThread::~TDatabaseThread() {
    Stop(StopWait);
}

int TDatabaseThread::DefaultLanes(const std::string& Address) {
    if (Address.empty())
        return 0;
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
}

int TDatabaseThread::Lanes() const {
    return lanes ? lanes->Count() : 0;
}

void TDatabaseThread::pokeWatch(Clock::time_point Due) {
    bool sooner = false;
    {
        std::lock_guard<std::mutex> lock(state->lock);
        sooner = state->watchBy(Due);
    }
    if (sooner)
        state->watchWake.notify_one();
}

bool TDatabaseThread::enqueue(TJob Job, TJobDeadline Deadline, const std::shared_ptr<TRunTrack>& Track,
                              bool Groupable, const std::string& Key) {
    const Clock::time_point due = Deadline.At;
    bool sooner = false;
    {
        std::lock_guard<std::mutex> lock(state->lock);
        if (state->stopping)
            return false;
        if (state->jobs.size() >= MaxQueuedDatabaseJobs) {
            TraceWrite("***Error: " + std::to_string(MaxQueuedDatabaseJobs) +
                       " database requests are waiting; this one is refused.");
            return false;
        }
        state->jobs.push_back({std::move(Job), std::move(Deadline), Track, Groupable, Key});
        sooner = state->watchBy(due);
    }
    state->wake.notify_one();
    if (sooner)
        state->watchWake.notify_one();
    return true;
}

bool TDatabaseThread::Post(TJob Job, TJobDeadline Deadline) {
    return enqueue(std::move(Job), std::move(Deadline), nullptr, false, "");
}

bool TDatabaseThread::PostFor(const std::string& Key, TJob Job, TJobDeadline Deadline) {
    // Without lanes (the embedded database) ticket requests commit in groups on this thread.
    if (!lanes)
        return enqueue(std::move(Job), std::move(Deadline), nullptr, true, Key);
    // The lanes' watch looks at a run's bound as well as at its start's.
    const Clock::time_point due = std::min(Deadline.At, Deadline.RunBound());
    if (!lanes->Post(Key, std::move(Job), std::move(Deadline)))
        return false;
    pokeWatch(due);
    return true;
}

bool TDatabaseThread::Run(TJob Job, std::chrono::milliseconds StartWait) {
    auto track = std::make_shared<TRunTrack>();
    if (!enqueue(std::move(Job), {Clock::now() + StartWait, nullptr}, track, false, ""))
        return false;
    // A stop drops the jobs still queued: this one will not run then.
    auto over = [&] {
        return track->finished || track->expired || state->ended || (state->stopping && !track->started);
    };
    std::unique_lock<std::mutex> lock(state->lock);
    if (!OnEventThread() || !QCoreApplication::instance()) {
        state->changed.wait(lock, over);
        return track->finished;
    }
    // On the event thread the job may hand work back to it: keep serving events while waiting.
    while (!over()) {
        lock.unlock();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        lock.lock();
        state->changed.wait_for(lock, std::chrono::milliseconds(5), over);
    }
    return track->finished;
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
    TState* s = runningThread;
    if (!s)
        return true;
    // The lines of the job that pauses are in the trace while it waits, and what it sent has gone.
    TraceWriteHeldLines();
    FlushEventPosts();
    std::unique_lock<std::mutex> lock(s->lock);
    return !s->changed.wait_for(lock, std::chrono::milliseconds(Ms), [&] { return s->stopping; });
}

bool TDatabaseThread::Stop(std::chrono::milliseconds Wait) {
    const auto until = std::chrono::steady_clock::now() + Wait;
    if (thread.joinable() || watch.joinable()) {
        std::lock_guard<std::mutex> lock(state->lock);
        state->stopping = true;
    }
    state->wake.notify_all();
    state->changed.notify_all();
    state->watchWake.notify_all();
    // The watch never waits on the database.
    if (watch.joinable())
        watch.join();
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
        TraceWrite(
            "The database thread is still waiting on the database; it is left to end with the program.");
    return ended && lanesEnded;
}
