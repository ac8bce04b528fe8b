#pragma once
// The site database of a test: the embedded file under each kiosk's root, or a PostgreSQL cluster the
// test starts, at which this process's libpq (and every program it starts) points while it lives.
#include "PgCluster.h"

#include <memory>
#include <string>

class SiteBackend {
public:
    // Starts the cluster when Postgres; throws std::runtime_error when it cannot.
    explicit SiteBackend(bool Postgres) {
        if (Postgres) {
            cluster = std::make_unique<PgCluster>();
            cluster->Start();
            cluster->Use();
        }
    }
    bool Postgres() const { return cluster != nullptr; }
    // What a kiosk's MTHostName names: "" for the embedded file.
    std::string Host() const { return cluster ? cluster->Host() : std::string(); }
    // The server; only when Postgres().
    PgCluster& Cluster() const { return *cluster; }

private:
    std::unique_ptr<PgCluster> cluster; // points libpq back where it was when it goes
};
