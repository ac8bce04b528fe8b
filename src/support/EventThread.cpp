#include "support/EventThread.h"

#include "support/TraceStuff.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <exception>
#include <mutex>
#include <shared_mutex>

namespace {

// The batch that keeps this thread's posts, if it holds one.
thread_local TEventPostBatch* batch = nullptr;

// A post either reaches the event thread's queue before the posts close, and is let go with the
// queue then, or finds them closed. Never destroyed: a thread may still post while static objects are
// torn down at exit.
struct TPostsGate {
    std::shared_mutex lock;
    bool closed = false;
};

TPostsGate& Gate() {
    static TPostsGate* gate = new TPostsGate;
    return *gate;
}

void postNow(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app && !OnEventThread())
        TraceWriteHeldLines();
    {
        TPostsGate& g = Gate();
        std::shared_lock<std::shared_mutex> open(g.lock);
        // A call let go unrun goes as this returns, past the gate: what it holds may post in turn.
        if (g.closed)
            return;
        if (app) {
            QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
            return;
        }
    }
    fn();
}

} // namespace

bool OnEventThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void RunOnEventThread(const std::function<void()>& fn) {
    if (OnEventThread()) {
        fn();
        return;
    }
    // What the event thread does with it follows, in the trace, the lines that led to it, and what
    // this thread posted before it.
    FlushEventPosts();
    TraceWriteHeldLines();
    std::exception_ptr error;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [&]() {
            try {
                fn();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (error)
        std::rethrow_exception(error);
}

void PostToEventThread(std::function<void()> fn) {
    if (batch && QCoreApplication::instance()) {
        batch->kept.push_back(std::move(fn));
        return;
    }
    postNow(std::move(fn));
}

void ClosePostsToEventThread() {
    {
        TPostsGate& g = Gate();
        std::unique_lock<std::shared_mutex> closing(g.lock);
        g.closed = true;
    }
    // Outside the gate: a call let go here may post in turn, and that post is let go too.
    if (QCoreApplication* app = QCoreApplication::instance())
        QCoreApplication::removePostedEvents(app, QEvent::MetaCall);
}

TEventPostBatch::TEventPostBatch() : joined(batch != nullptr) {
    if (!joined)
        batch = this;
}

TEventPostBatch::~TEventPostBatch() {
    if (joined)
        return;
    FlushEventPosts();
    batch = nullptr;
}

void FlushEventPosts() {
    // Posting may itself post again: a call that the event thread has already run can be let go on this
    // thread, on the way out of the post, and what it held (a command's place) hands over its end then.
    while (batch && !batch->kept.empty()) {
        std::vector<std::function<void()>> posts;
        posts.swap(batch->kept);
        if (posts.size() == 1) {
            postNow(std::move(posts.front()));
            continue;
        }
        postNow([posts = std::move(posts)] {
            for (const auto& post : posts)
                post();
        });
    }
}

void HoldTraceBetweenWaits() {
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    QCoreApplication* app = QCoreApplication::instance();
    if (!dispatcher || !app)
        return;
    // Only the event thread runs these, so the flag needs no lock.
    static bool holding = false;
    // Either dispatcher says it is about to block once per turn of the loop that may wait (the glib
    // one before it handles what is ready, the plain one after): the lines held since the last turn
    // go out, and the next ones are held.
    auto turn = [] {
        if (holding)
            TraceReleaseLines();
        TraceHoldLines();
        holding = true;
    };
    auto stop = [] {
        if (holding) {
            holding = false;
            TraceReleaseLines();
        }
    };
    turn();
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher, turn,
                     Qt::DirectConnection);
    QObject::connect(app, &QCoreApplication::aboutToQuit, app, stop, Qt::DirectConnection);
}
