#pragma once
// While one lives, the calling thread stands in for a thread of the site database: a test that drives
// a site connection (TCDDB) itself, on the thread that made it, as a database thread of the engine
// does. The mark goes with it, so that the thread's other tests check their steps as before.
#include "support/ThreadRole.h"

class DatabaseThreadStandIn {
public:
    DatabaseThreadStandIn() { MarkDatabaseThread(); }
    ~DatabaseThreadStandIn() { UnmarkDatabaseThread(); }
};
