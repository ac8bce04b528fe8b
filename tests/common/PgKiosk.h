#pragma once
// A desktop kiosk on a PostgreSQL server the test starts: the server, at which this process's libpq
// (and every program it starts) points while the kiosk lives, then a private root whose one printing
// ticket device listens on port, with MTHostName naming the server.
#include "KioskSeeds.h"
#include "PgCluster.h"
#include "SiteBackend.h"
#include "TestPort.h"
#include "TestRoot.h"

struct PgKiosk {
    PgKiosk() { root.writeSeed(TicketDeviceSeed(port, cluster.Host(), true)); }

    // Started before the port exists, so that the server's processes do not inherit its socket.
    const SiteBackend site{true};
    PgCluster& cluster = site.Cluster();
    TestRoot root;
    const TestPort port = TestPort::ForListener();
};
