#pragma once
// The program's event thread is the thread of the Qt application object. Worker threads hand work
// to it here and wait for it: the synchronised steps of the request workers.
#include <functional>

// Runs fn on the event thread and waits until it has run (directly when already there). An exception
// thrown by fn is passed back to the caller. Without an application object fn runs on the caller.
void RunOnEventThread(const std::function<void()>& fn);

// Queues fn to run later on the event thread; returns at once.
void PostToEventThread(std::function<void()> fn);

// True on the event thread (or when there is no application object).
bool OnEventThread();

// From now on the event thread holds the trace lines of each turn of its loop and lets them go before
// it may wait for events, and when the application is about to quit (TraceHoldLines in TraceStuff.h).
// Called on the event thread, before its loop runs.
void HoldTraceBetweenWaits();
