/*
 * Keeps the run bound of the job on this thread in a thread-local value that TJobRunScope sets and
 * restores on destruction, so nested scopes unwind in order; max means no bound, and JobTimeUp
 * compares the steady clock against the bound.
 */
#include "engine/sitedb/DatabaseJob.h"

#include "support/TraceStuff.h"

#include <exception>
#include <string>

namespace {

thread_local TJobDeadline::Clock::time_point runBound = TJobDeadline::Clock::time_point::max();

} // namespace

TJobDeadline::Clock::time_point TJobDeadline::RunBound() const {
    // With BoundsRun set and At at now plus 5 s, the bound is now plus 4 s, since RunMargin is
    // 1000 ms; an unset At stays max and never expires.
    if (!BoundsRun || At == Clock::time_point::max())
        return Clock::time_point::max();
    return At - RunMargin;
}

void TJobDeadline::Answer() const {
    try {
        if (Expired)
            Expired();
    } catch (const std::exception& e) {
        TraceWrite(std::string("***Exception answering a database request that waited too long: ") +
                   e.what());
    }
}

TJobDeadline::Clock::time_point JobRunBound() {
    return runBound;
}

bool JobTimeUp() {
    return runBound != TJobDeadline::Clock::time_point::max() && TJobDeadline::Clock::now() >= runBound;
}

TJobRunScope::TJobRunScope(TJobDeadline::Clock::time_point Bound) : previous(runBound) {
    runBound = Bound;
}

TJobRunScope::~TJobRunScope() {
    runBound = previous;
}
