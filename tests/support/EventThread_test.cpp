#include "HandedWorkCounter.h"
#include "PumpUntil.h"
#include "TestRoot.h"
#include "support/EventThread.h"
#include "support/HostConnection.h"
#include "support/TraceStuff.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records the writes it is given and the thread each ran on.
class RecordingConnection : public THostConnection {
public:
    std::string PeerAddress() const override { return "127.0.0.1"; }
    bool PeerIsLoopback() const override { return true; }
    std::string written;
    bool allOnEventThread = true;

protected:
    void WriteNow(const std::string& bytes) override {
        allOnEventThread =
            allOnEventThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        written += bytes;
    }
};

} // namespace

TEST(EventThread, WorkerWaitsForItsStepOnTheEventThread) {
    std::atomic<bool> finished{false};
    bool ranOnEventThread = false;
    int result = 0;
    std::thread worker([&] {
        EXPECT_FALSE(OnEventThread());
        RunOnEventThread([&] {
            ranOnEventThread = OnEventThread();
            result = 42;
        });
        EXPECT_EQ(result, 42); // the step has run by the time the call returns
        finished = true;
    });
    PumpUntil([&] { return finished.load(); });
    worker.join();
    EXPECT_TRUE(ranOnEventThread);
}

TEST(EventThread, ErrorOfTheStepReachesTheWorker) {
    std::atomic<bool> finished{false};
    std::string caught;
    std::thread worker([&] {
        try {
            RunOnEventThread([] { throw std::runtime_error("database gone"); });
        } catch (const std::exception& e) {
            caught = e.what();
        }
        finished = true;
    });
    PumpUntil([&] { return finished.load(); });
    worker.join();
    EXPECT_EQ(caught, "database gone");
}

// A thread that keeps its posts in a batch hands them over once, when the batch ends, in the order
// posted, an inner batch adding to the outer; a step it waits for runs after what it posted before.
TEST(EventThread, PostsKeptInABatchGoOverOnceInOrder) {
    HandedWorkCounter counter;
    std::mutex lock;
    std::vector<std::string> ran;
    auto note = [&](const char* what) {
        return [&, what] {
            std::lock_guard<std::mutex> l(lock);
            ran.push_back(what);
        };
    };
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        {
            TEventPostBatch batch;
            PostToEventThread(note("first"));
            {
                TEventPostBatch inner;
                PostToEventThread(note("second"));
            }
            PostToEventThread(note("third"));
        }
        {
            TEventPostBatch batch;
            PostToEventThread(note("posted before the step"));
            RunOnEventThread(note("step"));
            PostToEventThread(note("after the step"));
        }
        finished = true;
    });
    PumpUntil([&] {
        std::lock_guard<std::mutex> l(lock);
        return finished && ran.size() == 6;
    });
    worker.join();
    const std::vector<std::string> want = {"first", "second",        "third", "posted before the step",
                                           "step",  "after the step"};
    EXPECT_EQ(ran, want);
    // One hand-over for the first batch, and three for the second (what came before the step, the
    // step, and what came after).
    EXPECT_EQ(counter.handed, 4);
}

// A call posted from a batch may be let go on the posting thread, on its way out of the post, once the
// event thread has run it; what it held then posts in turn (as a command's place hands over its end).
// That post is handed over too, whichever thread lets the call go.
TEST(EventThread, APostMadeWhileTheBatchGoesOverIsHandedOverToo) {
    struct PostsWhenLetGo {
        explicit PostsWhenLetGo(std::atomic<int>& Posted) : posted(Posted) {}
        std::atomic<int>& posted;
        ~PostsWhenLetGo() {
            PostToEventThread([&posted = posted] { ++posted; });
        }
    };
    // One call at a time, each posted while the event thread waits for it, so that the event thread
    // often runs it before the post has returned.
    constexpr int Rounds = 2000;
    std::atomic<int> ran{0}, postedOnRelease{0};
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        for (int i = 0; i < Rounds; ++i) {
            {
                TEventPostBatch batch;
                auto held = std::make_shared<PostsWhenLetGo>(postedOnRelease);
                PostToEventThread([held, &ran] { ++ran; });
            }
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (ran <= i && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
        }
        finished = true;
    });
    EXPECT_TRUE(PumpUntil([&] { return finished && ran == Rounds && postedOnRelease == Rounds; }, 60000))
        << ran << " ran, " << postedOnRelease << " posted when let go";
    worker.join();
}

TEST(EventThread, OnTheEventThreadTheStepRunsDirectly) {
    int calls = 0;
    RunOnEventThread([&] { ++calls; });
    EXPECT_EQ(calls, 1);
}

TEST(HostConnection, SendsFromManyThreadsArriveWholeOnTheEventThread) {
    auto conn = std::make_shared<RecordingConnection>();
    std::vector<std::thread> workers;
    std::atomic<int> done{0};
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < 50; ++i)
                conn->Send("w" + std::to_string(w) + ":" + std::to_string(i) + ";");
            ++done;
        });
    PumpUntil([&] { return done == 4 && conn->written.size() >= 4 * 50 * 5; });
    for (auto& t : workers)
        t.join();
    QCoreApplication::processEvents();
    EXPECT_TRUE(conn->allOnEventThread);
    // Every message arrived whole, and each worker's messages in the order it sent them.
    for (int w = 0; w < 4; ++w) {
        size_t last = 0;
        for (int i = 0; i < 50; ++i) {
            std::string m = "w" + std::to_string(w) + ":" + std::to_string(i) + ";";
            size_t at = conn->written.find(m);
            ASSERT_NE(at, std::string::npos) << m;
            EXPECT_GE(at, last);
            last = at;
        }
    }
}

TEST(HostConnection, SendsAfterTheConnectionClosedAreDropped) {
    auto conn = std::make_shared<RecordingConnection>();
    std::thread worker([&] { conn->Send("queued "); });
    worker.join();
    conn->MarkClosed(); // the host went away before the event thread got to the write
    QCoreApplication::processEvents();
    conn->Send("late");
    QCoreApplication::processEvents();
    EXPECT_EQ(conn->written, "");
}

// Each command's place in the replies is taken as it is read; whatever thread answers, and in
// whatever order the answers and the ends of the places come, the host gets them in place order. A
// seeded table of random mixes: each reply handed in from a worker or the event thread, each place
// ended from either, in a random order.
TEST(HostConnection, RepliesGoOutInTheOrderTheirPlacesWereTaken) {
    for (unsigned seed = 1; seed <= 200; ++seed) {
        std::mt19937 rng(seed);
        auto conn = std::make_shared<RecordingConnection>();
        int released = 0;
        conn->OnReleased = [&released] { ++released; };
        constexpr int Places = 6;
        std::vector<THostConnectionPtr> places;
        for (int p = 0; p < Places; ++p)
            places.push_back(conn->TakeReplyPlace());
        EXPECT_TRUE(conn->InputHeld());
        std::vector<int> order(Places);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
        std::string want;
        for (int p = 0; p < Places; ++p)
            want += "r" + std::to_string(p) + ";";
        std::vector<std::thread> workers;
        for (int p : order) {
            THostConnectionPtr place = std::move(places[static_cast<size_t>(p)]);
            const std::string reply = "r" + std::to_string(p) + ";";
            if (rng() % 2) {
                // Answered and let go on a worker: the handle's last copy goes there.
                workers.emplace_back([place = std::move(place), reply]() mutable {
                    place->Send(reply);
                    place.reset();
                });
            } else {
                place->Send(reply);
                place.reset();
            }
        }
        for (auto& t : workers)
            t.join();
        PumpUntil([&] { return conn->written.size() >= want.size() && released > 0; });
        ASSERT_EQ(conn->written, want) << "seed " << seed;
        EXPECT_FALSE(conn->InputHeld());
        EXPECT_TRUE(conn->allOnEventThread);
    }
}

// A place that has not ended holds back what comes after it, also what the connection itself is sent.
TEST(HostConnection, AnOpenPlaceHoldsBackLaterReplies) {
    auto conn = std::make_shared<RecordingConnection>();
    THostConnectionPtr first = conn->TakeReplyPlace();
    THostConnectionPtr second = conn->TakeReplyPlace();
    EXPECT_EQ(second->TakeReplyPlace(), second); // a place's own handle is its place
    second->Send("B");
    conn->Send("C");
    first->Send("A1 ");
    QCoreApplication::processEvents();
    EXPECT_EQ(conn->written, "A1 ");
    std::thread worker([&] {
        first->Send("A2 ");
        first.reset();
    });
    worker.join();
    PumpUntil([&] { return conn->written.size() >= 7; });
    EXPECT_EQ(conn->written, "A1 A2 B");
    second.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(conn->written, "A1 A2 BC");
}

// A command's place can outlive its connection: a call still waiting for the event thread holds it
// when the engine's stop closes the connection and frees the handlers it set. Let go after that, on the
// event thread or on a worker, the place ends there: nothing is written and no handler runs.
TEST(HostConnection, APlaceLetGoAfterItsConnectionHasGoneDoesNothing) {
    for (const bool onWorker : {false, true}) {
        SCOPED_TRACE(onWorker ? "let go on a worker" : "let go on the event thread");
        auto conn = std::make_shared<RecordingConnection>();
        int released = 0;
        conn->OnReleased = [&released] { ++released; };
        THostConnectionPtr first = conn->TakeReplyPlace();
        THostConnectionPtr second = conn->TakeReplyPlace();
        second->Send("held behind the first\r\n");
        conn->MarkClosed();
        for (THostConnectionPtr* place : {&first, &second}) {
            if (onWorker)
                std::thread([held = std::move(*place)]() mutable { held.reset(); }).join();
            else
                place->reset();
        }
        PumpQueued();
        EXPECT_EQ(released, 0);
        EXPECT_EQ(conn->written, "");
        EXPECT_FALSE(conn->InputHeld());
    }
}

namespace {

// Closes the posts with calls waiting and posts more after; exits 0 when none of them ran and each was
// let go, saying what it found.
[[noreturn]] void closePostsWithCallsWaiting() {
    struct Held {
        explicit Held(std::atomic<int>& LetGo) : letGo(LetGo) {}
        ~Held() { ++letGo; }
        std::atomic<int>& letGo;
    };
    std::atomic<int> ran{0}, letGo{0};
    auto call = [&] {
        auto held = std::make_shared<Held>(letGo);
        return [held, &ran] { ++ran; };
    };
    auto conn = std::make_shared<RecordingConnection>();
    int released = 0;
    conn->OnReleased = [&released] { ++released; };
    THostConnectionPtr place = conn->TakeReplyPlace();

    std::thread([&] {
        PostToEventThread(call());
        PostToEventThread([place = std::move(place)] { place->Send("never\r\n"); });
    }).join();
    PostToEventThread(call());
    ClosePostsToEventThread();
    const int letGoAtTheClose = letGo;
    std::thread([&] { PostToEventThread(call()); }).join();
    PostToEventThread(call());
    PumpQueued();
    std::fprintf(stderr, "ran %d, let go %d at the close and %d in all, released %d, written \"%s\"\n",
                 ran.load(), letGoAtTheClose, letGo.load(), released, conn->written.c_str());
    std::fflush(stderr);
    const bool unrun = ran == 0 && letGoAtTheClose == 2 && letGo == 4 && released == 0 &&
                       conn->written.empty() && !conn->InputHeld();
    std::_Exit(unrun ? 0 : 1);
}

} // namespace

// The stop's end: once the posts to the event thread are closed, what waited for it is let go unrun
// (with what it held: a command's place, whose end posts in turn), and so is whatever is posted later,
// from any thread. The posts stay closed for the rest of the process, so this runs in one of its own.
TEST(EventThreadStop, WhatWaitsAndWhatComesOnceThePostsAreClosedIsLetGoUnrun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(closePostsWithCallsWaiting(), ::testing::ExitedWithCode(0),
                "ran 0, let go 2 at the close and 4 in all, released 0");
}

// A reply's trace line is written when the reply goes to the host: a reply held behind an earlier
// one is not yet told of, and one dropped with its closed connection never is.
TEST(HostConnection, AReplysTraceLineIsWrittenWhenItGoesOut) {
    TestRoot root;
    StartTrace(root.at("/trace.txt"), "");
    auto conn = std::make_shared<RecordingConnection>();
    THostConnectionPtr first = conn->TakeReplyPlace();
    THostConnectionPtr second = conn->TakeReplyPlace();
    second->Send("SUCCESS 1\r\n", "Sending SUCCESS 1");
    QCoreApplication::processEvents();
    EXPECT_EQ(ReadWholeFile(root.at("/trace.txt")).find("Sending SUCCESS 1"), std::string::npos);
    first.reset();
    PumpUntil([&] { return !conn->written.empty(); });
    EXPECT_EQ(conn->written, "SUCCESS 1\r\n");
    EXPECT_NE(ReadWholeFile(root.at("/trace.txt")).find("Sending SUCCESS 1"), std::string::npos);

    THostConnectionPtr third = conn->TakeReplyPlace();
    THostConnectionPtr fourth = conn->TakeReplyPlace();
    fourth->Send("SUCCESS 2\r\n", "Sending SUCCESS 2");
    conn->MarkClosed();
    third.reset();
    fourth.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(ReadWholeFile(root.at("/trace.txt")).find("Sending SUCCESS 2"), std::string::npos);
}

// The event thread's lines are held through a turn of its loop: a line traced by a queued call is not
// in the file while the call runs, and is there once the loop has come to wait for events; the same
// for a call queued after the loop has waited.
TEST(EventThreadTrace, LinesAreHeldUntilTheLoopWaits) {
    TestRoot root;
    const std::string trace = root.path() + "/Kiovaapp.txt";
    StartTrace(trace, "");
    HoldTraceBetweenWaits();
    auto inFile = [&](const std::string& line) {
        return ReadWholeFile(trace).find(line) != std::string::npos;
    };

    std::vector<bool> inFileWhileRunning;
    auto queueCall = [&](const std::string& line) {
        PostToEventThread([&, line] {
            TraceWrite(line);
            inFileWhileRunning.push_back(inFile(line));
        });
    };
    queueCall("first call ran");
    QEventLoop loop;
    int seen = 0;
    QTimer poll; // fires only after the loop has waited
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (seen == 0 && inFile("first call ran")) {
            seen = 1;
            queueCall("second call ran");
        } else if (seen == 1 && inFile("second call ran")) {
            seen = 2;
            loop.quit();
        }
    });
    poll.start(20);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(inFileWhileRunning, std::vector<bool>({false, false}));

    // What a host is sent comes after the lines that led to it.
    auto host = std::make_shared<RecordingConnection>();
    bool lineBeforeReply = false;
    bool replyWritten = false;
    PostToEventThread([&] {
        TraceWrite("answering the host");
        host->Send("SUCCESS\r\n");
        replyWritten = host->written == "SUCCESS\r\n";
        lineBeforeReply = inFile("answering the host");
    });
    PumpUntil([&] { return replyWritten; });
    EXPECT_TRUE(replyWritten);
    EXPECT_TRUE(lineBeforeReply);
}
