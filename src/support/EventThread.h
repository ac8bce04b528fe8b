#pragma once
// The program's event thread is the thread of the Qt application object. Worker threads hand work
// to it here and wait for it: the synchronised steps of the request workers.
#include <functional>
#include <vector>

// Runs fn on the event thread and waits until it has run (directly when already there). An exception
// thrown by fn is passed back to the caller. Without an application object fn runs on the caller.
void RunOnEventThread(const std::function<void()>& fn);

// Queues fn to run later on the event thread; returns at once. On a thread that holds its posts
// (TEventPostBatch), fn waits in the batch and runs with it, in order. Once the posts are closed
// (ClosePostsToEventThread), fn is let go at once, unrun.
void PostToEventThread(std::function<void()> fn);

// The stop of an engine's run, once every thread that posts to the event thread has ended and before
// the state that the posted calls use is freed: what was posted and has not run yet is let go unrun,
// and so is whatever is posted from now on, for the rest of the process (also once the application
// object has gone). Event thread.
void ClosePostsToEventThread();

// While it lives, what this thread posts to the event thread is kept and goes as one event when it
// ends (or at FlushEventPosts), each in the order posted: a database job's reply and the end of its
// command's place then wake the event thread once, not once each. RunOnEventThread lets the kept
// posts go first. Not on the event thread.
class TEventPostBatch {
public:
    TEventPostBatch();
    ~TEventPostBatch();
    TEventPostBatch(const TEventPostBatch&) = delete;
    TEventPostBatch& operator=(const TEventPostBatch&) = delete;

private:
    friend void PostToEventThread(std::function<void()> fn);
    friend void FlushEventPosts();
    std::vector<std::function<void()>> kept;
    bool joined; // a batch already held on this thread keeps the posts
};

// Lets what this thread's batch keeps go now: before the thread waits on something slow, so that a
// reply sent before is not held for the wait.
void FlushEventPosts();

// True on the event thread (or when there is no application object).
bool OnEventThread();

// From now on the event thread holds the trace lines of each turn of its loop and lets them go before
// it may wait for events, and when the application is about to quit (TraceHoldLines in TraceStuff.h).
// Called on the event thread, before its loop runs.
void HoldTraceBetweenWaits();
