// The database thread: one thread, requests in arrival order, and a stop that a hanging request
// does not hold.
#include "Gate.h"
#include "HandedWorkCounter.h"
#include "RecordingConnection.h"
#include "TestRoot.h"
#include "engine/sitedb/DBFuncs.h"
#include "engine/sitedb/DatabaseBatch.h"
#include "engine/sitedb/DatabaseThread.h"
#include "support/SettingsStore.h"
#include "support/TraceStuff.h"

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr std::size_t StampLength = 18; // "mm-dd hh:nn:ss.zzz"

} // namespace

class DatabaseThreadTest : public ::testing::Test {
protected:
    void SetUp() override { StartTrace(root.at("/trace.txt"), ""); }
    TestRoot root;
};

TEST_F(DatabaseThreadTest, RequestsRunOneAtATimeInArrivalOrderOnTheirOwnThread) {
    TDatabaseThread database("");
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::atomic<int> running{0}, overlap{0};
    for (int i = 0; i < 50; ++i)
        database.Post([&, i](TCDDB&) {
            if (++running > 1)
                ++overlap;
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            --running;
        });
    ASSERT_TRUE(database.Run([](TCDDB&) {}, 60s));
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
    for (const auto& id : threads) {
        EXPECT_EQ(id, threads[0]);
        EXPECT_NE(id, std::this_thread::get_id());
    }
    EXPECT_EQ(overlap, 0);
    EXPECT_EQ(database.Pending(), 0u);
    EXPECT_TRUE(database.Stop(TDatabaseThread::StopWait));
}

TEST_F(DatabaseThreadTest, RequestThatRaisesIsTracedAndTheNextRuns) {
    TDatabaseThread database("");
    database.Post([](TCDDB&) { throw EDBError("server gone"); });
    bool ran = false;
    ASSERT_TRUE(database.Run([&](TCDDB&) { ran = true; }, 60s));
    EXPECT_TRUE(ran);
    EXPECT_NE(ReadWholeFile(root.at("/trace.txt")).find("***Exception in a database request: server gone"),
              std::string::npos);
}

// A request that hangs does not hold the stop; what was queued behind it never runs.
TEST_F(DatabaseThreadTest, HangingRequestDoesNotHoldTheStop) {
    auto gate = std::make_shared<Gate>();
    auto after = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<Gate>();
    {
        TDatabaseThread database("");
        database.Post([gate, ended](TCDDB&) {
            gate->pass();
            ended->mark();
        });
        database.Post([after](TCDDB&) { *after = true; });
        ASSERT_TRUE(gate->waitReached(60s));
        EXPECT_FALSE(database.Stop(200ms));
        EXPECT_EQ(database.Pending(), 2u);
    }
    // The thread left behind ends once its request returns, without running the rest.
    gate->open();
    ASSERT_TRUE(ended->waitReached(60s));
    EXPECT_FALSE(*after);
}

TEST_F(DatabaseThreadTest, PauseEndsAtTheStop) {
    auto paused = std::make_shared<Gate>();
    auto result = std::make_shared<std::atomic<int>>(-1);
    TDatabaseThread database("");
    database.Post([paused, result](TCDDB&) {
        paused->mark();
        *result = TDatabaseThread::PauseHere(600000) ? 1 : 0;
    });
    ASSERT_TRUE(paused->waitReached(60s));
    EXPECT_TRUE(database.Stop(60s));
    EXPECT_EQ(*result, 0);
    EXPECT_TRUE(TDatabaseThread::PauseHere(600000)); // not on a database thread: no wait
}

namespace {

// Polls, up to a minute, until every queued request has run.
bool waitUntilIdle(const TDatabaseThread& database) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (database.Pending() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    return database.Pending() == 0;
}

} // namespace

// On a database server, tickets of other keys go on while one key's request waits; one key's requests
// keep their order and never run side by side.
TEST_F(DatabaseThreadTest, OtherKeysGoOnWhileOneWaitsAndOneKeyKeepsItsOrder) {
    TDatabaseThread database("db.example", 2);
    ASSERT_EQ(database.Lanes(), 2);
    const std::string held = "100000", other = "200000";

    auto gate = std::make_shared<Gate>();
    auto passed = std::make_shared<Gate>();
    std::mutex lock;
    std::vector<int> order;
    std::thread::id heldThread, otherThread;
    database.PostFor(held, [&, gate](TCDDB&) {
        heldThread = std::this_thread::get_id();
        gate->pass();
        std::lock_guard<std::mutex> l(lock);
        order.push_back(0);
    });
    for (int i = 1; i <= 20; ++i)
        database.PostFor(held, [&, i](TCDDB&) {
            std::lock_guard<std::mutex> l(lock);
            order.push_back(i);
        });
    ASSERT_TRUE(gate->waitReached(60s));
    database.PostFor(other, [&, passed](TCDDB&) {
        otherThread = std::this_thread::get_id();
        passed->mark();
    });
    EXPECT_TRUE(passed->waitReached(60s)) << "a request of another lane waited behind the held one";
    gate->open();
    ASSERT_TRUE(waitUntilIdle(database));
    ASSERT_EQ(order.size(), 21u);
    for (int i = 0; i <= 20; ++i)
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_NE(heldThread, otherThread);
    EXPECT_TRUE(database.Stop(TDatabaseThread::StopWait));
}

// The embedded database takes one writer at a time: keyed requests run on the main thread.
TEST_F(DatabaseThreadTest, EmbeddedDatabaseRunsKeyedRequestsOnTheMainThread) {
    TDatabaseThread database("");
    EXPECT_EQ(database.Lanes(), 0);
    EXPECT_EQ(TDatabaseThread::DefaultLanes("db.example"),
              std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8));
    std::thread::id main, keyed;
    database.Post([&](TCDDB&) { main = std::this_thread::get_id(); });
    database.PostFor("123456", [&](TCDDB&) { keyed = std::this_thread::get_id(); });
    ASSERT_TRUE(database.Run([](TCDDB&) {}, 60s));
    EXPECT_EQ(keyed, main);
}

// The unique-receipt rule read on the main thread's connection applies to the lanes' lookups.
TEST_F(DatabaseThreadTest, TheReceiptRuleReadOnOneConnectionAppliesToAllLanes) {
    TDatabaseThread database("", 2);
    ASSERT_TRUE(database.Run(
        [](TCDDB& db) {
            TSettingsStore unused;
            ASSERT_TRUE(db.OpenDatabase(unused));
            QSqlQuery q(QSqlDatabase::database(db.ConnectionName()));
            ASSERT_TRUE(q.exec(
                "insert into auth_params (param_name, val1, active_flag) values ('unique_receipt', 7, 1)"))
                << q.lastError().text().toStdString();
            db.ReadUniqueReceiptRule();
        },
        60s));
    std::atomic<int> seen{0};
    // Both lanes are held at a gate together, so each reads the rule on its own connection.
    auto gate = std::make_shared<Gate>();
    std::atomic<int> arrived{0};
    std::set<std::thread::id> threads;
    std::mutex lock;
    for (const std::string key : {"100000", "200000"})
        database.PostFor(key, [&, gate](TCDDB& db) {
            ++arrived;
            {
                std::lock_guard<std::mutex> l(lock);
                threads.insert(std::this_thread::get_id());
            }
            if (arrived == 2)
                gate->open();
            else
                gate->pass();
            const TReceiptRule::TValue rule = db.ReceiptRule();
            if (rule.Unique && rule.LookbackDays == 7)
                ++seen;
        });
    ASSERT_TRUE(waitUntilIdle(database));
    EXPECT_EQ(threads.size(), 2u);
    EXPECT_EQ(seen, 2);
}

// A request that has not started by its deadline is answered by its Expired while the thread is still
// busy, and never runs afterwards; on a lane too, while the request's key is busy.
TEST_F(DatabaseThreadTest, RequestPastItsDeadlineIsAnsweredAndNeverRuns) {
    for (int lanes : {0, 2}) {
        SCOPED_TRACE(lanes ? "on a lane" : "on the thread");
        auto gate = std::make_shared<Gate>();
        auto expired = std::make_shared<Gate>();
        auto ran = std::make_shared<std::atomic<bool>>(false);
        TDatabaseThread database("", lanes);
        // An address gives lanes; the embedded database is enough for what runs here. The request that
        // runs has a later deadline, which the watch looks at first: the sooner one must bring it forward.
        database.PostFor("K", [gate](TCDDB&) { gate->pass(); },
                         {std::chrono::steady_clock::now() + 60s, [] {}});
        ASSERT_TRUE(gate->waitReached(60s));
        TJobDeadline deadline{std::chrono::steady_clock::now() + 100ms, [expired] { expired->mark(); }};
        ASSERT_TRUE(database.PostFor(
            "K", [ran](TCDDB&) { *ran = true; }, deadline));
        EXPECT_TRUE(expired->waitReached(60s)) << "answered while the thread was still busy";
        gate->open();
        ASSERT_TRUE(database.Run([](TCDDB&) {}, 60s));
        EXPECT_FALSE(*ran);
        EXPECT_TRUE(database.Stop(TDatabaseThread::StopWait));
    }
}

// A waiter that gives up on a request that has not started leaves nothing to run later: a card store
// reported as failed is never made afterwards.
TEST_F(DatabaseThreadTest, RunThatGivesUpLeavesNothingToRunLater) {
    auto gate = std::make_shared<Gate>();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    TDatabaseThread database("");
    database.Post([gate](TCDDB&) { gate->pass(); });
    ASSERT_TRUE(gate->waitReached(60s));
    bool result = true;
    std::thread waiter([&] { result = database.Run([ran](TCDDB&) { *ran = true; }, 100ms); });
    waiter.join();
    EXPECT_FALSE(result);
    gate->open();
    ASSERT_TRUE(database.Run([](TCDDB&) {}, 60s));
    EXPECT_FALSE(*ran);
}

// A request that has started is waited for to its end, however long past the start's bound it runs:
// its result is the answer.
TEST_F(DatabaseThreadTest, RunWaitsForARequestThatHasStarted) {
    TDatabaseThread database("");
    bool done = false;
    bool result = false;
    const auto startWait = 3s;
    const auto end = std::chrono::steady_clock::now() + startWait + 200ms;
    std::thread waiter([&] {
        result = database.Run(
            [&](TCDDB&) {
                // A slow statement: it runs on past the bound of its start.
                while (std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(5ms);
                done = true;
            },
            startWait);
    });
    waiter.join();
    EXPECT_TRUE(result);
    EXPECT_TRUE(done);
}

// The queue has a bound: past it a request is refused (and the caller answers its host), not stored.
TEST_F(DatabaseThreadTest, QueueRefusesPastItsBound) {
    auto gate = std::make_shared<Gate>();
    TDatabaseThread database("");
    database.Post([gate](TCDDB&) { gate->pass(); });
    ASSERT_TRUE(gate->waitReached(60s));
    for (std::size_t i = 0; i < MaxQueuedDatabaseJobs; ++i)
        ASSERT_TRUE(database.Post([](TCDDB&) {})) << i;
    EXPECT_FALSE(database.Post([](TCDDB&) {}));
    EXPECT_NE(
        ReadWholeFile(root.at("/trace.txt")).find("database requests are waiting; this one is refused."),
        std::string::npos);
    gate->open();
    // The queue drains once the thread goes on.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (database.Pending() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(database.Pending(), 0u);
}

namespace {

std::set<pid_t> threadsOfThisProcess() {
    std::set<pid_t> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        threads.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    return threads;
}

// How often a thread of this process has gone to sleep of itself so far (a thread taken off its
// processor by the scheduler does not count).
long timesSlept(pid_t Thread) {
    std::ifstream status("/proc/self/task/" + std::to_string(Thread) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

} // namespace

// A stream of requests, each with its deadline, wakes only the threads that run them: the thread that
// keeps the deadlines is not woken once per request, nor is a lane that takes none of them.
TEST_F(DatabaseThreadTest, RequestsWithDeadlinesWakeOnlyTheThreadsThatRunThem) {
    constexpr int Requests = 500;
    for (int lanes : {0, 2}) {
        SCOPED_TRACE(lanes ? "on lanes" : "on the thread");
        const std::set<pid_t> before = threadsOfThisProcess();
        TDatabaseThread database("", lanes);
        std::set<pid_t> started;
        for (pid_t t : threadsOfThisProcess())
            if (!before.count(t))
                started.insert(t);
        ASSERT_EQ(started.size(), static_cast<std::size_t>(lanes + 2)); // the thread, its lanes, the watch

        std::mutex lock;
        std::condition_variable changed;
        int finished = 0;
        std::set<pid_t> ran;
        auto request = [&](int i) {
            // As a host's ticket request: bounded by its deadline, a key of its own.
            TJobDeadline deadline{std::chrono::steady_clock::now() + 30s, [] {}, true};
            ASSERT_TRUE(database.PostFor(
                std::to_string(100000 + i),
                [&](TCDDB&) {
                    std::lock_guard<std::mutex> l(lock);
                    ran.insert(::gettid());
                    ++finished;
                    changed.notify_all();
                },
                deadline));
            std::unique_lock<std::mutex> l(lock);
            ASSERT_TRUE(changed.wait_for(l, 60s, [&] { return finished == i + 1; }));
        };
        // The first request after a quiet spell tells the watch when to look.
        request(0);
        std::vector<std::pair<pid_t, long>> idle;
        for (pid_t t : started)
            idle.emplace_back(t, timesSlept(t));
        for (int i = 1; i <= Requests; ++i)
            request(i);
        for (const auto& [thread, slept] : idle) {
            if (ran.count(thread))
                continue;
            // The watch, woken by the first request, may not have gone back to sleep yet.
            EXPECT_LE(timesSlept(thread) - slept, 2)
                << "thread " << thread << " woke for requests it does not run";
        }
        EXPECT_TRUE(database.Stop(TDatabaseThread::StopWait));
    }
}

namespace {

// Waits until the clock's millisecond has moved on, so that the next trace line has a stamp of its own.
void NextMillisecond() {
    using namespace std::chrono;
    const auto ms = [] {
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    };
    for (const auto at = ms(); ms() == at;)
        std::this_thread::yield();
}

std::vector<std::string> TraceLines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// A host connection that counts what the event thread has written to it, and keeps the trace as it
// stood when each reply went out.
class CountingConnection : public RecordingConnection {
public:
    explicit CountingConnection(std::string TracePath) : tracePath(std::move(TracePath)) {}
    std::atomic<int> written{0};
    std::vector<std::string> traceAtWrite; // event thread

protected:
    void WriteNow(const std::string& bytes) override {
        RecordingConnection::WriteNow(bytes);
        traceAtWrite.push_back(ReadWholeFile(tracePath));
        ++written;
    }

private:
    std::string tracePath;
};

} // namespace

// A request's trace lines are held while it runs and go out together when it ends -- on the database
// thread, in a commit group, on a lane, and when it ends by an exception -- each with the stamp of
// the moment it was traced, and before the reply it sends.
TEST_F(DatabaseThreadTest, RequestLinesGoOutTogetherBeforeItsReply) {
    struct Route {
        const char* name;
        int lanes;
        bool keyed;
        int replies; // requests that reply; one more raises
    } const routes[] = {{"thread", 0, false, 1}, {"group", 0, true, 3}, {"lane", 2, true, 1}};
    const std::string trace = root.at("/trace.txt");
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        auto conn = std::make_shared<CountingConnection>(trace);
        std::vector<std::string> seen(static_cast<std::size_t>(route.replies + 1)); // the trace as each ran
        {
            TDatabaseThread database("", route.lanes);
            // Held, so that the keyed requests queue side by side (a commit group on the embedded database).
            auto gate = std::make_shared<Gate>();
            database.Post([gate](TCDDB&) { gate->pass(); });
            ASSERT_TRUE(gate->waitReached(60s));
            for (int n = 0; n <= route.replies; ++n) {
                const std::string tag = std::string(route.name) + " request " + std::to_string(n);
                const bool raises = n == route.replies;
                auto job = [&, n, tag, raises](TCDDB&) {
                    for (int i = 0; i < 3; ++i) {
                        TraceWrite(tag + " line " + std::to_string(i));
                        NextMillisecond();
                    }
                    seen[static_cast<std::size_t>(n)] = ReadWholeFile(trace);
                    if (raises)
                        throw std::runtime_error(tag + " fails");
                    AfterCommit([conn, tag] { conn->Send(tag + "\r\n", "Sending " + tag); });
                };
                if (route.keyed && !raises)
                    ASSERT_TRUE(database.PostFor("k" + std::to_string(n), job));
                else
                    ASSERT_TRUE(route.lanes ? database.PostFor("r", job) : database.Post(job));
            }
            gate->open();
            const auto until = std::chrono::steady_clock::now() + 60s;
            while ((database.Pending() > 0 || conn->written < route.replies) &&
                   std::chrono::steady_clock::now() < until)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            ASSERT_EQ(database.Pending(), 0u);
            ASSERT_EQ(conn->written, route.replies);
        }
        const std::vector<std::string> lines = TraceLines(ReadWholeFile(trace));
        auto indexOf = [&](const std::string& message) {
            std::size_t found = lines.size();
            for (std::size_t i = 0; i < lines.size(); ++i)
                if (lines[i].size() > StampLength && lines[i].substr(StampLength) == ": " + message) {
                    EXPECT_EQ(found, lines.size()) << "twice: " << message;
                    found = i;
                }
            EXPECT_LT(found, lines.size()) << "missing: " << message;
            return found;
        };
        for (int n = 0; n <= route.replies; ++n) {
            const std::string tag = std::string(route.name) + " request " + std::to_string(n);
            SCOPED_TRACE(tag);
            // None of its lines had been written while it ran.
            EXPECT_EQ(seen[static_cast<std::size_t>(n)].find(tag + " line"), std::string::npos);
            const std::size_t first = indexOf(tag + " line 0");
            ASSERT_LT(first + 3, lines.size());
            for (int i = 1; i < 3; ++i) {
                const std::size_t at = first + static_cast<std::size_t>(i);
                EXPECT_EQ(at, indexOf(tag + " line " + std::to_string(i))) << "not together, in order";
                EXPECT_NE(lines[at].substr(0, StampLength), lines[at - 1].substr(0, StampLength))
                    << "a line took another's stamp";
            }
            if (n == route.replies) {
                EXPECT_EQ(lines[first + 3].substr(StampLength),
                          ": ***Exception in a database request: " + tag + " fails");
            } else {
                EXPECT_GT(indexOf("Sending " + tag), first + 2) << "the reply came before its lines";
                // When the reply went to the host its lines were in the trace.
                const std::string atWrite = conn->traceAtWrite[static_cast<std::size_t>(n)];
                EXPECT_NE(atWrite.find(": " + tag + " line 2\r\n"), std::string::npos);
            }
        }
        // The group's requests ran as one: none of its lines was out before the last had run.
        if (route.keyed && !route.lanes) {
            EXPECT_EQ(seen[static_cast<std::size_t>(route.replies - 1)].find("group request"),
                      std::string::npos);
        }
    }
}

// A request's reply and the end of its command's place (when the job holding it goes) hand the event
// thread one call, not one each -- on the database thread, in a commit group (one for the group),
// and on a lane -- and the replies still go out in their places' order.
TEST_F(DatabaseThreadTest, ARequestsReplyAndItsPlacesEndWakeTheEventThreadOnce) {
    struct Route {
        const char* name;
        int lanes;
        bool keyed;
        int handed; // calls to the event thread for the three requests
    } const routes[] = {{"thread", 0, false, 3}, {"group", 0, true, 1}, {"lane", 2, true, 3}};
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        auto conn = std::make_shared<RecordingConnection>();
        int released = 0;
        conn->OnReleased = [&released] { ++released; };
        HandedWorkCounter counter;
        {
            TDatabaseThread database("", route.lanes);
            // Held, so that the keyed requests queue side by side (a commit group on the embedded database).
            auto gate = std::make_shared<Gate>();
            database.Post([gate](TCDDB&) { gate->pass(); });
            ASSERT_TRUE(gate->waitReached(60s));
            for (int n = 0; n < 3; ++n) {
                // The place is taken as the command is read, and ends when the job holding it goes: the
                // job holds the only copy, as the engine's do (a copy kept here could outlive a job that a
                // lane has already run, and end the place on the event thread instead).
                auto job = [place = conn->TakeReplyPlace(), n](TCDDB&) {
                    AfterCommit([place, n] { place->Send("reply " + std::to_string(n) + ";"); });
                };
                ASSERT_TRUE(route.keyed ? database.PostFor(route.lanes ? "r" : "k" + std::to_string(n),
                                                           std::move(job))
                                        : database.Post(std::move(job)));
            }
            gate->open();
            const auto until = std::chrono::steady_clock::now() + 60s;
            while ((database.Pending() > 0 || conn->sent.size() < 24 || released == 0) &&
                   std::chrono::steady_clock::now() < until)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        // The threads have ended: what they handed over and is still waiting (a flush can write a later
        // reply before that reply's own call comes round) is counted here, not in the next route.
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(conn->sent, "reply 0;reply 1;reply 2;");
        EXPECT_FALSE(conn->InputHeld());
        EXPECT_EQ(counter.handed, route.handed);
    }
}
