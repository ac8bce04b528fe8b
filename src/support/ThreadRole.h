#pragma once
// The thread a function must run on, checked where its comment names it ("Event thread:", "Database
// thread or lane:"). The check is compiled in when KIOVAHUB_THREAD_CHECKS is defined (debug builds and
// the build the tests run; not the package build): a call on another thread is traced and aborts the
// program, naming the function and the thread it needs.
#include <source_location>

enum class TThreadRole {
    Event,    // the program's event thread (EventThread.h)
    Database, // a thread or lane of the site database, which owns its connection
};

// A thread of the site database says so as it starts; the mark holds for the thread's life.
void MarkDatabaseThread();
// Takes the mark back, from a thread that stood in for one of the site database's for a while (a test
// that drives a connection on its own thread).
void UnmarkDatabaseThread();

// True when the calling thread has the role.
bool OnThreadOf(TThreadRole Role);

// Traces that Where ran on a thread without Role and aborts.
[[noreturn]] void ThreadRoleViolated(TThreadRole Role, const std::source_location& Where);

inline void ExpectThread(TThreadRole Role,
                         const std::source_location Where = std::source_location::current()) {
#ifdef KIOVAHUB_THREAD_CHECKS
    if (!OnThreadOf(Role))
        ThreadRoleViolated(Role, Where);
#else
    (void)Role;
    (void)Where;
#endif
}
