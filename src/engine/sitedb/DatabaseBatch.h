#pragma once
// Group commit on the embedded site database: the ticket requests queued at one moment run in one
// transaction, each in a savepoint of its own, and everything a request sends out (replies, receipts,
// hand-overs to the event thread) waits until that transaction is on disk. A request that cannot run
// inside such a group (it would pay change first, or a statement failed) says so by throwing
// TRunAlone: its savepoint is rolled back and it runs again alone after the group, from its inputs.
#include <functional>

// Thrown inside a group only; never derived from std::exception, so that a request's own error
// handling does not take it for a database error.
struct TRunAlone {};

// Runs Effect now, or, inside a group, once the group has committed (dropped when it did not).
void AfterCommit(std::function<void()> Effect);
// True while a request runs inside a group.
bool InCommitGroup();
// Inside a group: gives the request up to run alone (throws TRunAlone). Elsewhere: nothing.
void RunAloneIfInGroup();
