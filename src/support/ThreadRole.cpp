/*
 * Tells whether the calling thread holds a role, and ends the program when a check fails. The
 * database role is a per-thread flag that each thread sets or clears for itself; the event role is
 * asked of EventThread.
 */
#include "support/ThreadRole.h"

#include "support/EventThread.h"
#include "support/TraceStuff.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

thread_local bool databaseThread = false;

const char* roleName(TThreadRole Role) {
    return Role == TThreadRole::Event ? "the event thread" : "a thread or lane of the site database";
}

} // namespace

void MarkDatabaseThread() {
    databaseThread = true;
}

void UnmarkDatabaseThread() {
    databaseThread = false;
}

bool OnThreadOf(TThreadRole Role) {
    switch (Role) {
    case TThreadRole::Event:
        return OnEventThread();
    case TThreadRole::Database:
        return databaseThread;
    }
    return false;
}

void ThreadRoleViolated(TThreadRole Role, const std::source_location& Where) {
    const std::string line = std::string("***Thread check: ") + Where.function_name() + " (" +
                             Where.file_name() + ":" + std::to_string(Where.line()) + ") runs only on " +
                             roleName(Role) + ".";
    // A failing trace is swallowed so that the message still reaches stderr before the abort.
    try {
        TraceWrite(line);
    } catch (...) {
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::abort();
}
